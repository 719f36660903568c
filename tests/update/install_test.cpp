// The update download and installation against a stand-in manifest and file server on 127.0.0.1, with
// an installed copy in a temporary local data folder. Every refusal leaves that copy as it was.
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/endpoints.h"
#include "core/fs.h"
#include "core/lang.h"
#include "support/event_recorder.h"
#include "support/sha256_hex.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "update/install.h"
#include "update/signature.h"
#include "update_fixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::EventRecorder;
using testing::make_zip;
using testing::ScopedEnv;
using testing::sha256_hex;
using testing::SigningKey;
using testing::TempDir;
using testing::TestServer;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_program(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << body;
    fs::permissions(path, fs::perms(0755));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds most = testing::kHangLimit) {
    const auto end = std::chrono::steady_clock::now() + most;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

constexpr const char* kOldProgram = "#!/bin/sh\n# the installed version\nexit 0\n";

// Public members: the rows of the refusal table arrange the fixture themselves.
class UpdateInstallTest : public ::testing::Test {
  public:
    void SetUp() override {
        UI_ENGLISH = true;
        server.server.Get("/downloads/version.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(dump_compact(manifest), "application/json");
        });
        server.server.Get(R"(/downloads/([^/]+\.zip))", [this](const httplib::Request&,
                                                               httplib::Response& res) {
            std::string body;
            {
                std::lock_guard lock(mutex);
                ++file_requests;
                body = zip;
            }
            if (!slow) {
                res.set_content(body, "application/zip");
                return;
            }
            // The first 4 KiB, then 4 KiB every 20 ms once the job was stopped: the transfer is still
            // under way when the test cancels it, however slow the machine. Until the test releases
            // the server.
            res.set_content_provider(body.size(), "application/zip",
                                     [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         while (offset > 0 && !job.stop.load() && !server.release.load())
                                             server.hold(20ms);
                                         server.hold(20ms);
                                         const std::size_t n =
                                             std::min<std::size_t>(4096, body.size() - offset);
                                         sink.write(body.data() + offset, n);
                                         return true;
                                     });
        });
        server.start();
        Endpoints ends = default_endpoints();
        ends.update_base = server.url("");
        ends.site_base = server.url("");
        ends.allow_loopback_http = true;
        set_endpoints(ends);

        root = fs::canonical(dir.path());
        app = root / "share" / "Velmora2" / "app";
        write_program(app / "velmora", kOldProgram);
        std::ofstream(app / "lib-old.txt") << "old library";
        setup.running_version = "2.3.2";
        setup.local_data = root / "share";
        setup.program = app / "velmora";
        setup.public_key = key.public_hex();
        setup.self_check_limit = 30s;
        publish(new_program("2.4.0"), "2.4.0");
        ASSERT_TRUE(job.begin("update"));
    }
    void TearDown() override {
        server.release = true;
        set_endpoints(default_endpoints());
        UI_ENGLISH = false;
    }

    // A stand-in program: answers its self-check for `version`, else records its arguments.
    std::string new_program(const std::string& version, const std::string& self_check_extra = "") const {
        return "#!/bin/sh\nif [ \"$1\" = --self-check ]; then\n" + self_check_extra + "  [ \"$2\" = \"" +
               version + "\" ] && exit 0\n  exit 1\nfi\nprintf '%s\\n' \"$@\" > '" +
               (root / "started").string() + "'\n";
    }

    // Publishes a zip holding the program and a library under `version`, signed with the key.
    void publish(const std::string& program, const std::string& version) {
        set_zip(make_zip({{"velmora", program},
                          {"lib/", ""},
                          {"lib/libonnxruntime.so.1", "new library"},
                          {"LICENSE", "licence"}}),
                version);
    }
    void set_zip(const std::string& bytes, const std::string& version) {
        std::lock_guard lock(mutex);
        zip = bytes;
        const std::string sha = sha256_hex(zip);
        manifest = json{{"released", "2026-12-01"},
                        {"linux",
                         {{"version", version},
                          {"url", server.url("/downloads/velmora-linux-x64-" + version + ".zip")},
                          {"sha256", sha},
                          {"sizeBytes", zip.size()},
                          {"ed25519", key.sign(signed_update_text(version, sha))}}}};
    }
    void change_entry(const std::function<void(json&)>& change) {
        std::lock_guard lock(mutex);
        change(manifest["linux"]);
    }

    // The installed copy is exactly as SetUp left it, and nothing is left beside it.
    void expect_untouched(const std::string& what) {
        EXPECT_EQ(slurp(app / "velmora"), kOldProgram) << what;
        EXPECT_EQ(slurp(app / "lib-old.txt"), "old library") << what;
        EXPECT_FALSE(fs::exists(app.parent_path() / "app.new")) << what;
        EXPECT_FALSE(fs::exists(app.parent_path() / "app.prev")) << what;
        EXPECT_FALSE(fs::exists(root / "started")) << what;
        // Only app is left in the install root (no scratch folder of the exchange probe).
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(app.parent_path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"app"}) << what;
    }

    TempDir dir;
    fs::path root;
    fs::path app;
    ScopedEnv config{"VELMORA_CONFIG_DIR", (fs::path(dir.path()) / "config").string()};
    TestServer server;
    SigningKey key;
    UpdateSetup setup;
    JobState job;
    std::mutex mutex;
    json manifest;
    std::string zip;
    int file_requests = 0;
    std::atomic<bool> slow{false};
};

TEST_F(UpdateInstallTest, InstallsBesideTheOldCopyAndKeepsIt) {
    auto installed = download_and_install(job, setup);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->program, app / "velmora");
    EXPECT_EQ(installed->archive, fs::path(dir.path()) / "config" / "update" / "velmora-linux-x64-2.4.0.zip");
    EXPECT_EQ(slurp(app / "velmora"), new_program("2.4.0"));
    EXPECT_EQ(slurp(app / "lib" / "libonnxruntime.so.1"), "new library");
    EXPECT_FALSE(fs::exists(app / "lib-old.txt"));
    EXPECT_EQ(slurp(app.parent_path() / "app.prev" / "velmora"), kOldProgram);
    EXPECT_EQ(slurp(app.parent_path() / "app.prev" / "lib-old.txt"), "old library");
    EXPECT_FALSE(fs::exists(app.parent_path() / "app.new"));
    EXPECT_FALSE(fs::exists(app.parent_path() / "app.probe-1"));
    EXPECT_FALSE(fs::exists(app.parent_path() / "app.probe-2"));
    // Modes are ours, whatever the archive said.
    struct stat st {};
    ASSERT_EQ(::stat((app / "velmora").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((app / "lib" / "libonnxruntime.so.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A second update keeps only the copy it replaced; a checksum published in upper case is read in
    // lower case, as it was signed.
    setup.running_version = "2.4.0";
    publish(new_program("2.5.0"), "2.5.0");
    change_entry([](json& e) {
        std::string sha = e["sha256"];
        for (char& c : sha)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        e["sha256"] = sha;
    });
    auto again = download_and_install(job, setup);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(slurp(app / "velmora"), new_program("2.5.0"));
    EXPECT_EQ(slurp(app.parent_path() / "app.prev" / "velmora"), new_program("2.4.0"));
    EXPECT_FALSE(fs::exists(app.parent_path() / "app.prev" / "lib-old.txt"));
    EXPECT_FALSE(fs::exists(app.parent_path() / "app.new"));
}

// The copy kept by the update before stays until the new one is in place: an exchange that fails
// (here after a probe that passed) leaves app and app.prev as they were.
TEST_F(UpdateInstallTest, AFailedExchangeKeepsThePreviousCopy) {
    const fs::path previous = app.parent_path() / "app.prev";
    write_program(previous / "velmora", "#!/bin/sh\n# the version before\n");
    setup.exchange = [this](const fs::path& first, const fs::path& second) -> Result<void> {
        if (second == app)
            return fail(os_error_text(EINVAL));
        return exchange_entries(first, second);
    };
    auto installed = download_and_install(job, setup);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, os_error_text(EINVAL));
    EXPECT_EQ(file_requests, 1);
    EXPECT_EQ(slurp(app / "velmora"), kOldProgram);
    EXPECT_EQ(slurp(previous / "velmora"), "#!/bin/sh\n# the version before\n");
    EXPECT_FALSE(fs::exists(app.parent_path() / "app.new"));
    EXPECT_FALSE(fs::exists(root / "started"));
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The downloads are the user's alone, and the new copy's folders are 0755 whatever the umask: with
// 000 another user could otherwise replace a library the program loads.
TEST_F(UpdateInstallTest, ModesDoNotDependOnTheUmask) {
    const fs::path downloads = fs::path(dir.path()) / "config" / "update";
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(app);
        write_program(app / "velmora", kOldProgram);
        fs::remove_all(app.parent_path() / "app.prev");
        // A folder made by an older version, open to everyone.
        fs::remove_all(downloads);
        fs::create_directories(downloads);
        ::chmod(downloads.c_str(), 0755);
        set_zip(make_zip({{"velmora", new_program("2.4.0")},
                          {"lib/", ""},
                          {"lib/plugins/codec.so", "plugin"},
                          {"share/icons/velmora.png", "icon"}}),
                "2.4.0");
        const mode_t old_mask = ::umask(mask);
        auto installed = download_and_install(job, setup);
        ::umask(old_mask);
        ASSERT_TRUE(installed) << installed.error().message;
        EXPECT_EQ(mode_of(downloads), 0700u);
        EXPECT_EQ(mode_of(installed->archive), 0600u);
        EXPECT_EQ(mode_of(app), 0755u);
        for (const auto& entry : fs::recursive_directory_iterator(app)) {
            const bool folder = entry.is_directory();
            const bool program = entry.path() == app / "velmora";
            EXPECT_EQ(mode_of(entry.path()), folder || program ? 0755u : 0644u) << entry.path();
        }
    }
}

// What a killed or refused update left goes at start-up; the installed copy and the one kept by
// the update before stay, and app.new is looked after only by the installed copy.
TEST_F(UpdateInstallTest, StartUpRemovesWhatAnUpdateLeft) {
    const fs::path downloads = fs::path(dir.path()) / "config" / "update";
    const fs::path install = app.parent_path();
    const auto arrange = [&] {
        fs::create_directories(downloads / "kept-folder");
        ::chmod(downloads.c_str(), 0755);
        std::ofstream(downloads / "velmora-linux-x64-2.4.0.zip") << "refused";
        std::ofstream(downloads / "velmora-linux-x64-2.5.0.zip.part") << "half";
        std::error_code ec;
        fs::create_symlink(app / "velmora", downloads / "link.zip", ec);
        write_program(install / "app.new" / "velmora", "half unpacked");
        fs::create_directories(install / "app.new" / "lib");
        fs::create_directories(install / "app.probe-1");
        write_program(install / "app.prev" / "velmora", "the version before");
    };
    arrange();
    EXPECT_EQ(remove_update_leftovers(downloads, setup), 4u);
    EXPECT_EQ(mode_of(downloads), 0700u);
    EXPECT_FALSE(fs::exists(downloads / "velmora-linux-x64-2.4.0.zip"));
    EXPECT_FALSE(fs::exists(downloads / "velmora-linux-x64-2.5.0.zip.part"));
    EXPECT_TRUE(fs::is_directory(downloads / "kept-folder"));
    EXPECT_TRUE(fs::is_symlink(downloads / "link.zip"));
    EXPECT_FALSE(fs::exists(install / "app.new"));
    EXPECT_FALSE(fs::exists(install / "app.probe-1"));
    EXPECT_EQ(slurp(app / "velmora"), kOldProgram);
    EXPECT_EQ(slurp(install / "app.prev" / "velmora"), "the version before");
    EXPECT_EQ(remove_update_leftovers(downloads, setup), 0u);

    // A portable copy leaves the folders of the installed one alone.
    arrange();
    setup.program = root / "portable" / "velmora";
    EXPECT_EQ(remove_update_leftovers(downloads, setup), 2u);
    EXPECT_TRUE(fs::exists(install / "app.new" / "velmora"));
    // A link in place of the update folder is never followed: the files where it leads stay.
    fs::remove_all(downloads);
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "velmora-linux-x64-2.4.0.zip") << "not the program's";
    fs::create_directory_symlink(elsewhere, downloads);
    EXPECT_EQ(remove_update_leftovers(downloads, setup), 0u);
    EXPECT_EQ(slurp(elsewhere / "velmora-linux-x64-2.4.0.zip"), "not the program's");
    // A missing update folder is nothing to remove.
    fs::remove_all(downloads);
    EXPECT_EQ(remove_update_leftovers(downloads, setup), 0u);
    EXPECT_FALSE(fs::exists(downloads));
}

// The program ends (here: the stand-in of the exchange throws) at each step of the installation
// around the exchange; the next start of the installed program keeps the copy to go back to and
// removes only what no one can go back to.
TEST_F(UpdateInstallTest, AStartAfterAKillAroundTheExchangeKeepsTheCopyToGoBackTo) {
    struct Killed {};
    const fs::path install = app.parent_path();
    const fs::path fresh = install / "app.new";
    const fs::path previous = install / "app.prev";
    const fs::path downloads = fs::path(dir.path()) / "config" / "update";
    constexpr const char* kBefore = "#!/bin/sh\n# the version before\n";
    enum class Cut { before_exchange, after_exchange, after_exchange_with_previous };
    struct Row {
        const char* what;
        Cut cut;
        bool older_previous; // an app.prev from the update before is there
        const char* running; // the version of the program that starts next
        const char* program; // what app/velmora is then; nullptr: the new program
        const char* kept;    // what app.prev/velmora is then; nullptr: no app.prev
    };
    const std::string fresh_program = new_program("2.4.0");
    const Row rows[] = {
        {"killed right after the exchange", Cut::after_exchange, false, "2.4.0", nullptr, kOldProgram},
        {"killed right after the exchange, an older copy kept", Cut::after_exchange, true, "2.4.0", nullptr,
         kOldProgram},
        {"killed after the exchange with the older copy", Cut::after_exchange_with_previous, true, "2.4.0",
         nullptr, kOldProgram},
        {"killed before the exchange", Cut::before_exchange, false, "2.3.2", kOldProgram, nullptr},
        {"killed before the exchange, an older copy kept", Cut::before_exchange, true, "2.3.2", kOldProgram,
         kBefore},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(install);
        write_program(app / "velmora", kOldProgram);
        std::ofstream(app / "lib-old.txt") << "old library";
        if (row.older_previous) {
            // Kept by an update before, which marked it too.
            write_program(previous / "velmora", kBefore);
            std::ofstream(previous / ".replaced-by") << "2.3.2\n";
        }
        setup.running_version = "2.3.2";
        setup.exchange = [&](const fs::path& first, const fs::path& second) -> Result<void> {
            if (row.cut == Cut::before_exchange && second == app)
                throw Killed{};
            auto done = exchange_entries(first, second);
            if ((row.cut == Cut::after_exchange && second == app) ||
                (row.cut == Cut::after_exchange_with_previous && second == previous))
                throw Killed{};
            return done;
        };
        EXPECT_THROW((void)download_and_install(job, setup), Killed);
        ASSERT_TRUE(fs::exists(fresh));

        // The next start.
        setup.exchange = exchange_entries;
        setup.running_version = row.running;
        (void)remove_update_leftovers(downloads, setup);
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_EQ(slurp(app / "velmora"), row.program != nullptr ? std::string(row.program) : fresh_program);
        if (row.kept != nullptr) {
            EXPECT_EQ(slurp(previous / "velmora"), row.kept);
            if (std::string(row.kept) == kOldProgram) {
                EXPECT_EQ(slurp(previous / "lib-old.txt"), "old library");
            }
        } else {
            EXPECT_FALSE(fs::exists(previous));
        }
        // A second start finds nothing more to do.
        EXPECT_EQ(remove_update_leftovers(downloads, setup), 0u);
        EXPECT_FALSE(fs::exists(fresh));
    }

    // A copy marked by another version with no app.prev beside it is the only one to go back to.
    fs::remove_all(install);
    write_program(app / "velmora", fresh_program);
    write_program(fresh / "velmora", kBefore);
    std::ofstream(fresh / ".replaced-by") << "2.3.5\n";
    setup.running_version = "2.4.0";
    (void)remove_update_leftovers(downloads, setup);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(slurp(previous / "velmora"), kBefore);
    EXPECT_EQ(slurp(app / "velmora"), fresh_program);
}

TEST_F(UpdateInstallTest, RefusalsLeaveTheInstalledCopyUntouched) {
    struct Row {
        const char* what;
        std::function<void(UpdateInstallTest&)> arrange;
        const char* error; // a part of the error text
        bool downloads;    // whether the zip is requested at all
    };
    const std::vector<Row> rows = {
        {"bad signature",
         [](UpdateInstallTest& t) {
             t.change_entry([&](json& e) {
                 e["ed25519"] = t.key.sign(signed_update_text("2.4.1", e["sha256"].get<std::string>()));
             });
         },
         "Update signature not recognised", false},
        {"signature missing",
         [](UpdateInstallTest& t) { t.change_entry([](json& e) { e.erase("ed25519"); }); },
         "Update signature not recognised", false},
        {"signed by another key",
         [](UpdateInstallTest& t) {
             SigningKey other;
             t.change_entry([&](json& e) {
                 e["ed25519"] = other.sign(signed_update_text("2.4.0", e["sha256"].get<std::string>()));
             });
         },
         "Update signature not recognised", false},
        {"wrong checksum",
         [](UpdateInstallTest& t) {
             // Signed, but the bytes served are others of the same size.
             std::lock_guard lock(t.mutex);
             t.zip[t.zip.size() / 2] ^= 0x55;
         },
         "Could not download the update: Unexpected SHA-256 checksum", true},
        {"wrong size",
         [](UpdateInstallTest& t) {
             t.change_entry([](json& e) { e["sizeBytes"] = e["sizeBytes"].get<std::uint64_t>() + 1; });
         },
         "Could not download the update: Incomplete download", true},
        {"size missing", [](UpdateInstallTest& t) { t.change_entry([](json& e) { e.erase("sizeBytes"); }); },
         "Update size not published", false},
        {"size 12.0",
         [](UpdateInstallTest& t) { t.change_entry([](json& e) { e["sizeBytes"] = json::parse("12.0"); }); },
         "Update size not published", false},
        {"size 0", [](UpdateInstallTest& t) { t.change_entry([](json& e) { e["sizeBytes"] = 0; }); },
         "Update size not published", false},
        {"foreign address",
         [](UpdateInstallTest& t) {
             t.change_entry([](json& e) { e["url"] = "https://evil.example/downloads/velmora.zip"; });
         },
         "Unexpected download address: https://evil.example/downloads/velmora.zip", false},
        {"outside downloads",
         [](UpdateInstallTest& t) {
             t.change_entry([&](json& e) { e["url"] = t.server.url("/files/velmora-linux-x64-2.4.0.zip"); });
         },
         "Unexpected download address", false},
        {"no checksum", [](UpdateInstallTest& t) { t.change_entry([](json& e) { e.erase("sha256"); }); },
         "Update checksum not published", false},
        {"no linux entry",
         [](UpdateInstallTest& t) {
             std::lock_guard lock(t.mutex);
             t.manifest.erase("linux");
         },
         "No version published for this system", false},
        {"no key", [](UpdateInstallTest& t) { t.setup.public_key.clear(); }, "No signing key in this build",
         false},
        {"checksum not hex",
         [](UpdateInstallTest& t) {
             t.change_entry([&](json& e) {
                 e["sha256"] = std::string(64, 'g');
                 e["ed25519"] = t.key.sign(signed_update_text("2.4.0", std::string(64, 'g')));
             });
         },
         "Update checksum not published", false},
        {"install folder without exchange",
         [](UpdateInstallTest& t) {
             t.setup.exchange = [](const fs::path&, const fs::path&) -> Result<void> {
                 return fail(os_error_text(EINVAL));
             };
         },
         "The install folder cannot exchange two folders in one step (Invalid argument", false},
        {"not installed", [](UpdateInstallTest& t) { t.setup.program = t.root / "portable" / "velmora"; },
         "portable", false},
        {"older signed build", [](UpdateInstallTest& t) { t.publish(t.new_program("2.3.1"), "2.3.1"); },
         "not newer than this one", false},
        {"same version", [](UpdateInstallTest& t) { t.publish(t.new_program("2.3.2"), "2.3.2"); },
         "not newer than this one", false},
        {"file name with a query",
         [](UpdateInstallTest& t) {
             t.change_entry([&](json& e) { e["url"] = t.server.url("/downloads/velmora.zip?x=1"); });
         },
         "Invalid file name", false},
        {"file name starting with a dot",
         [](UpdateInstallTest& t) {
             t.change_entry([&](json& e) { e["url"] = t.server.url("/downloads/.zip"); });
         },
         "Invalid file name", false},
        {"empty file name",
         [](UpdateInstallTest& t) {
             t.change_entry([&](json& e) { e["url"] = t.server.url("/downloads/"); });
         },
         "Invalid file name", false},
        {"self-check fails", [](UpdateInstallTest& t) { t.publish("#!/bin/sh\nexit 3\n", "2.4.0"); },
         "The new version does not start (exit code 3)", true},
        {"self-check reports another version",
         [](UpdateInstallTest& t) { t.publish(t.new_program("2.4.1"), "2.4.0"); },
         "The new version does not start", true},
        {"program missing from the zip",
         [](UpdateInstallTest& t) {
             t.set_zip(make_zip({{"lib/libonnxruntime.so.1", "x"}}), "2.4.0");
         },
         "does not contain the program", true},
        {"entry leaving the folder",
         [](UpdateInstallTest& t) {
             t.set_zip(make_zip({{"velmora", t.new_program("2.4.0")}, {"../escaped", "x"}}), "2.4.0");
         },
         "Entry refused in the update archive: ../escaped", true},
        {"absolute entry",
         [](UpdateInstallTest& t) {
             t.set_zip(make_zip({{"velmora", t.new_program("2.4.0")}, {"/tmp/escaped", "x"}}), "2.4.0");
         },
         "Entry refused", true},
        {"mark of a replaced copy",
         [](UpdateInstallTest& t) {
             t.set_zip(make_zip({{"velmora", t.new_program("2.4.0")}, {".replaced-by", "2.3.2\n"}}), "2.4.0");
         },
         "Entry refused in the update archive: .replaced-by", true},
        {"link entry",
         [](UpdateInstallTest& t) {
             t.set_zip(make_zip({{"velmora", t.new_program("2.4.0")}}, {{"lib", "/etc"}}), "2.4.0");
         },
         "Entry refused in the update archive: lib", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        publish(new_program("2.4.0"), "2.4.0");
        setup.public_key = key.public_hex();
        setup.program = app / "velmora";
        setup.exchange = exchange_entries;
        file_requests = 0;
        job.stop = false;
        row.arrange(*this);
        auto installed = download_and_install(job, setup);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().message.find(row.error), std::string::npos) << installed.error().message;
        EXPECT_EQ(file_requests > 0, row.downloads);
        expect_untouched(row.what);
        EXPECT_FALSE(
            fs::exists(fs::path(dir.path()) / "config" / "update" / "velmora-linux-x64-2.4.0.zip.part"));
        std::error_code ec;
        fs::remove_all(fs::path(dir.path()) / "config" / "update", ec);
    }
}

// A manifest or a file that cannot be fetched says that the update's download failed, in the
// interface language, before the client's words.
TEST_F(UpdateInstallTest, AFailedDownloadSaysSoInBothLanguages) {
    // Under the site's downloads, where nothing is served.
    const std::string zip_url = server.url("/downloads/gone/velmora-linux-x64-2.4.0.zip");
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english);
        UI_ENGLISH = english;
        const std::string prefix =
            english ? "Could not download the update: " : "Téléchargement de la mise à jour impossible : ";
        // The file is not there.
        publish(new_program("2.4.0"), "2.4.0");
        change_entry([&](json& e) { e["url"] = zip_url; });
        auto missing = download_and_install(job, setup);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().message.starts_with(prefix)) << missing.error().message;
        EXPECT_NE(missing.error().message.find(zip_url), std::string::npos) << missing.error().message;
        expect_untouched("file missing");
        // The update host cannot be reached.
        Endpoints ends = endpoints();
        const Endpoints before = ends;
        ends.update_base = "http://127.0.0.1:1";
        set_endpoints(ends);
        auto unreachable = download_and_install(job, setup);
        set_endpoints(before);
        ASSERT_FALSE(unreachable);
        EXPECT_TRUE(unreachable.error().message.starts_with(prefix)) << unreachable.error().message;
        EXPECT_GT(unreachable.error().message.size(), prefix.size());
        expect_untouched("host unreachable");
    }
    UI_ENGLISH = true;
}

TEST_F(UpdateInstallTest, CancelDuringASlowedTransfer) {
    // Bytes that do not compress, so the transfer takes a few hundred chunks.
    std::mt19937 random(7);
    std::string filler(1024 * 1024, '\0');
    for (char& c : filler)
        c = static_cast<char>(random());
    set_zip(make_zip({{"velmora", new_program("2.4.0")}, {"filler", filler}}), "2.4.0");
    slow = true;
    Result<InstalledUpdate> installed = fail("not run");
    std::thread runner([&] { installed = download_and_install(job, setup); });
    EXPECT_TRUE(wait_until([&] { return job.done.load() > 0; }));
    job.paused = false;
    job.stop = true;
    runner.join();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "Download cancelled");
    expect_untouched("cancel during the transfer");
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "config" / "update" / "velmora-linux-x64-2.4.0.zip.part"));
}

TEST_F(UpdateInstallTest, CancelBeforeTheExchange) {
    // The self-check marks its start and then takes its time: the cancel comes after the whole
    // transfer, before the exchange.
    const fs::path checking = root / "checking";
    publish(new_program("2.4.0", "  : > '" + checking.string() + "'\n  sleep 30\n"), "2.4.0");
    Result<InstalledUpdate> installed = fail("not run");
    std::thread runner([&] { installed = download_and_install(job, setup); });
    EXPECT_TRUE(wait_until([&] { return fs::exists(checking); }));
    // The download's counters are done with: the bar shows the step's own text.
    EXPECT_EQ(job.total.load(), 0u);
    EXPECT_EQ(job.done.load(), 0u);
    EXPECT_EQ(job.snapshot().status, "Checking the new version…");
    update_cancel(*std::make_shared<Updater>()); // another updater's cancel changes nothing here
    job.stop = true;
    runner.join();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "Installation cancelled");
    expect_untouched("cancel before the exchange");
}

TEST_F(UpdateInstallTest, CommandRunsTheJobAndHandsOver) {
    auto updater = std::make_shared<Updater>();
    auto events = std::make_shared<EventRecorder>();
    std::atomic<int> hand_overs{0};
    ASSERT_TRUE(update_install(
        updater, EventRecorder::emitter(events), [this] { return setup; }, [&] { ++hand_overs; }));
    // A second start while it runs is refused.
    auto second = update_install(
        updater, EventRecorder::emitter(events), [this] { return setup; }, [] {});
    if (updater->job->running.load()) {
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message, "The update is already downloading.");
    }
    const auto done = events->wait_for("update-done");
    EXPECT_EQ(done.raw,
              R"({"file":)" +
                  json_string(
                      (fs::path(dir.path()) / "config" / "update" / "velmora-linux-x64-2.4.0.zip").string()) +
                  R"(,"ok":true,"quit":true})");
    EXPECT_TRUE(wait_until([&] { return hand_overs.load() == 1; }));
    // The new program was started on its own, with --after-update.
    EXPECT_TRUE(wait_until([&] { return slurp(root / "started") == "--after-update\n"; }));
    EXPECT_EQ(slurp(app / "velmora"), new_program("2.4.0"));
    EXPECT_EQ(slurp(app.parent_path() / "app.prev" / "velmora"), kOldProgram);
    // The progress events carry the job status alone, and the last one shows the job ended.
    const auto progress = events->copy();
    json last;
    for (const auto& e : progress)
        if (e.name == "update-progress")
            last = e.payload;
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last["name"], "update");
    EXPECT_EQ(last["running"], false);
}

TEST_F(UpdateInstallTest, CommandFailureIsReportedWithoutHandOver) {
    setup.public_key.clear();
    auto updater = std::make_shared<Updater>();
    auto events = std::make_shared<EventRecorder>();
    std::atomic<int> hand_overs{0};
    ASSERT_TRUE(update_install(
        updater, EventRecorder::emitter(events), [this] { return setup; }, [&] { ++hand_overs; }));
    const auto done = events->wait_for("update-done");
    EXPECT_EQ(done.raw,
              R"({"error":"No signing key in this build: the update cannot be installed.","ok":false})");
    EXPECT_FALSE(updater->job->running.load());
    EXPECT_EQ(hand_overs.load(), 0);
    expect_untouched("command failure");
    // The job is free again at once.
    EXPECT_TRUE(updater->job->begin("update"));
}

// The done event says cancelled only when the user's cancel ended the run: a cancel during the
// self-check ends it so; one that comes once the last look at it is past (here: as the exchange
// fails) leaves the real failure to be read as one.
TEST_F(UpdateInstallTest, CommandSaysCancelledOnlyWhenTheCancelEndedTheRun) {
    const fs::path checking = root / "checking";
    {
        publish(new_program("2.4.0", "  : > '" + checking.string() + "'\n  sleep 30\n"), "2.4.0");
        auto updater = std::make_shared<Updater>();
        auto events = std::make_shared<EventRecorder>();
        ASSERT_TRUE(update_install(
            updater, EventRecorder::emitter(events), [this] { return setup; }, [] {}));
        EXPECT_TRUE(wait_until([&] { return fs::exists(checking); }));
        update_cancel(*updater);
        EXPECT_EQ(events->wait_for("update-done").raw,
                  R"({"cancelled":true,"error":"Installation cancelled","ok":false})");
        expect_untouched("cancel during the self-check");
    }
    {
        publish(new_program("2.4.0"), "2.4.0");
        auto updater = std::make_shared<Updater>();
        setup.exchange = [this, updater](const fs::path& first, const fs::path& second) -> Result<void> {
            if (second != app)
                return exchange_entries(first, second);
            update_cancel(*updater);
            return fail(os_error_text(EINVAL));
        };
        auto events = std::make_shared<EventRecorder>();
        ASSERT_TRUE(update_install(
            updater, EventRecorder::emitter(events), [this] { return setup; }, [] {}));
        EXPECT_EQ(events->wait_for("update-done").raw,
                  R"({"error":)" + json_string(os_error_text(EINVAL)) + R"(,"ok":false})");
        EXPECT_TRUE(updater->job->stop.load());
    }
}

} // namespace
} // namespace velmora

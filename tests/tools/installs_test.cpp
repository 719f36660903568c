// The downloaded extras (FFmpeg and the relief tiles) against a stand-in manifest and file server on
// 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "core/endpoints.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "media/thumbnails.h"
#include "support/folder_swapper.h"
#include "support/sha256_hex.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "tools/installs.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::sha256_hex;
using testing::TempDir;
using testing::TestServer;

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Replaces every "{NAME}" of the template by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_ENGLISH = true;
        server.server.Get("/downloads/version.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++manifest_requests;
            // No manifest published: not found.
            if (manifest.empty()) {
                res.status = 404;
                return;
            }
            res.set_content(manifest, "application/json");
        });
        server.server.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++file_requests;
            auto it = files.find(req.matches[1]);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server.start();
        Endpoints ends = default_endpoints();
        ends.update_base = server.url("");
        ends.allow_loopback_http = true;
        set_endpoints(ends);
        reset_ffmpeg_cache();
        ASSERT_TRUE(job.begin("install"));
    }
    void TearDown() override {
        set_endpoints(default_endpoints());
        reset_ffmpeg_cache();
    }

    void serve(const std::string& name, const std::string& bytes) {
        std::lock_guard lock(mutex);
        files[name] = bytes;
    }
    void publish(const std::string& text) {
        std::lock_guard lock(mutex);
        manifest = text;
    }
    // Publishes the program with its checksum and size.
    void publish_program(const std::string& name, const std::string& program) {
        serve(name, program);
        publish(fill(R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}","sizeBytes":{SIZE}}})",
                     {{"URL", server.url("/files/" + name)},
                      {"SHA", sha256_hex(program)},
                      {"SIZE", std::to_string(program.size())}}));
    }
    int requests() {
        std::lock_guard lock(mutex);
        return file_requests;
    }

    TempDir data;
    ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    TestServer server;
    std::mutex mutex;
    std::string manifest = "{}";
    std::map<std::string, std::string> files;
    int file_requests = 0;
    int manifest_requests = 0;
    JobState job;
};

const std::string kAnswers = "#!/bin/sh\nexit 0\n";
const std::string kFails = "#!/bin/sh\nexit 3\n";

TEST_F(InstallTest, FfmpegEntriesThatCannotBeInstalledChangeNothing) {
    serve("ffmpeg", kAnswers);
    serve("broken", kFails);
    const std::map<std::string, std::string> values = {
        {"URL", server.url("/files/ffmpeg")},
        {"BROKEN", server.url("/files/broken")},
        {"SHA", sha256_hex(kAnswers)},
        {"BROKEN_SHA", sha256_hex(kFails)},
        {"OTHER_SHA", sha256_hex("something else")},
    };
    struct Case {
        const char* manifest;
        const char* error;
        bool downloads;
    };
    const char* not_published = "Video support not published (version.json has no ffmpegLinux field)";
    const Case cases[] = {
        {R"({"version":"2.4.0"})", not_published, false},
        {R"({})", not_published, false},
        {R"([{"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}"}}])", not_published, false},
        // The Windows program's entry is not for this system.
        {R"({"ffmpeg":{"url":"{URL}","sha256":"{SHA}"}})", not_published, false},
        {R"({"ffmpegLinux":null})", "FFmpeg URL missing", false},
        {R"({"ffmpegLinux":{}})", "FFmpeg URL missing", false},
        {R"({"ffmpegLinux":{"url":"","sha256":"{SHA}"}})", "FFmpeg URL missing", false},
        {R"({"ffmpegLinux":{"url":5,"sha256":"{SHA}"}})", "FFmpeg URL missing", false},
        {R"({"ffmpegLinux":{"url":"http://localhost:1/ffmpeg","sha256":"{SHA}"}})",
         "Download address refused (https required): http://localhost:1/ffmpeg", false},
        {R"({"ffmpegLinux":{"url":"{URL}"}})", "SHA-256 checksum missing or invalid in version.json", false},
        {R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}0"}})",
         "SHA-256 checksum missing or invalid in version.json", false},
        {R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}"}})", "File size missing or zero in version.json",
         false},
        {R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}","sizeBytes":0}})",
         "File size missing or zero in version.json", false},
        {R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}","sizeBytes":-17}})",
         "File size missing or zero in version.json", false},
        {R"({"ffmpegLinux":{"url":"{URL}","sha256":"{OTHER_SHA}","sizeBytes":17}})",
         "Could not download FFmpeg: Unexpected SHA-256 checksum, file rejected", true},
        {R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}","sizeBytes":3}})",
         "Could not download FFmpeg: Download larger than published: 17 bytes announced, 3 expected", true},
        {R"({"ffmpegLinux":{"url":"{BROKEN}","sha256":"{BROKEN_SHA}","sizeBytes":17}})",
         "The downloaded FFmpeg program does not work (exit code 3)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        publish(fill(c.manifest, values));
        const int before = requests();
        auto result = ffmpeg_install(job);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(requests() > before, c.downloads);
        EXPECT_FALSE(fs::exists(data / "tools/ffmpeg"));
        EXPECT_FALSE(fs::exists(data / "tools/ffmpeg.part"));
    }
    reset_ffmpeg_cache();
    EXPECT_NE(find_ffmpeg(), (data / "tools/ffmpeg").string());
}

TEST_F(InstallTest, AnInstalledFfmpegIsFoundByTheLookupAndReplacedByTheNext) {
    serve("ffmpeg", kAnswers);
    publish(fill(R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}","sizeBytes":17,"version":6}})",
                 {{"URL", server.url("/files/ffmpeg")}, {"SHA", upper(sha256_hex(kAnswers))}}));
    EXPECT_NE(find_ffmpeg(), (data / "tools/ffmpeg").string()); // probed before: the cache is reset
    auto result = ffmpeg_install(job);
    ASSERT_TRUE(result) << result.error().message;
    const std::string path = (data / "tools/ffmpeg").string();
    EXPECT_EQ(dump_compact(*result), R"({"path":)" + json(path).dump() + R"(,"version":6})");
    EXPECT_EQ(find_ffmpeg(), path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(data / "tools/ffmpeg.part"));
    EXPECT_EQ(job.snapshot().status, "Downloading FFmpeg…");
    EXPECT_EQ(job.done.load(), kAnswers.size());

    const std::string second = "#!/bin/sh\n# second\nexit 0\n";
    serve("second", second);
    publish(fill(R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}","sizeBytes":{SIZE}}})",
                 {{"URL", server.url("/files/second")},
                  {"SHA", sha256_hex(second)},
                  {"SIZE", std::to_string(second.size())}}));
    result = ffmpeg_install(job);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["version"], nullptr);
    EXPECT_EQ(testing::slurp(path), second);

    // A program that fails its answer leaves the one installed before.
    serve("broken", kFails);
    publish(fill(R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}","sizeBytes":17}})",
                 {{"URL", server.url("/files/broken")}, {"SHA", sha256_hex(kFails)}}));
    ASSERT_FALSE(ffmpeg_install(job));
    EXPECT_EQ(testing::slurp(path), second);
    EXPECT_EQ(find_ffmpeg(), path);
}

TEST_F(InstallTest, AProgramThatPassedItsCheckStaysWhenALaterAnswerFails) {
    // Answers its first -version and no other, like a program that times out on a loaded machine.
    const std::string once = "#!/bin/sh\nd=$(dirname \"$0\")\n[ -e \"$d/answered\" ] && exit 1\n"
                             "touch \"$d/answered\"\nexit 0\n";
    publish_program("once", once);
    auto result = ffmpeg_install(job);
    ASSERT_TRUE(result) << result.error().message;
    const fs::path program = data / "tools/ffmpeg";
    EXPECT_EQ((*result)["path"], program.string());
    EXPECT_EQ(testing::slurp(program), once);
    EXPECT_FALSE(fs::exists(data / "tools/ffmpeg.part"));
}

TEST_F(InstallTest, AStopDuringTheProgramsCheckIsAStop) {
    // Marks its start, then answers only after a minute.
    const std::string slow = "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\nexec sleep 60\n";
    publish_program("slow", slow);
    Result<json> outcome = json(nullptr);
    std::thread runner([&] { outcome = ffmpeg_install(job); });
    while (!fs::exists(data / "tools/started"))
        std::this_thread::sleep_for(5ms);
    job.stop = true;
    runner.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Download cancelled");
    EXPECT_FALSE(fs::exists(data / "tools/ffmpeg"));
    EXPECT_FALSE(fs::exists(data / "tools/ffmpeg.part"));
}

struct ZipItem {
    std::string name;
    std::string data;
    bool link = false;
};

void write_zip(const fs::path& path, const std::vector<ZipItem>& items) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr);
    for (const ZipItem& item : items) {
        zip_source_t* source = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
        const zip_int64_t index = zip_file_add(za, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << zip_strerror(za);
        const auto at = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(za, at, ZIP_CM_STORE, 0);
        if (item.link)
            zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    }
    ASSERT_EQ(zip_close(za), 0);
}

std::string zip_bytes(const std::vector<ZipItem>& items) {
    TempDir dir;
    write_zip(dir / "a.zip", items);
    return testing::slurp(dir / "a.zip");
}

// Every file below the folder, relative, with "/".
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            found.push_back(entry.path().lexically_relative(folder).generic_string());
    std::sort(found.begin(), found.end());
    return found;
}

TEST(ReliefArchive, OnlyTilesBelowTheReliefFolderAreWritten) {
    UI_ENGLISH = true;
    struct Case {
        const char* label;
        std::vector<ZipItem> items;
        std::vector<std::string> written; // below the sandbox, beside "a.zip"
        std::string error;
        ReliefLimits limits{};
    };
    const std::string crc_data(64, 'A');
    const std::vector<Case> cases = {
        {"good",
         {{"relief/0/0/0.jpg", "t0"}, {"relief/1/1/0.jpg", "t1"}, {"readme.txt", "x"}},
         {"out/0/0/0.jpg", "out/1/1/0.jpg"},
         ""},
        {"tiles at the top level", {{"0/0/0.jpg", "t0"}, {"1/0/0.jpg", "t1"}}, {}, ""},
        {"folder entries",
         {{"relief/", ""}, {"relief/0/", ""}, {"relief/0/0/", ""}, {"relief/0/0/0.jpg", "t0"}},
         {"out/0/0/0.jpg"},
         ""},
        {"names that climb out or are absolute",
         {{"../x", "x"},
          {"/etc/x", "x"},
          {"relief/../../x", "x"},
          {"relief\\..\\..\\x", "x"},
          {"relief/0/0/../../../../x.jpg", "x"},
          {"relief/0/../0.jpg", "x"},
          {"C:\\relief\\0\\0\\1.jpg", "x"},
          {"/relief/0/0/2.jpg", "x"},
          {"relief/0/0/3.jpg", "../../x", true},
          {"relief\\0\\0\\0.jpg", "t0"}},
         {"out/0/0/0.jpg"},
         ""},
        {"bad CRC", {{"relief/0/0/0.jpg", crc_data}}, {}, "CRC"},
        {"too many entries",
         {{"relief/0/0/0.jpg", "a"}, {"relief/0/0/1.jpg", "b"}, {"relief/0/0/2.jpg", "c"}, {"x", "d"}},
         {},
         "The relief map archive has too many entries (4, more than 3)",
         {3, 1000}},
        {"too large once unpacked",
         {{"relief/0/0/0.jpg", std::string(6, 'a')}, {"relief/0/0/1.jpg", std::string(6, 'b')}},
         {},
         "The relief map archive is too large once unpacked (more than 10 bytes)",
         {100, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir sandbox;
        const fs::path archive = sandbox / "a.zip";
        write_zip(archive, c.items);
        if (std::string(c.label) == "bad CRC") {
            std::string bytes = testing::slurp(archive);
            const auto at = bytes.find(crc_data);
            ASSERT_NE(at, std::string::npos);
            bytes[at + 10] = 'B';
            testing::spit(archive, bytes);
        }
        JobState job;
        ASSERT_TRUE(job.begin("t"));
        auto result = extract_relief_archive(archive, job, sandbox / "out", c.limits);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(job.total.load(), c.items.size());
            EXPECT_EQ(job.done.load(), c.written.size());
            EXPECT_EQ(job.snapshot().status, "Installing the relief map…");
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
        }
        auto expected = c.written;
        expected.push_back("a.zip");
        std::sort(expected.begin(), expected.end());
        // A damaged tile is found at its end, once written: the caller deletes the folder.
        if (c.error != "CRC") {
            EXPECT_EQ(files_below(sandbox.path()), expected);
        }
        if (!c.written.empty()) {
            EXPECT_EQ(testing::slurp(sandbox / "out/0/0/0.jpg"), "t0");
        }
    }
}

// The test tile is written last, whatever its place in the archive: an unpacking that fails (or is
// cut) before its end never leaves a set that reads as whole.
TEST(ReliefArchive, TheTestTileIsWrittenLast) {
    TempDir sandbox;
    const fs::path archive = sandbox / "a.zip";
    const std::string damaged(64, 'D');
    write_zip(archive,
              {{"relief/0/0/0.jpg", "t0"}, {"relief/1/0/0.jpg", damaged}, {"relief/1/1/0.jpg", "t1"}});
    std::string bytes = testing::slurp(archive);
    const auto at = bytes.find(damaged);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 10] = 'E'; // its CRC no longer matches
    testing::spit(archive, bytes);
    JobState job;
    ASSERT_TRUE(job.begin("t"));
    ASSERT_FALSE(extract_relief_archive(archive, job, sandbox / "out"));
    EXPECT_FALSE(fs::exists(sandbox / "out/0/0/0.jpg"));
}

class ReliefTest : public InstallTest {
  protected:
    fs::path maps() const { return data / "maps"; }
    // Publishes the archive with its checksum in the given case.
    void publish_archive(const std::string& bytes, bool upper_case = false) {
        serve("relief.zip", bytes);
        const std::string sha = sha256_hex(bytes);
        publish(fill(R"({"mapRelief":{"url":"{URL}","sha256":"{SHA}","sizeBytes":{SIZE}}})",
                     {{"URL", server.url("/files/relief.zip")},
                      {"SHA", upper_case ? upper(sha) : sha},
                      {"SIZE", std::to_string(bytes.size())}}));
    }
    // Nothing of an install is left beside the installed tiles.
    void expect_no_leftovers() {
        EXPECT_FALSE(fs::exists(maps() / "relief.zip.part"));
        EXPECT_FALSE(fs::exists(maps() / "relief.new"));
        EXPECT_FALSE(fs::exists(maps() / "relief.old"));
    }
};

TEST_F(ReliefTest, AnInstallReplacesTheTilesOnlyOnceTheNewOnesAreComplete) {
    EXPECT_EQ(installed_relief(), std::nullopt);
    EXPECT_TRUE(remove_relief());
    EXPECT_FALSE(fs::exists(maps() / "relief"));

    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "first"}, {"relief/1/0/0.jpg", "first 1"}}), true);
    auto result = map_relief_install(job);
    ASSERT_TRUE(result) << result.error().message;
    const fs::path installed = maps() / "relief";
    EXPECT_EQ(dump_compact(*result), R"({"path":)" + json(installed.string()).dump() + "}");
    EXPECT_EQ(installed_relief(), installed);
    EXPECT_EQ(testing::slurp(installed / "0/0/0.jpg"), "first");
    expect_no_leftovers();

    const std::string good = zip_bytes({{"relief/0/0/0.jpg", "second"}});
    const std::map<std::string, std::string> values = {
        {"URL", server.url("/files/relief.zip")},
        {"SHA", sha256_hex(good)},
        {"OTHER_SHA", sha256_hex("other")},
        {"TOP", server.url("/files/top.zip")},
        {"TOP_SHA", sha256_hex(zip_bytes({{"0/0/0.jpg", "top"}}))},
        {"SIZE", std::to_string(good.size())},
        {"TOP_SIZE", std::to_string(zip_bytes({{"0/0/0.jpg", "top"}}).size())},
    };
    serve("relief.zip", good);
    serve("top.zip", zip_bytes({{"0/0/0.jpg", "top"}}));
    struct Case {
        const char* manifest;
        const char* error;
    };
    const Case cases[] = {
        {R"({"version":"2.4.0"})", "Relief map not published yet"},
        {R"([{"mapRelief":{"url":"{URL}","sha256":"{SHA}"}}])", "Relief map not published yet"},
        {R"({"mapRelief":null})", "Map URL missing"},
        {R"({"mapRelief":{"url":"","sha256":"{SHA}"}})", "Map URL missing"},
        {R"({"mapRelief":{"url":"http://localhost:1/r.zip","sha256":"{SHA}"}})",
         "Download address refused (https required): http://localhost:1/r.zip"},
        {R"({"mapRelief":{"url":"{URL}"}})", "SHA-256 checksum missing or invalid in version.json"},
        {R"({"mapRelief":{"url":"{URL}","sha256":"{SHA}"}})", "File size missing or zero in version.json"},
        {R"({"mapRelief":{"url":"{URL}","sha256":"{SHA}","sizeBytes":0}})",
         "File size missing or zero in version.json"},
        {R"({"mapRelief":{"url":"{URL}","sha256":"{OTHER_SHA}","sizeBytes":{SIZE}}})",
         "Could not download the terrain: Unexpected SHA-256 checksum, file rejected"},
        {R"({"mapRelief":{"url":"{URL}","sha256":"{SHA}","sizeBytes":100}})",
         "Could not download the terrain: Download larger than published: "},
        {R"({"mapRelief":{"url":"{TOP}","sha256":"{TOP_SHA}","sizeBytes":{TOP_SIZE}}})",
         "Relief map archive incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        publish(fill(c.manifest, values));
        auto failed = map_relief_install(job);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message.starts_with(c.error)) << failed.error().message;
        EXPECT_EQ(testing::slurp(installed / "0/0/0.jpg"), "first");
        expect_no_leftovers();
    }

    publish_archive(good);
    ASSERT_TRUE(map_relief_install(job));
    EXPECT_EQ(testing::slurp(installed / "0/0/0.jpg"), "second");
    EXPECT_FALSE(fs::exists(installed / "1/0/0.jpg"));
    expect_no_leftovers();

    EXPECT_TRUE(remove_relief());
    EXPECT_EQ(installed_relief(), std::nullopt);
    EXPECT_TRUE(remove_relief());
    EXPECT_FALSE(fs::exists(installed));
}

TEST_F(ReliefTest, TilesLeftAsideByACutInstallComeBack) {
    const fs::path installed = maps() / "relief";
    const fs::path aside = maps() / "relief.old";
    // Cut between the two renames: the tiles are only aside, and the lookup puts them back.
    fs::create_directories(aside / "0/0");
    testing::spit(aside / "0/0/0.jpg", "old");
    EXPECT_EQ(installed_relief(), installed);
    EXPECT_EQ(testing::slurp(installed / "0/0/0.jpg"), "old");
    EXPECT_FALSE(fs::exists(aside));

    // Cut after the second rename: the new tiles stay, the old set is not put over them.
    fs::create_directories(aside / "0/0");
    testing::spit(aside / "0/0/0.jpg", "older");
    EXPECT_EQ(installed_relief(), installed);
    EXPECT_EQ(testing::slurp(installed / "0/0/0.jpg"), "old");
    // The next install clears it away.
    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "new"}}));
    ASSERT_TRUE(map_relief_install(job));
    EXPECT_EQ(testing::slurp(installed / "0/0/0.jpg"), "new");
    expect_no_leftovers();

    // A removal takes a set aside with it, so that it does not come back.
    fs::create_directories(aside / "0/0");
    testing::spit(aside / "0/0/0.jpg", "older");
    ASSERT_TRUE(remove_relief());
    EXPECT_EQ(installed_relief(), std::nullopt);
    EXPECT_FALSE(fs::exists(aside));
}

// What a cut install left goes at start-up or at the next lookup once the installed tiles are whole
// (tiles left only aside are put back first, which makes them whole); while they are not, nothing of
// an install is removed. A `relief` without its test tile (a removal cut before its rename aside) is
// removed, unless a whole set waits aside: then both stay.
TEST_F(ReliefTest, LeftoversGoOnlyBesideWholeTiles) {
    enum class Installed { whole, missing, partial };
    const fs::path installed = maps() / "relief";
    const fs::path aside = maps() / "relief.old";
    const fs::path fresh = maps() / "relief.new";
    const fs::path part = maps() / "relief.zip.part";
    int round = 0;
    for (const Installed state : {Installed::whole, Installed::missing, Installed::partial}) {
        for (int mask = 0; mask < 8; ++mask) {
            const bool old_left = (mask & 1) != 0;
            const bool new_left = (mask & 2) != 0;
            const bool part_left = (mask & 4) != 0;
            SCOPED_TRACE(fmt::format("installed {} old {} new {} part {}", static_cast<int>(state), old_left,
                                     new_left, part_left));
            fs::remove_all(maps());
            fs::create_directories(maps());
            if (state == Installed::whole) {
                fs::create_directories(installed / "0/0");
                testing::spit(installed / "0/0/0.jpg", "installed");
            } else if (state == Installed::partial) {
                fs::create_directories(installed / "1/0");
                testing::spit(installed / "1/0/0.jpg", "partial");
            }
            if (old_left) {
                fs::create_directories(aside / "0/0");
                testing::spit(aside / "0/0/0.jpg", "aside");
            }
            if (new_left) {
                fs::create_directories(fresh / "0/0");
                testing::spit(fresh / "0/0/0.jpg", "unpacked");
            }
            if (part_left)
                testing::spit(part, "half an archive");

            // The start-up and the lookup by turns.
            if ((round++ % 2) == 0)
                (void)tidy_relief_leftovers();
            else
                (void)installed_relief();
            const bool whole_after = state == Installed::whole || (state == Installed::missing && old_left);
            if (whole_after) {
                EXPECT_EQ(testing::slurp(installed / "0/0/0.jpg"),
                          state == Installed::whole ? "installed" : "aside");
                expect_no_leftovers();
                EXPECT_EQ(installed_relief(), installed);
                continue;
            }
            EXPECT_EQ(fs::exists(aside / "0/0/0.jpg"), old_left);
            EXPECT_EQ(fs::exists(fresh / "0/0/0.jpg"), new_left);
            EXPECT_EQ(fs::exists(part), part_left);
            EXPECT_EQ(fs::exists(installed / "1/0/0.jpg"), state == Installed::partial && old_left);
            EXPECT_EQ(fs::exists(aside), old_left);
            EXPECT_EQ(installed_relief(), std::nullopt);
        }
    }
    // Nothing to tidy without a maps folder.
    fs::remove_all(maps());
    EXPECT_EQ(tidy_relief_leftovers(), 0u);
    EXPECT_FALSE(fs::exists(maps()));
}

// The start claims a set aside and its removal takes the test tile first; the user removes the
// relief meanwhile (the set aside, held, is skipped); the program ends before the rest goes. At the
// next start the partial set is not put back as the installed relief: it is claimed and removed.
TEST_F(ReliefTest, APartialSetAsideIsRemovedNotPutBack) {
    const fs::path installed = maps() / "relief";
    const fs::path aside = maps() / "relief.old";
    fs::create_directories(installed / "0/0");
    testing::spit(installed / "0/0/0.jpg", "installed");
    for (const char* tile : {"0/0/0.jpg", "1/0/0.jpg", "1/1/1.jpg"}) {
        fs::create_directories((aside / tile).parent_path());
        testing::spit(aside / tile, "aside");
    }
    {
        auto leftovers = claim_relief_leftovers();
        ASSERT_TRUE(leftovers);
        EXPECT_EQ(leftovers->names(), std::vector<std::string>{"relief.old"});
        // The removal's first step, then the end of the program: the claim goes unused.
        fs::remove(aside / "0/0/0.jpg");
        ASSERT_TRUE(remove_relief());
        EXPECT_FALSE(fs::exists(installed));
        EXPECT_TRUE(fs::exists(aside / "1/1/1.jpg"));
    }

    // The next start.
    auto leftovers = claim_relief_leftovers();
    EXPECT_FALSE(fs::exists(installed));
    ASSERT_TRUE(leftovers);
    EXPECT_EQ(leftovers->names(), std::vector<std::string>{"relief.old"});
    EXPECT_EQ(remove_relief_leftovers(std::move(*leftovers)), 1u);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(installed_relief(), std::nullopt);
    EXPECT_TRUE(fs::is_empty(maps()));

    // The lookup does the same, and an install clears a partial set aside too.
    fs::create_directories(aside / "1/0");
    testing::spit(aside / "1/0/0.jpg", "aside");
    EXPECT_EQ(installed_relief(), std::nullopt);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(installed));
    fs::create_directories(aside / "1/0");
    testing::spit(aside / "1/0/0.jpg", "aside");
    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "new"}}));
    ASSERT_TRUE(map_relief_install(job));
    EXPECT_EQ(testing::slurp(installed / "0/0/0.jpg"), "new");
    EXPECT_FALSE(fs::exists(installed / "1/0/0.jpg"));
    expect_no_leftovers();
}

// A lookup while an install runs leaves its download alone, even beside whole tiles.
TEST_F(ReliefTest, ALookupDuringAnInstallLeavesItsFiles) {
    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "first"}}));
    ASSERT_TRUE(map_relief_install(job));
    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "second"}}));
    // Held before its first chunk is written: the download file exists and the install runs.
    job.paused = true;
    Result<json> outcome = json(nullptr);
    std::thread runner([&] { outcome = map_relief_install(job); });
    const fs::path part = maps() / "relief.zip.part";
    for (int i = 0; i < 60000 && !fs::exists(part); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(installed_relief(), maps() / "relief");
    EXPECT_EQ(tidy_relief_leftovers(), 0u);
    EXPECT_TRUE(fs::exists(part));
    job.paused = false;
    runner.join();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(testing::slurp(maps() / "relief/0/0/0.jpg"), "second");
    expect_no_leftovers();
}

// A tidy that holds what a cut install left (the removal runs off the main thread at start-up) and
// an install that begins meanwhile: the install waits for the removal's end before it uses the same
// names, a stop ends its wait without touching anything, and no other tidy or lookup removes a thing.
TEST_F(ReliefTest, AnInstallWaitsForTheTidyThatHoldsTheLeftovers) {
    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "first"}}));
    ASSERT_TRUE(map_relief_install(job));
    const fs::path part = maps() / "relief.zip.part";
    fs::create_directories(maps() / "relief.old/0/0");
    testing::spit(maps() / "relief.old/0/0/0.jpg", "aside");
    fs::create_directories(maps() / "relief.new/0/0");
    testing::spit(maps() / "relief.new/0/0/0.jpg", "unpacked");
    testing::spit(part, "half an archive");
    auto leftovers = claim_relief_leftovers();
    ASSERT_TRUE(leftovers);
    EXPECT_EQ(leftovers->names(), (std::vector<std::string>{"relief.old", "relief.new", "relief.zip.part"}));
    EXPECT_EQ(tidy_relief_leftovers(), 0u);
    EXPECT_EQ(installed_relief(), maps() / "relief");
    EXPECT_FALSE(claim_relief_leftovers());
    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "second"}}));

    // Stopped while it waits: nothing of the tidy's is touched.
    const auto ran = [&] {
        std::lock_guard lock(mutex);
        return manifest_requests;
    };
    const int before = ran();
    Result<json> outcome = json(nullptr);
    std::thread stopped([&] { outcome = map_relief_install(job); });
    ASSERT_TRUE(testing::wait_until([&] { return ran() > before; }));
    job.stop = true;
    stopped.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Download cancelled");
    EXPECT_EQ(testing::slurp(part), "half an archive");
    EXPECT_EQ(testing::slurp(maps() / "relief.new/0/0/0.jpg"), "unpacked");
    EXPECT_EQ(testing::slurp(maps() / "relief/0/0/0.jpg"), "first");

    // Waiting while the tidy removes: the install runs once it is done, with names of its own.
    job.stop = false;
    const int files_before = requests();
    std::thread runner([&] { outcome = map_relief_install(job); });
    ASSERT_TRUE(testing::wait_until([&] { return ran() > before + 1; }));
    EXPECT_EQ(requests(), files_before);
    EXPECT_EQ(remove_relief_leftovers(std::move(*leftovers)), 3u);
    runner.join();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(testing::slurp(maps() / "relief/0/0/0.jpg"), "second");
    expect_no_leftovers();
}

// A removal of the installed tiles answers once they no longer read as installed, and leaves the
// rest to its long half (on the task pool in the program); an install started meanwhile waits for
// that end, then succeeds with names of its own.
TEST_F(ReliefTest, AnInstallStartedDuringARemovalWaitsAndSucceeds) {
    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "first"}, {"relief/1/0/0.jpg", "first 1"}}));
    ASSERT_TRUE(map_relief_install(job));
    auto removal = claim_relief_removal();
    ASSERT_TRUE(removal) << removal.error().message;
    ASSERT_TRUE(removal->has_value());
    EXPECT_EQ((*removal)->names(), std::vector<std::string>{"relief.old"});
    // The quick half: nothing reads as installed any more, and nothing is put back.
    EXPECT_EQ(installed_relief(), std::nullopt);
    EXPECT_FALSE(fs::exists(maps() / "relief"));
    EXPECT_FALSE(fs::exists(maps() / "relief.old/0/0/0.jpg"));
    EXPECT_TRUE(fs::exists(maps() / "relief.old/1/0/0.jpg"));
    // A second removal meanwhile finds nothing installed.
    auto again = claim_relief_removal();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());

    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "second"}}));
    const auto ran = [&] {
        std::lock_guard lock(mutex);
        return manifest_requests;
    };
    const int before = ran();
    const int files_before = requests();
    Result<json> outcome = json(nullptr);
    std::thread runner([&] { outcome = map_relief_install(job); });
    ASSERT_TRUE(testing::wait_until([&] { return ran() > before; }));
    EXPECT_EQ(requests(), files_before);
    EXPECT_EQ(remove_relief_leftovers(std::move(**removal)), 1u);
    runner.join();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(testing::slurp(maps() / "relief/0/0/0.jpg"), "second");
    EXPECT_FALSE(fs::exists(maps() / "relief/1/0/0.jpg"));
    expect_no_leftovers();
}

// A removal asked while a tidy holds a set aside: the installed tiles lose their test tile at once and
// the tidy takes the rest in its next round.
TEST_F(ReliefTest, ARemovalDuringATidyIsFinishedByTheTidy) {
    for (const char* tile :
         {"relief/0/0/0.jpg", "relief/2/1/1.jpg", "relief.old/0/0/0.jpg", "relief.old/3/0/0.jpg"}) {
        fs::create_directories((maps() / tile).parent_path());
        testing::spit(maps() / tile, "tile");
    }
    auto tidy = claim_relief_leftovers();
    ASSERT_TRUE(tidy);
    auto removal = claim_relief_removal();
    ASSERT_TRUE(removal) << removal.error().message;
    EXPECT_FALSE(removal->has_value());
    EXPECT_EQ(installed_relief(), std::nullopt);
    EXPECT_FALSE(fs::exists(maps() / "relief"));
    EXPECT_TRUE(fs::exists(maps() / "relief.old/removed/2/1/1.jpg"));
    (void)remove_relief_leftovers(std::move(*tidy));
    EXPECT_TRUE(fs::is_empty(maps()));
}

TEST_F(ReliefTest, AStopWhileUnpackingKeepsTheInstalledTiles) {
    publish_archive(zip_bytes({{"relief/0/0/0.jpg", "first"}}));
    ASSERT_TRUE(map_relief_install(job));

    std::vector<ZipItem> many;
    for (int x = 0; x < 100; ++x)
        for (int y = 0; y < 100; ++y)
            many.push_back({fmt::format("relief/7/{}/{}.jpg", x, y), "t"});
    many.push_back({"relief/0/0/0.jpg", "second"});
    publish_archive(zip_bytes(many));
    job.set_status("");
    Result<json> outcome = json(nullptr);
    std::thread runner([&] { outcome = map_relief_install(job); });
    for (int i = 0; i < 20000 && job.snapshot().status != "Installing the relief map…"; ++i)
        std::this_thread::sleep_for(1ms);
    job.paused = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(job.done.load(), job.total.load());
    job.paused = false;
    job.stop = true;
    runner.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Installation cancelled");
    EXPECT_EQ(testing::slurp(maps() / "relief/0/0/0.jpg"), "first");
    EXPECT_FALSE(fs::exists(maps() / "relief/7"));
    expect_no_leftovers();
}

// A failed download says what failed, in the interface language, before the client's or the
// system's words: an unreachable update host, a manifest that is not there, a file that is not there.
TEST_F(InstallTest, AFailedDownloadSaysWhatFailedInBothLanguages) {
    using Install = Result<json> (*)(JobState&);
    struct Tool {
        const char* name;
        Install run;
        const char* entry;
        const char* french;
        const char* english;
    };
    const Tool tools[] = {
        {"ffmpeg", &ffmpeg_install, "ffmpegLinux",
         "Téléchargement de FFmpeg impossible : ", "Could not download FFmpeg: "},
        {"relief", [](JobState& j) { return map_relief_install(j); }, "mapRelief",
         "Téléchargement du relief impossible : ", "Could not download the terrain: "},
    };
    enum class Fault { unreachable, no_manifest, no_file };
    for (const Tool& tool : tools) {
        for (const Fault fault : {Fault::unreachable, Fault::no_manifest, Fault::no_file}) {
            for (const bool english : {false, true}) {
                SCOPED_TRACE(
                    fmt::format("{} fault {} english {}", tool.name, static_cast<int>(fault), english));
                UI_ENGLISH = english;
                Endpoints ends = default_endpoints();
                ends.allow_loopback_http = true;
                // Nothing listens on port 1.
                ends.update_base = fault == Fault::unreachable ? "http://127.0.0.1:1" : server.url("");
                set_endpoints(ends);
                publish(fault == Fault::no_manifest
                            ? std::string()
                            : fill(R"({"{KEY}":{"url":"{URL}","sha256":"{SHA}","sizeBytes":3}})",
                                   {{"KEY", tool.entry},
                                    {"URL", server.url("/files/absent")},
                                    {"SHA", std::string(64, 'a')}}));
                JobState fresh;
                ASSERT_TRUE(fresh.begin("install"));
                auto result = tool.run(fresh);
                ASSERT_FALSE(result);
                const std::string& text = result.error().message;
                const std::string prefix = english ? tool.english : tool.french;
                ASSERT_TRUE(text.starts_with(prefix)) << text;
                const std::string detail = text.substr(prefix.size());
                const std::string on = english ? " on " : " sur ";
                switch (fault) {
                case Fault::unreachable:
                    EXPECT_NE(detail.find("127.0.0.1"), std::string::npos) << text;
                    break;
                case Fault::no_manifest:
                    EXPECT_EQ(detail, "HTTP 404 Not Found" + on + server.url("/downloads/version.json"));
                    break;
                case Fault::no_file:
                    EXPECT_EQ(detail, "HTTP 404 Not Found" + on + server.url("/files/absent"));
                    break;
                }
            }
        }
    }
    // A stop stays a stop.
    UI_ENGLISH = true;
    publish(R"({"mapRelief":{"url":")" + server.url("/files/absent") + R"(","sha256":")" +
            std::string(64, 'a') + R"(","sizeBytes":3}})");
    job.stop = true;
    auto stopped = map_relief_install(job);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "Download cancelled");
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// Tiles of a whole set below `folder`: every zoom level has its own folder of `per_zoom` tiles.
void make_tiles(const fs::path& folder, int zooms, int per_zoom) {
    for (int z = 0; z < zooms; ++z)
        for (int i = 0; i < per_zoom; ++i) {
            const fs::path tile =
                folder / std::to_string(z) / std::to_string(i / 50) / (std::to_string(i % 50) + ".jpg");
            if (i % 50 == 0)
                fs::create_directories(tile.parent_path());
            testing::spit(tile, "t");
        }
}

// The program killed while it removes the installed tiles: whatever is left never reads as an
// installed relief, and the next start removes it. A child process runs the removal and is killed
// once some zoom levels are gone.
TEST(ReliefRemoval, AKillDuringTheRemovalLeavesNoTilesThatReadAsWhole) {
    testing::TempDir data;
    testing::ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    const fs::path maps = data / "maps";
    constexpr int kZooms = 8;
    const auto levels_left = [&] {
        int left = 0;
        for (int z = 0; z < kZooms; ++z)
            for (const char* name : {"relief", "relief.old"})
                if (fs::exists(maps / name / std::to_string(z)))
                    ++left;
        return left;
    };
    int cut = 0;
    for (int attempt = 0; attempt < 10 && cut < 3; ++attempt) {
        fs::remove_all(maps);
        make_tiles(maps / "relief", kZooms, 1500);
        ASSERT_EQ(installed_relief(), maps / "relief");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)remove_relief();
            ::_exit(0);
        }
        while (levels_left() == kZooms && ::waitpid(child, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (!WIFSIGNALED(status) || levels_left() == 0)
            continue; // the removal ended before the kill: try again
        ++cut;
        SCOPED_TRACE(fmt::format("cut with {} zoom levels left", levels_left()));
        // No set reads as whole, under either name.
        for (const char* name : {"relief", "relief.old", "relief.old/removed"}) {
            EXPECT_FALSE(fs::exists(maps / name / "0/0/0.jpg")) << name;
        }
        // The next start claims the rest and removes it; the map answers no relief.
        auto leftovers = claim_relief_leftovers();
        ASSERT_TRUE(leftovers);
        (void)remove_relief_leftovers(std::move(*leftovers));
        EXPECT_EQ(installed_relief(), std::nullopt);
        EXPECT_TRUE(fs::is_empty(maps));
    }
    EXPECT_GT(cut, 0) << "no removal was cut in the middle";
}

// The program killed after the removal took the installed tiles' test tile and before it renamed
// them aside (after it took that of a partial set aside too, or without one): the next start
// finishes the removal. Whole tiles stay.
TEST(ReliefRemoval, TilesCutBeforeTheirRenameAsideAreRemovedByTheNextStart) {
    testing::TempDir data;
    testing::ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    const fs::path maps = data / "maps";
    for (const bool partial_aside : {false, true}) {
        SCOPED_TRACE(partial_aside ? "with a partial set aside" : "alone");
        fs::remove_all(maps);
        make_tiles(maps / "relief", 2, 120);
        if (partial_aside)
            make_tiles(maps / "relief.old", 1, 60);
        // A start before the removal keeps the whole tiles.
        EXPECT_EQ(tidy_relief_leftovers(), partial_aside ? 1u : 0u);
        ASSERT_EQ(installed_relief(), maps / "relief");
        EXPECT_TRUE(fs::exists(maps / "relief/1/2/19.jpg"));
        if (partial_aside)
            make_tiles(maps / "relief.old", 1, 60);
        // The removal's first steps, then the kill.
        if (partial_aside)
            fs::remove(maps / "relief.old/0/0/0.jpg");
        fs::remove(maps / "relief/0/0/0.jpg");

        auto leftovers = claim_relief_leftovers();
        ASSERT_TRUE(leftovers);
        EXPECT_EQ(leftovers->names(), std::vector<std::string>{"relief.old"});
        EXPECT_FALSE(fs::exists(maps / "relief"));
        EXPECT_EQ(remove_relief_leftovers(std::move(*leftovers)), 1u);
        EXPECT_TRUE(fs::is_empty(maps));
        EXPECT_EQ(installed_relief(), std::nullopt);
    }
}

// A folder traded for a link to a folder outside, again and again while leftovers are removed: a
// zoom level of the tiles, or the maps folder itself. The removal goes only through the folders it
// entered, never follows a link (one is removed as a link), so nothing outside goes, whatever the
// interleaving.
TEST(ReliefRemoval, AFolderExchangedForALinkNeverTakesTheRemovalOutside) {
    testing::TempDir data;
    testing::ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    const fs::path maps = data / "maps";
    constexpr int kOutsideTiles = 400;
    struct Case {
        const char* label;
        fs::path swapped;   // traded with the link data/away
        const char* target; // what the link leads to, in the outside folder
    };
    const Case cases[] = {
        {"a zoom level", maps / "relief.old/1", "relief.old/1"},
        {"the maps folder", maps, ""},
    };
    for (const Case& c : cases) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            SCOPED_TRACE(fmt::format("{}, attempt {}", c.label, attempt));
            testing::TempDir far;
            // Outside: a set laid out like a cut removal's rest, which the link leads into.
            make_tiles(far / "relief.old", 3, kOutsideTiles);
            fs::remove(far / "relief.old/0/0/0.jpg");
            const std::size_t outside = files_below(far.path()).size();
            fs::remove_all(maps);
            make_tiles(maps / "relief.old", 3, 600);
            fs::remove(maps / "relief.old/0/0/0.jpg");
            fs::remove_all(data / "away"); // the link, or the folder a swap left there
            fs::create_directory_symlink(far / c.target, data / "away");
            {
                testing::FolderSwapper swapper(c.swapped, data / "away");
                for (int i = 0; i < 20; ++i)
                    (void)tidy_relief_leftovers();
                swapper.finish();
            }
            EXPECT_EQ(files_below(far.path()).size(), outside);
            // Whatever a swap kept from going is taken by the next start.
            (void)tidy_relief_leftovers();
            EXPECT_TRUE(fs::is_empty(maps));
            EXPECT_EQ(files_below(far.path()).size(), outside);
        }
    }
}

// A folder the removal cannot take (nested past its bound here; another file system mounted there
// would be the same) does not stop it: every start removes what it can of what a cut removal left,
// leaves that folder, and logs it with its reason, in the interface's language.
TEST(ReliefRemoval, WhatCannotBeRemovedIsLoggedAndTheRestRemovedAtEveryStart) {
    testing::TempDir data;
    testing::ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    const fs::path maps = data / "maps";
    struct Case {
        bool english;
        const char* says;
    };
    for (const Case c : {Case{true, "Relief map: {} could not be removed (Removal refused: folders nested "
                                    "more than {} levels deep)"},
                         Case{false, "Fond de carte en relief : {} n'a pas pu être supprimé (Suppression "
                                     "refusée : dossiers imbriqués sur plus de {} niveaux)"}}) {
        UI_ENGLISH = c.english;
        fs::remove_all(maps);
        // A whole set in place, and beside it the rest of a cut removal with a folder too deep in it,
        // between zoom levels listed before and after it.
        make_tiles(maps / "relief", 2, 60);
        make_tiles(maps / "relief.old", 4, 120);
        fs::remove(maps / "relief.old/0/0/0.jpg");
        // relief.old is the first of the folders it enters: this one is past the bound.
        fs::path deep = maps / "relief.old/2";
        for (int i = 1; i < kRemoveTreeDepth; ++i)
            deep /= "d";
        fs::create_directories(deep);
        testing::spit(deep / "kept.jpg", "t");
        const std::string line =
            "velmora: " + fmt::format(fmt::runtime(c.says), deep.string(), kRemoveTreeDepth);

        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(fmt::format("{}, start {}", c.english ? "en" : "fr", start));
            ::testing::internal::CaptureStderr();
            (void)tidy_relief_leftovers();
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(said, line + "\n");
            // Everything but the folder too deep (and the folders that hold it) is gone.
            EXPECT_EQ(files_below(maps / "relief.old"),
                      std::vector<std::string>{
                          (deep / "kept.jpg").lexically_relative(maps / "relief.old").generic_string()});
            for (const char* zoom : {"0", "1", "3"})
                EXPECT_FALSE(fs::exists(maps / "relief.old" / zoom)) << zoom;
            // The installed tiles stay.
            EXPECT_EQ(relief_in_place(), maps / "relief");
            EXPECT_EQ(files_below(maps / "relief").size(), 120u);
        }
    }
    UI_ENGLISH = false;
}

} // namespace
} // namespace velmora

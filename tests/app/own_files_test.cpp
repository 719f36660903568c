// The files the program keeps for itself, found as something else than a regular file or grown past
// their bounds: each reads as missing or damaged, at once, and the command or the start that reads it
// answers.
#include "app/app.h"
#include "core/lang.h"
#include "faces/index.h"
#include "library/coverage.h"
#include "library/gallery.h"
#include "media/backup_dir.h"
#include "media/fingerprint.h"
#include "media/thumbnails.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/app_fixture.h"
#include "support/fifo_guard.h"
#include "support/no_free_descriptors.h"
#include "support/test_support.h"
#include "sync/accounts.h"
#include "takeout/importer.h"
#include "takeout/records.h"
#include "tools/geo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <tuple>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// A backup folder holding one photo, and a settings.json under `root`/cfg naming it, so that the
// commands that need a backup folder run.
void write_settings_naming(const fs::path& root, const fs::path& backup) {
    fs::create_directories(backup / "2021" / "07");
    spit(backup / "2021" / "07" / "a.jpg", "photo");
    Settings settings;
    settings.downloadDir = backup.string();
    fs::create_directories(root / "cfg");
    spit(root / "cfg" / "settings.json", settings_to_json(settings));
}

// A test case's name from a file's path: what is not a letter or a digit becomes '_'.
std::string case_name(std::string file) {
    for (char& ch : file)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return file;
}

struct OwnFiles;

struct OwnFileCase {
    const char* file;  // below the test's root
    bool backup_named; // settings.json names the backup folder
    std::function<void(OwnFiles&)> use;
};

const std::vector<OwnFileCase>& own_file_cases();

struct OwnFiles : testing::AppTest, ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {
    fs::path backup = root / "backup";

    // A settings.json naming the backup folder, so that the commands that need one run.
    void name_the_backup_folder() { write_settings_naming(root.path(), backup); }

    // Runs a command and expects an answer that is not an error.
    void expect_answer(const std::string& name, const json& args, const std::string& expected = {}) {
        const Answer answer = call(name, args);
        EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
        if (!expected.empty()) {
            EXPECT_EQ(answer.text, expected) << name;
        }
    }
};

const std::vector<OwnFileCase>& own_file_cases() {
    static const std::vector<OwnFileCase> cases = {
        {"cfg/settings.json", false,
         [](OwnFiles& t) {
             t.expect_answer("settings_get", json::object(), Settings{}.serialize());
             // Set aside at the first save, which then works.
             t.expect_answer("settings_update", {{"patch", {{"threads", 2}}}});
             EXPECT_TRUE(fs::is_regular_file(t.root / "cfg" / "settings.json"));
         }},
        {"data/config.properties", false,
         [](OwnFiles& t) { t.expect_answer("settings_get", json::object(), Settings{}.serialize()); }},
        {"data/accounts.json", true, [](OwnFiles& t) { t.expect_answer("sync_info", json::object()); }},
        {"data/takeout-history.txt", true,
         [](OwnFiles& t) {
             t.expect_answer("import_history", {{"kind", "takeout"}}, "[]");
         }},
        {"data/folder-history.txt", true,
         [](OwnFiles& t) {
             t.expect_answer("import_history", {{"kind", "folder"}}, "[]");
         }},
        {"data/takeout-imported.txt", true,
         [](OwnFiles& t) {
             fs::create_directories(t.root / "zips");
             spit(t.root / "zips" / "a.zip", "zip");
             const Answer answer = t.call("import_list_zips", {{"dir", (t.root / "zips").string()}});
             ASSERT_TRUE(answer.ok) << answer.text;
             EXPECT_NE(answer.text.find(R"("imported":false)"), std::string::npos) << answer.text;
         }},
        {"data/coverage-marks.properties", true,
         [](OwnFiles& t) { t.expect_answer("coverage_scan", json::object()); }},
        {"cfg/gallery-ratios.txt", true,
         [](OwnFiles& t) { t.expect_answer("gallery_load", json::object()); }},
        {"data/gallery-ratios.txt", true,
         [](OwnFiles& t) { t.expect_answer("gallery_load", json::object()); }},
        {"data/sync-index.txt", true,
         [](OwnFiles& t) {
             // What the start-up tasks ask first: an index that is there but cannot be read says
             // nothing of the drive, so an empty backup folder is not taken for a first use.
             fs::remove_all(t.backup);
             fs::create_directories(t.backup);
             const auto ready = backup_ready_for_automatic_task(t.backup, fingerprint_index_path());
             ASSERT_FALSE(ready);
             EXPECT_NE(ready.error().message.find("ne peut pas être lu"), std::string::npos)
                 << ready.error().message;
         }},
    };
    return cases;
}

TEST_P(OwnFiles, AFifoOrAFolderInTheFilesPlaceReadsAsMissingOrDamagedWithoutWaiting) {
    const auto [index, fifo] = GetParam();
    const OwnFileCase& c = own_file_cases().at(index);
    if (c.backup_named)
        name_the_backup_folder();
    const fs::path file = root / c.file;
    if (fifo)
        testing::make_fifo(file);
    else
        fs::create_directories(file);
    testing::run_unblocked({file}, [&] {
        start_app();
        c.use(*this);
    });
    // Read, never removed (settings.json is set aside by its first save).
    EXPECT_TRUE(fs::exists(std::string(c.file) == "cfg/settings.json" ? root / "cfg" : file));
}

INSTANTIATE_TEST_SUITE_P(Table, OwnFiles,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 10), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                             return case_name(own_file_cases().at(std::get<0>(info.param)).file) +
                                    (std::get<1>(info.param) ? "_fifo" : "_folder");
                         });

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// The program's own files grown just past the bound that fits each: every one reads as damaged
// without being read, and where the program writes the file again it is first set aside whole
// (NAME.bad-YYYYMMDD-HHMMSS) and the write works; a file of exactly its bound still reads.

struct OwnFileBounds;

struct BoundCase {
    const char* file; // below the test's root
    std::uint64_t bound;
    bool backup_named;
    // The file's first bytes (it may make other files the case needs); the rest of the file up to
    // its size is `pad`, a hole when '\0' (nothing written).
    std::function<std::string(OwnFileBounds&)> head;
    char pad;
    bool at_bound_too; // false: a file of that size is too large to make in a test
    std::function<void(OwnFileBounds&, bool over)> check;
};

const std::vector<BoundCase>& bound_cases();

struct OwnFileBounds : testing::AppTest, ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {
    fs::path backup = root / "backup";
    fs::path zip = root / "zips" / "a.zip";
    fs::path file;
    std::uint64_t size = 0;

    void name_the_backup_folder() { write_settings_naming(root.path(), backup); }

    // `head`, then `pad` up to `size` bytes.
    static void make_file(const fs::path& path, const std::string& head, std::uint64_t size, char pad) {
        fs::create_directories(path.parent_path());
        spit(path, head);
        if (pad == '\0') {
            fs::resize_file(path, size);
            return;
        }
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::string chunk(1 << 20, pad);
        for (std::uint64_t left = size - head.size(); left > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(left, chunk.size());
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        ASSERT_TRUE(out.good());
    }

    // The files set aside next to the case's file.
    std::vector<fs::path> set_aside() const {
        std::vector<fs::path> found;
        const std::string prefix = file.filename().string() + ".bad-";
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                found.push_back(entry.path());
        return found;
    }

    // Over the bound: the file was set aside whole, once. At the bound: nothing was.
    void expect_set_aside(bool over) const {
        const std::vector<fs::path> aside = set_aside();
        ASSERT_EQ(aside.size(), over ? 1u : 0u);
        if (over) {
            EXPECT_EQ(fs::file_size(aside[0]), size);
        }
    }

    // Never written by the program: left as it was.
    void expect_untouched() const {
        EXPECT_TRUE(set_aside().empty());
        EXPECT_EQ(fs::file_size(file), size);
    }

    json answer(const std::string& name, const json& args = json::object()) {
        const Answer got = call(name, args);
        EXPECT_TRUE(got.ok) << name << ": " << got.text;
        return got.ok ? json::parse(got.text) : json();
    }

    // The gallery's ratio of the one photo.
    double ratio() {
        const json gallery = answer("gallery_load");
        return gallery.at("items").at(0).at("r").get<double>();
    }

    fs::path thumbnail() const { return thumbnail_file(backup, backup / "2021" / "07" / "a.jpg"); }

    // A 400 x 300 thumbnail of the photo (its markers alone, all the gallery reads), and the cache's
    // record for it with another ratio.
    std::string thumbnail_and_record() {
        fs::create_directories(thumbnail().parent_path());
        const auto be16 = [](unsigned v) {
            return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
        };
        spit(thumbnail(), "\xFF\xD8\xFF\xFF\xC0" + be16(17) + std::string(1, 8) + be16(300) + be16(400) +
                              std::string(10, '\0') + "\xFF\xD9");
        return thumbnail().string() + "\t2.0000\n";
    }

    std::string history_line() {
        return import_history_line("2024-01-02T03:04:05Z", ImportReport{}, CopyCounts{}, {}, {"/photos"});
    }

    std::string registry_line() {
        fs::create_directories(zip.parent_path());
        spit(zip, "zip");
        return zip_registry_key(zip) + "\n";
    }

    void check_history(const char* kind, bool over) {
        EXPECT_EQ(answer("import_history", {{"kind", kind}}).size(), over ? 0u : 1u);
        if (!over)
            return;
        ASSERT_TRUE(append_import_history(kind, ImportReport{}, CopyCounts{}, {}, {"/photos"}));
        expect_set_aside(true);
        EXPECT_EQ(answer("import_history", {{"kind", kind}}).size(), 1u);
    }

    void check_registry(const char* kind, bool over) {
        EXPECT_EQ(read_imported_registry(kind).value().count(zip_registry_key(zip)), over ? 0u : 1u);
        if (!over)
            return;
        ASSERT_TRUE(update_imported_registry(kind, {zip}));
        expect_set_aside(true);
        EXPECT_EQ(read_imported_registry(kind).value().count(zip_registry_key(zip)), 1u);
    }
};

Settings with_threads(std::uint64_t threads) {
    Settings settings;
    settings.threads = threads;
    return settings;
}

const std::vector<BoundCase>& bound_cases() {
    static const std::vector<BoundCase> cases = {
        {"cfg/settings.json", settings_file_max_bytes(), false,
         [](OwnFileBounds&) { return settings_to_json(with_threads(3)); }, ' ', true,
         [](OwnFileBounds& t, bool over) {
             EXPECT_EQ(t.call("settings_get").text, (over ? Settings{} : with_threads(3)).serialize());
             const Answer saved = t.call("settings_update", {{"patch", {{"threads", 2}}}});
             EXPECT_TRUE(saved.ok) << saved.text;
             t.expect_set_aside(over);
             EXPECT_EQ(t.call("settings_get").text, with_threads(2).serialize());
         }},
        {"data/config.properties", settings_file_max_bytes(), false,
         [](OwnFileBounds&) { return std::string("thread.count=3\n#"); }, '\0', true,
         [](OwnFileBounds& t, bool over) {
             EXPECT_EQ(t.call("settings_get").text, (over ? Settings{} : with_threads(3)).serialize());
             t.expect_untouched();
         }},
        {"data/accounts.json", kAccountsMaxBytes, true,
         [](OwnFileBounds&) { return std::string(R"([{"email":"a@example.com"}])"); }, ' ', true,
         [](OwnFileBounds& t, bool over) {
             const json listed = t.answer("sync_info").at("accounts");
             EXPECT_EQ(listed, over ? json::array() : json::array({"a@example.com"}));
             if (!over)
                 return;
             Account account;
             account.email = "b@example.com";
             ASSERT_TRUE(save_accounts({account}));
             t.expect_set_aside(true);
             EXPECT_EQ(t.answer("sync_info").at("accounts"), json::array({"b@example.com"}));
         }},
        {"data/coverage-marks.properties", kCoverageMarksMaxBytes, true,
         [](OwnFileBounds&) { return std::string("#Marques\n2023-07=complete\n#"); }, '\0', true,
         [](OwnFileBounds& t, bool over) {
             const json marks = t.answer("coverage_set_mark", {{"month", "2023-08"}, {"mark", "nothing"}});
             const json expected =
                 over ? json{{"2023-08", "nothing"}} : json{{"2023-07", "complete"}, {"2023-08", "nothing"}};
             EXPECT_EQ(marks, expected);
             t.expect_set_aside(over);
         }},
        {"data/takeout-history.txt", kImportHistoryMaxBytes, true,
         [](OwnFileBounds& t) { return t.history_line(); }, '\0', true,
         [](OwnFileBounds& t, bool over) { t.check_history("takeout", over); }},
        {"data/folder-history.txt", kImportHistoryMaxBytes, true,
         [](OwnFileBounds& t) { return t.history_line(); }, '\0', true,
         [](OwnFileBounds& t, bool over) { t.check_history("folder", over); }},
        {"data/takeout-imported.txt", kImportRegistryMaxBytes, true,
         [](OwnFileBounds& t) { return t.registry_line(); }, '\0', true,
         [](OwnFileBounds& t, bool over) {
             const json zips = t.answer("import_list_zips", {{"dir", t.zip.parent_path().string()}});
             EXPECT_EQ(zips.at(0).at("imported"), !over);
             t.check_registry("takeout", over);
         }},
        {"data/folder-imported.txt", kImportRegistryMaxBytes, true,
         [](OwnFileBounds& t) { return t.registry_line(); }, '\0', true,
         [](OwnFileBounds& t, bool over) { t.check_registry("folder", over); }},
        {"cfg/gallery-ratios.txt", kRatioCacheMaxBytes, true,
         [](OwnFileBounds& t) { return t.thumbnail_and_record(); }, '\0', true,
         [](OwnFileBounds& t, bool over) {
             // Over the bound the thumbnail is measured (answered with the four decimals the cache keeps),
             // and its record starts a new cache.
             EXPECT_FLOAT_EQ(static_cast<float>(t.ratio()), over ? 1.3333f : 2.0f);
             t.expect_set_aside(over);
             if (over) {
                 EXPECT_EQ(slurp(t.file), t.thumbnail().string() + "\t1.3333\n");
             }
         }},
        {"data/gallery-ratios.txt", kRatioCacheMaxBytes, true,
         [](OwnFileBounds& t) { return t.thumbnail_and_record(); }, '\0', true,
         [](OwnFileBounds& t, bool over) {
             EXPECT_FLOAT_EQ(static_cast<float>(t.ratio()), over ? 1.3333f : 2.0f);
             t.expect_untouched();
         }},
        {"cfg/geo-cache.json", kGeoCacheMaxBytes, true,
         [](OwnFileBounds&) {
             return std::string(R"({"points":[],"root":"/b","scanned":1,"scannedAt":"t"})");
         },
         ' ', true,
         [](OwnFileBounds& t, bool over) {
             const Answer cached = t.call("geo_cached");
             ASSERT_TRUE(cached.ok) << cached.text;
             EXPECT_EQ(cached.text,
                       over ? "null" : R"({"points":[],"root":"/b","scanned":1,"scannedAt":"t"})");
             t.expect_untouched();
         }},
        {"cfg/faces/index.bin", kMaxFacesIndexBytes, false,
         [](OwnFileBounds&) {
             return encode_faces_index({PhotoFaces{"2021/07/a.jpg", {}, 5, 1, 1}});
         },
         '\0', false,
         [](OwnFileBounds& t, bool) {
             // Damaged: the scan sets it aside before its first save.
             const DecodedFacesIndex read = read_faces_index(t.file);
             EXPECT_FALSE(read.clean);
             EXPECT_TRUE(read.records.empty());
             EXPECT_EQ(t.answer("faces_status").at("analyzed"), 0);
             t.expect_untouched();
         }},
    };
    return cases;
}

TEST_P(OwnFileBounds, AFilePastItsBoundReadsAsDamagedAndIsSetAsideBeforeTheNextWrite) {
    const auto [index, over] = GetParam();
    const BoundCase& c = bound_cases().at(index);
    if (!over && !c.at_bound_too)
        GTEST_SKIP() << c.file << " at its bound is too large to make here";
    if (c.backup_named)
        name_the_backup_folder();
    file = root / c.file;
    size = c.bound + (over ? 1 : 0);
    make_file(file, c.head(*this), size, c.pad);
    start_app();
    c.check(*this, over);
}

INSTANTIATE_TEST_SUITE_P(Table, OwnFileBounds,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 12), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                             return case_name(bound_cases().at(std::get<0>(info.param)).file) +
                                    (std::get<1>(info.param) ? "_past_the_bound" : "_at_the_bound");
                         });

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// A passing failure to read one of the program's own files (here every descriptor in use, "Too many
// open files") says nothing of the file: the write that would have replaced it or added to it fails
// with the system's text, the file stays as it was, nothing is set aside, and once descriptors are
// free again the same write keeps what the file held.

struct PassingFailures : testing::AppTest, ::testing::WithParamInterface<std::size_t> {};

struct PassingCase {
    const char* file; // below the test's root
    std::string content;
    // The write that reads the file first; Ok or the error's text.
    std::function<Result<void>()> write;
    // What the file holds after the same write with descriptors free: the old content is kept.
    std::function<void(const std::string& text)> kept;
};

std::string history_line() {
    return import_history_line("2024-01-02T03:04:05Z", ImportReport{}, CopyCounts{}, {}, {"/photos"});
}

const std::vector<PassingCase>& passing_cases() {
    static const std::vector<PassingCase> cases = {
        {"cfg/settings.json", Settings{}.serialize(),
         [] {
             // Read at the start under the failure, saved afterwards: the save is refused for this run.
             std::shared_ptr<Store> store;
             {
                 const testing::NoFreeDescriptors full;
                 store = Store::load();
             }
             return store->save([](Settings& s) { s.threads = 2; });
         },
         [](const std::string& text) { EXPECT_NE(text.find("\"threads\": 2"), std::string::npos) << text; }},
        {"data/accounts.json", R"([{"email":"a@example.com"}])",
         [] {
             Account account;
             account.email = "b@example.com";
             return save_accounts({account});
         },
         // The save writes the list it is given (its callers read the file first).
         [](const std::string& text) { EXPECT_NE(text.find("b@example.com"), std::string::npos) << text; }},
        {"data/takeout-history.txt", history_line(),
         [] { return append_import_history("takeout", ImportReport{}, CopyCounts{}, {}, {"/more"}); },
         [](const std::string& text) {
             EXPECT_TRUE(text.starts_with(history_line())) << text;
             EXPECT_NE(text.find("/more"), std::string::npos) << text;
         }},
        {"data/folder-imported.txt", "/zips/a.zip|3\n",
         [] { return update_imported_registry("folder", {"/zips/b.zip"}); },
         [](const std::string& text) {
             EXPECT_TRUE(text.starts_with("/zips/a.zip|3\n/zips/b.zip|")) << text;
         }},
        {"data/coverage-marks.properties", "#Marques\n2023-07=complete\n",
         [] { return coverage_set_mark("2023-08", "nothing").map([](const std::string&) {}); },
         [](const std::string& text) {
             EXPECT_NE(text.find("2023-07=complete"), std::string::npos) << text;
             EXPECT_NE(text.find("2023-08=nothing"), std::string::npos) << text;
         }},
    };
    return cases;
}

TEST_P(PassingFailures, APassingReadFailureLeavesTheFileInPlace) {
    const PassingCase& c = passing_cases().at(GetParam());
    const fs::path file = root / c.file;
    fs::create_directories(file.parent_path());
    spit(file, c.content);
    const auto set_aside = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            if (entry.path().filename().string().starts_with(file.filename().string() + ".bad-"))
                found.push_back(entry.path());
        return found;
    };
    Result<void> written;
    if (std::string(c.file) == "cfg/settings.json") {
        written = c.write();
    } else {
        const testing::NoFreeDescriptors full;
        written = c.write();
    }
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("(os error 24)"), std::string::npos) << written.error().message;
    EXPECT_EQ(slurp(file), c.content);
    EXPECT_TRUE(set_aside().empty());

    if (std::string(c.file) == "cfg/settings.json") {
        // A later start reads the file again and saves.
        written = Store::load()->save([](Settings& s) { s.threads = 2; });
    } else {
        written = c.write();
    }
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(set_aside().empty());
    const std::string text = slurp(file);
    c.kept(text);
}

INSTANTIATE_TEST_SUITE_P(Table, PassingFailures, ::testing::Range<std::size_t>(0, 5),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return case_name(passing_cases().at(info.param).file);
                         });

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// The same passing failure met by a command that reads one of the files to answer: the answer is an
// error that says which file could not be read, in the interface's language, then the system's text;
// never the empty list or the "not imported" marks of a file that holds records. The file stays as it
// was, and the same command answers its records once descriptors are free again.

struct PassingReads : testing::AppTest, ::testing::WithParamInterface<std::size_t> {
    void TearDown() override {
        AppTest::TearDown();
        UI_ENGLISH = false;
    }
};

struct PassingReadCase {
    const char* file; // below the test's root
    std::string content;
    std::string command;
    json args;
    const char* french; // the sentence that begins the error
    const char* english;
    // Checks the answer given with descriptors free.
    std::function<void(const json& answer)> read;
};

const std::vector<PassingReadCase>& passing_read_cases() {
    static const std::vector<PassingReadCase> cases = {
        {"data/takeout-history.txt",
         history_line(),
         "import_history",
         {{"kind", "takeout"}},
         "Impossible de lire l'historique des imports : ",
         "Could not read the import history: ",
         [](const json& answer) { EXPECT_EQ(answer.size(), 1u) << answer; }},
        {"data/folder-history.txt",
         history_line(),
         "import_history",
         {{"kind", "folder"}},
         "Impossible de lire l'historique des imports : ",
         "Could not read the import history: ",
         [](const json& answer) { EXPECT_EQ(answer.size(), 1u) << answer; }},
        // The zip's key is written by the test once it knows the zip's path.
        {"data/takeout-imported.txt", "", "import_list_zips", json::object(),
         "Impossible de lire le registre des imports : ", "Could not read the import registry: ",
         [](const json& answer) {
             ASSERT_EQ(answer.size(), 1u) << answer;
             EXPECT_EQ(answer[0].at("imported"), true) << answer;
         }},
        // Never "no position": the map would show an empty world.
        {"cfg/geo-cache.json",
         R"({"points":[{"lat":1.5,"lon":2.5,"m":"","p":"a.jpg"}],"root":"/b","scanned":1,"scannedAt":"t"})",
         "geo_cached", json::object(),
         "Impossible de lire les lieux enregistrés : ", "Could not read the saved locations: ",
         [](const json& answer) {
             EXPECT_EQ(answer.at("points").size(), 1u) << answer;
             EXPECT_EQ(answer.at("scanned"), 1) << answer;
         }},
        // Never "no account": the sync view would offer to connect one.
        {"data/accounts.json", R"([{"email":"a@example.com"}])", "sync_info", json::object(),
         "Impossible de lire les comptes : ", "Could not read the accounts: ",
         [](const json& answer) {
             EXPECT_EQ(answer.at("accounts"), json::array({"a@example.com"})) << answer;
             EXPECT_EQ(answer.at("account"), "a@example.com") << answer;
         }},
        // Never a table without the user's marks.
        {"data/coverage-marks.properties", "#Marques\n2023-07=complete\n", "coverage_scan", json::object(),
         "Impossible de lire les marques du calendrier : ", "Could not read the calendar marks: ",
         [](const json& answer) {
             EXPECT_EQ(answer.at("marks"), json({{"2023-07", "complete"}})) << answer;
         }},
    };
    return cases;
}

TEST_P(PassingReads, ACommandThatCannotReadTheFileAnswersAnErrorAndLeavesTheFile) {
    const PassingReadCase& c = passing_read_cases().at(GetParam());
    const fs::path file = root / c.file;
    fs::create_directories(file.parent_path());
    const fs::path zips = root / "zips";
    fs::create_directories(zips);
    spit(zips / "a.zip", "zip");
    const std::string content = c.content.empty() ? zip_registry_key(zips / "a.zip") + "\n" : c.content;
    spit(file, content);
    json args = c.args;
    if (c.command == "import_list_zips")
        args["dir"] = zips.string();
    start_app();

    for (const bool english : {false, true}) {
        UI_ENGLISH = english;
        Answer answer;
        {
            const testing::NoFreeDescriptors full;
            answer = call(c.command, args);
        }
        ASSERT_FALSE(answer.ok) << c.command << ": " << answer.text;
        EXPECT_TRUE(answer.text.starts_with(english ? c.english : c.french)) << answer.text;
        EXPECT_NE(answer.text.find("(os error 24)"), std::string::npos) << answer.text;
        EXPECT_EQ(slurp(file), content);
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(file.filename().string() + ".bad-"))
                << entry.path();
    }

    const Answer again = call(c.command, args);
    ASSERT_TRUE(again.ok) << again.text;
    c.read(json::parse(again.text));
}

INSTANTIATE_TEST_SUITE_P(Table, PassingReads, ::testing::Range<std::size_t>(0, 6),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return case_name(passing_read_cases().at(info.param).file);
                         });

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// A settings file that a passing failure kept from being read at start-up: settings_get answers why,
// never the defaults (every screen would ask again for the backup folder), and no change of this run
// writes over the file, which the next start reads whole.

struct UnreadSettings : testing::AppTest {
    void TearDown() override {
        AppTest::TearDown();
        UI_ENGLISH = false;
    }
};

TEST_F(UnreadSettings, SettingsGetAnswersWhyAndNothingIsSavedOverTheFile) {
    Settings mine;
    mine.downloadDir = (root / "backup").string();
    mine.onboardingDone = true;
    mine.threads = 3;
    const fs::path file = root / "cfg" / "settings.json";
    fs::create_directories(file.parent_path());
    const std::string content = settings_to_json(mine);
    spit(file, content);
    start_app();
    {
        const testing::NoFreeDescriptors full;
        app->store = Store::load();
    }

    for (const bool english : {false, true}) {
        UI_ENGLISH = english;
        const Answer got = call("settings_get");
        ASSERT_FALSE(got.ok) << got.text;
        EXPECT_TRUE(got.text.starts_with(english ? "Could not read the settings: "
                                                 : "Impossible de lire les réglages : "))
            << got.text;
        EXPECT_NE(got.text.find("(os error 24)"), std::string::npos) << got.text;
        // Nor do the commands that need the backup folder ask for one, count an empty backup or offer to
        // connect Google from scratch.
        for (const char* command : {"gallery_load", "coverage_scan", "sync_info"}) {
            const Answer needs = call(command);
            EXPECT_FALSE(needs.ok) << command << ": " << needs.text;
            EXPECT_EQ(needs.text, got.text) << command;
        }

        // What a screen would send after reading the defaults: refused, and the file left whole.
        const Answer saved = call("settings_update", {{"patch", {{"downloadDir", "/elsewhere"}}}});
        EXPECT_FALSE(saved.ok) << saved.text;
        EXPECT_FALSE(call("set_language", {{"lang", english ? "en" : "fr"}}).ok);
        EXPECT_EQ(slurp(file), content);
        // Nothing set aside, no temporary left.
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            if (entry.path().filename().string().starts_with("settings.json")) {
                EXPECT_EQ(entry.path().filename(), "settings.json") << entry.path();
            }
        }
    }

    // The next start reads the user's settings.
    app->store = Store::load();
    const Answer again = call("settings_get");
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.text, mine.serialize());
}

// The same for an I/O error while the previous version's config.properties is there, naming an older
// backup folder and its sources: it does not stand in for the unread file, and no start that writes
// into a backup goes ahead, whatever folder the page or the old file names. Each answers the settings'
// error and nothing is written.
TEST_F(UnreadSettings, EveryStartThatWritesIntoTheBackupRefusesWithTheSettingsError) {
    const fs::path old_backup = root / "old-backup";
    const fs::path old_source = root / "old-takeout";
    fs::create_directories(old_backup / "2024" / "01");
    spit(old_backup / "2024" / "01" / "a.jpg", "not really a photo");
    spit(old_backup / "2024" / "01" / "a.jpg.part", "cut");
    fs::create_directories(old_source);
    spit(old_source / "takeout-1.zip", "not really a zip");
    fs::create_directories(root / "data");
    spit(root / "data" / "config.properties",
         "download.dir=" + old_backup.string() + "\ntakeout.sources=" + old_source.string() +
             "\ntakeout.auto=true\nintegrity.monthly=true\nreminder.days=1\nthread.count=2\n");
    const fs::path index = fingerprint_index_path();
    spit(index, "0123456789abcdef\t2024/01/a.jpg\n");
    const fs::path file = root / "cfg" / "settings.json";
    fs::create_directories(file.parent_path());
    // Every read of it fails with an I/O error.
    fs::create_symlink("/proc/self/mem", file);
    start_app();
    // Not the old file's record: the defaults, which name no folder.
    EXPECT_EQ(app->store->get(), Settings{});

    const json import_request = {{"sources", {old_source.string()}},
                                 {"downloadDir", old_backup.string()},
                                 {"includeEdited", true},
                                 {"dryRun", false},
                                 {"threads", 2}};
    const std::vector<std::pair<std::string, json>> starts = {
        {"sync_start", json::object()},
        {"sync_retry_failed", json::object()},
        {"import_start", {{"kind", "takeout"}, {"request", import_request}}},
        {"import_start", {{"kind", "folder"}, {"request", import_request}}},
        {"reset_index", json::object()},
        {"tool_start", {{"name", "thumbs_missing"}}},
        {"tool_start", {{"name", "index_existing"}}},
        {"tool_start", {{"name", "integrity_apply"}, {"args", {{"fix", json::array()}}}}},
        {"tool_start", {{"name", "duplicates_resolve"}, {"args", {{"groups", json::array()}}}}},
        // Nor do the installers, the update or a calendar mark write anything of their own.
        {"tool_start", {{"name", "ffmpeg_install"}}},
        {"tool_start", {{"name", "map_relief_install"}}},
        {"update_install", json::object()},
        {"coverage_set_mark", {{"month", "2024-01"}, {"mark", "complete"}}},
    };
    for (const bool english : {false, true}) {
        UI_ENGLISH = english;
        const std::string why = app->store->unread_error().value_or("");
        EXPECT_TRUE(
            why.starts_with(english ? "Could not read the settings: " : "Impossible de lire les réglages : "))
            << why;
        EXPECT_NE(why.find("(os error 5)"), std::string::npos) << why;
        for (const auto& [command, args] : starts) {
            const Answer answer = call(command, args);
            EXPECT_FALSE(answer.ok) << command << " " << args.dump();
            EXPECT_EQ(answer.text, why) << command << " " << args.dump();
        }
    }
    EXPECT_FALSE(app->importers->takeout->running.load());
    EXPECT_FALSE(app->importers->folder->running.load());
    EXPECT_FALSE(app->sync->running.load());
    EXPECT_FALSE(app->tools->job->running.load());
    EXPECT_TRUE(fake.events_named("takeout-progress").empty());
    EXPECT_TRUE(fake.events_named("folder-progress").empty());
    EXPECT_TRUE(fake.events_named("sync-progress").empty());
    EXPECT_TRUE(fake.events_named("tool-progress").empty());
    EXPECT_FALSE(app->updater->job->running.load());
    EXPECT_TRUE(fake.events_named("update-progress").empty());
    EXPECT_TRUE(fake.events_named("update-done").empty());
    // The index, the old folder and the data folder as they were.
    EXPECT_EQ(slurp(index), "0123456789abcdef\t2024/01/a.jpg\n");
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(old_backup))
        entries.push_back(fs::relative(entry.path(), old_backup).string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"2024", "2024/01", "2024/01/a.jpg", "2024/01/a.jpg.part"}));
    EXPECT_FALSE(fs::exists(root / "data" / "takeout-history.txt"));
    EXPECT_FALSE(fs::exists(root / "data" / "takeout-imported.txt"));
    EXPECT_FALSE(fs::exists(root / "data" / "tools"));
    EXPECT_FALSE(fs::exists(root / "data" / "maps"));
    EXPECT_FALSE(fs::exists(root / "cfg" / "update"));
    EXPECT_FALSE(fs::exists(coverage_marks_path()));
}

} // namespace
} // namespace velmora

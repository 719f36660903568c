// The files the program keeps for itself, found as something else than a regular file: each reads as
// missing or damaged, at once, and the command or the start that reads it answers.
#include "app/app.h"
#include "media/backup_dir.h"
#include "media/fingerprint.h"
#include "settings/settings.h"
#include "support/app_fixture.h"
#include "support/fifo_guard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <tuple>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::spit;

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
    void name_the_backup_folder() {
        fs::create_directories(backup / "2021" / "07");
        spit(backup / "2021" / "07" / "a.jpg", "photo");
        Settings settings;
        settings.downloadDir = backup.string();
        fs::create_directories(root / "cfg");
        spit(root / "cfg" / "settings.json", settings_to_json(settings));
    }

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
    testing::run_unblocked(
        {file},
        [&] {
            start_app();
            c.use(*this);
        },
        std::chrono::seconds(30));
    // Read, never removed (settings.json is set aside by its first save).
    EXPECT_TRUE(fs::exists(std::string(c.file) == "cfg/settings.json" ? root / "cfg" : file));
}

INSTANTIATE_TEST_SUITE_P(Table, OwnFiles,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 10), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                             std::string name = own_file_cases().at(std::get<0>(info.param)).file;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name + (std::get<1>(info.param) ? "_fifo" : "_folder");
                         });

} // namespace
} // namespace velmora

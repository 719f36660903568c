// The automatic tasks and an empty backup folder: an unplugged drive leaves its mount point an empty
// folder of the system disk, and only the fingerprint index tells it from a first use. What each state
// of the index lets the automatic import at start and the mirror after a backup do, and the user's
// own import, which no state refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "app/after_backup.h"
#include "app/startup_tasks.h"
#include "core/fs.h"
#include "core/lang.h"
#include "support/app_fixture.h"
#include "support/fifo_guard.h"
#include "takeout/zip_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::spit;

// One state of sync-index.txt; `why` is the reason the index cannot be read (empty: it can), and
// `entries` whether it tells that something was backed up.
struct IndexState {
    const char* name;
    std::function<void(const fs::path& index)> arrange;
    bool entries = false;
    std::function<std::string(const fs::path& index)> why;
};

std::string not_regular(const fs::path& index) {
    return index.string() + " is not a regular file";
}

std::vector<IndexState> index_states() {
    return {
        {"missing", [](const fs::path&) {}, false, nullptr},
        {"an empty file", [](const fs::path& index) { spit(index, ""); }, false, nullptr},
        {"white space only", [](const fs::path& index) { spit(index, "\n \r\n"); }, false, nullptr},
        {"with entries", [](const fs::path& index) { spit(index, "h:0123456789abcdef\n"); }, true, nullptr},
        {"a FIFO", [](const fs::path& index) { testing::make_fifo(index); }, false, not_regular},
        {"a folder",
         [](const fs::path& index) {
             fs::create_directories(index);
             spit(index / "h", "h:0123456789abcdef\n");
         },
         false, not_regular},
        {"a link loop", [](const fs::path& index) { fs::create_symlink(index.filename(), index); }, false,
         [](const fs::path&) { return os_error_text(ELOOP); }},
        {"a link to nothing", [](const fs::path& index) { fs::create_symlink("gone.txt", index); }, false,
         [](const fs::path&) { return os_error_text(ENOENT); }},
        // The process's own rights keep it from reading the file; root reads it all the same.
        {"not readable",
         [](const fs::path& index) {
             spit(index, "h:0123456789abcdef\n");
             fs::permissions(index, fs::perms::none);
         },
         ::geteuid() == 0,
         [](const fs::path&) { return ::geteuid() == 0 ? std::string() : os_error_text(EACCES); }},
    };
}

struct EmptyBackupFolder : testing::AppTest {
    void SetUp() override {
        fs::create_directories(root / "cfg");
        fs::create_directories(source);
        testing::write_zip(source / "takeout-1.zip",
                           {{"Takeout/Google Photos/Photos from 2019/IMG_1.jpg", testing::jpeg("one")}});
        start_app();
        UI_ENGLISH = true;
        hooks.now = [] { return std::int64_t{1'779'000'000}; };
        hooks.sleep = [](std::chrono::milliseconds) {};
        hooks.notify = [](const std::string&) {};
    }
    void TearDown() override {
        AppTest::TearDown();
        UI_ENGLISH = false;
    }

    // A fresh backup folder (empty, or holding one photo), a fresh data folder with the index in the
    // given state, an empty mirror folder, and no event yet.
    void arrange(const IndexState& state, bool backup_empty, bool mirror_auto) {
        for (const fs::path& dir : {backup, data_folder, mirror}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        if (!backup_empty) {
            fs::create_directories(backup / "2019/05");
            spit(backup / "2019/05/kept.jpg", "kept");
        }
        state.arrange(index);
        ASSERT_TRUE(app->store->save([&](Settings& s) {
            s.downloadDir = backup.string();
            s.reminderDays = 0;
            s.integrityMonthly = false;
            s.takeoutAuto = true;
            s.sourceDir = source.string();
            s.mirrorAuto = mirror_auto;
            s.mirrorDir = mirror.string();
        }));
        std::lock_guard lock(fake.mutex);
        fake.events.clear();
    }
    std::vector<std::string> watch_lines() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : fake.events_named("watch-log"))
            out.push_back(json::parse(payload).get<std::string>());
        return out;
    }
    // Runs `body`, which must never wait on a FIFO at the index's place.
    void unblocked(const std::function<void()>& body) { testing::run_unblocked({index}, body); }
    bool holds_the_import(const fs::path& folder) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == "IMG_1.jpg")
                return true;
        return false;
    }

    fs::path backup = root / "backup";
    fs::path data_folder = root / "data";
    fs::path index = data_folder / "sync-index.txt";
    fs::path mirror = root / "mirror";
    fs::path source = root / "takeout";
    StartupHooks hooks;
};

TEST_F(EmptyBackupFolder, OnlyAnIndexThatSaysNothingWasBackedUpLetsTheAutomaticTasksUseIt) {
    for (const IndexState& state : index_states()) {
        for (const bool backup_empty : {true, false}) {
            SCOPED_TRACE(std::string(state.name) + (backup_empty ? ", empty backup" : ", backup in use"));
            const std::string why = state.why ? state.why(index) : std::string();
            // A folder that holds something is the drive whatever the index says; an empty one is a
            // first use only when the index is missing or holds nothing.
            const bool refused = backup_empty && (state.entries || !why.empty());
            const std::string reason =
                !refused        ? std::string()
                : state.entries ? "Backup folder empty while the fingerprint index knows its content: " +
                                      backup.string() + " (drive unplugged?)"
                                : "Backup folder empty while the fingerprint index cannot be read (" + why +
                                      "): " + backup.string() + " (drive unplugged?)";

            // The automatic import at start.
            arrange(state, backup_empty, false);
            unblocked([&] { startup_tasks(*app, hooks); });
            if (refused) {
                EXPECT_EQ(watch_lines(), std::vector<std::string>{"Automatic import not started: " + reason});
                EXPECT_TRUE(fake.events_named("takeout-progress").empty());
                EXPECT_FALSE(app->importers->takeout->running.load());
                EXPECT_TRUE(fs::is_empty(backup));
            } else {
                EXPECT_EQ(watch_lines(), std::vector<std::string>{"Automatic import: 1 new Takeout zip"});
                ASSERT_TRUE(fake.wait_for_event("takeout-done"));
                EXPECT_TRUE(holds_the_import(backup));
            }

            // The mirror after a backup.
            arrange(state, backup_empty, true);
            unblocked([&] { after_backup(*app); });
            if (refused) {
                EXPECT_EQ(watch_lines(), std::vector<std::string>{"Automatic mirror not started: " + reason});
                EXPECT_TRUE(fake.events_named("tool-progress").empty());
                EXPECT_FALSE(app->tools->job->running.load());
            } else {
                EXPECT_EQ(watch_lines(),
                          std::vector<std::string>{"Automatic mirror after the backup → " + mirror.string()});
                ASSERT_TRUE(fake.wait_for_event("tool-done"));
                EXPECT_EQ(fs::exists(mirror / "2019/05/kept.jpg"), !backup_empty);
            }
            EXPECT_TRUE(fs::is_empty(backup) == backup_empty);
        }
    }
}

// The user's own import asks nothing of the index: it fills an empty backup folder whatever stands
// at the index's place.
TEST_F(EmptyBackupFolder, AnImportTheUserStartsRunsWhateverTheIndex) {
    for (const IndexState& state : index_states()) {
        SCOPED_TRACE(state.name);
        arrange(state, true, false);
        const json request = {{"sources", {source.string()}},
                              {"downloadDir", backup.string()},
                              {"includeEdited", true},
                              {"dryRun", false},
                              {"threads", 1},
                              {"folderMode", false}};
        unblocked([&] {
            const Answer started = call("import_start", {{"kind", "takeout"}, {"request", request}});
            ASSERT_TRUE(started.ok) << started.text;
            ASSERT_TRUE(fake.wait_for_event("takeout-done"));
        });
        EXPECT_TRUE(holds_the_import(backup));
    }
}

} // namespace
} // namespace velmora

#include "app/after_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "app/app.h"
#include "core/lang.h"
#include "core/time.h"
#include "core/volume.h"
#include "support/app_fixture.h"
#include "tools/mirror.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct AfterBackup : testing::AppTest {
    void SetUp() override {
        fs::create_directories(root / "cfg");
        fs::create_directories(root / "backup");
        start_app();
        UI_ENGLISH = true; // after make_app, which sets the flag from the settings
    }
    void TearDown() override {
        AppTest::TearDown();
        UI_ENGLISH = false;
    }
    void configure(bool mirror_auto, const std::string& mirror_dir) {
        ASSERT_TRUE(app->store->save([&](Settings& s) {
            s.downloadDir = (root / "backup").string();
            s.mirrorAuto = mirror_auto;
            s.mirrorDir = mirror_dir;
        }));
    }
};

TEST_F(AfterBackup, StampsLastBackupAtInMemoryAndOnDisk) {
    configure(false, "");
    const std::int64_t before = now_unix();
    after_backup(*app);
    const std::string stamp = app->store->get().lastBackupAt;
    const auto parsed = parse_rfc3339(stamp);
    ASSERT_TRUE(parsed) << stamp;
    EXPECT_EQ(stamp.back(), 'Z');
    EXPECT_GE(parsed->seconds, before);
    EXPECT_LE(parsed->seconds, now_unix());
    EXPECT_NE(testing::slurp(root / "cfg" / "settings.json").find(stamp), std::string::npos);
    EXPECT_TRUE(fake.events.empty());
}

TEST_F(AfterBackup, NoMirrorWithoutAnExistingMirrorFolder) {
    struct Case {
        bool mirror_auto;
        std::string mirror_dir;
    };
    const std::vector<Case> cases = {
        {true, ""},                                  // automatic mirror without a folder
        {false, (root / "backup").string()},         // folder set, automation off
        {true, (root / "unplugged" / "m").string()}, // the mirror drive is not there
    };
    for (const Case& c : cases) {
        configure(c.mirror_auto, c.mirror_dir);
        after_backup(*app);
        EXPECT_FALSE(app->store->get().lastBackupAt.empty());
        EXPECT_TRUE(fake.events.empty()) << c.mirror_dir;
        EXPECT_FALSE(fs::exists(root / "unplugged"));
    }
}

TEST_F(AfterBackup, StartsTheMirrorAfterAWatchLogLine) {
    fs::create_directories(root / "mirror");
    configure(true, (root / "mirror").string());
    after_backup(*app);
    ASSERT_TRUE(fake.wait_for_event("tool-done"));
    const auto lines = fake.events_named("watch-log");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].second,
              json_string("Automatic mirror after the backup → " + (root / "mirror").string()));
    EXPECT_EQ(fake.events.front().first, "watch-log");
}

// The mirror folder as the mount point of an unplugged drive: an empty folder on another file system
// than the last completed copy's. The automatic copy does not start until the folder is chosen again.
TEST_F(AfterBackup, NoMirrorOntoTheMountPointOfAnUnpluggedDrive) {
    const fs::path mirror = root / "mirror";
    fs::create_directories(mirror);
    configure(true, mirror.string());
    const auto here = volume_identity(mirror);
    ASSERT_TRUE(here);
    ASSERT_TRUE(record_mirror_drive(mirror.string(), VolumeIdentity{here->device + 1, here->id}));
    after_backup(*app);
    EXPECT_FALSE(app->store->get().lastBackupAt.empty());
    EXPECT_TRUE(fake.events.empty());
    EXPECT_TRUE(fs::is_empty(mirror));

    // Chosen again in the second-drive view: the drive that holds it now is the mirror.
    ASSERT_TRUE(call("settings_update", {{"patch", {{"mirrorDir", mirror.string()}}}}).ok);
    EXPECT_EQ(recorded_mirror_drive(mirror.string()), std::nullopt);
    after_backup(*app);
    ASSERT_TRUE(fake.wait_for_event("tool-done"));
    EXPECT_EQ(fake.events_named("watch-log").size(), 1U);
    EXPECT_EQ(recorded_mirror_drive(mirror.string()), *here);
}

// A drive record that is there but cannot be read (damaged, a folder, a FIFO) or was taken for another
// folder tells nothing of the drive: the automatic copy leaves an empty mirror folder alone, as the
// copy and the status do, until the folder is chosen again.
TEST_F(AfterBackup, NoMirrorOntoAnEmptyFolderWhileTheDriveRecordCannotBeRead) {
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
        {"damaged", [](const fs::path& file) { testing::spit(file, "{\"device\": "); }},
        {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"for another folder",
         [&](const fs::path&) {
             ASSERT_TRUE(record_mirror_drive((root / "elsewhere").string(), VolumeIdentity{1, 2}));
         }},
    };
    std::size_t done = 0;
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        const fs::path mirror = root / ("mirror-" + std::to_string(done));
        fs::create_directories(mirror);
        configure(true, mirror.string());
        fs::remove(root / "cfg" / "mirror-drive.json"); // the record of the case before
        arrange(root / "cfg" / "mirror-drive.json");
        after_backup(*app);
        EXPECT_EQ(fake.events_named("watch-log").size(), done);
        EXPECT_TRUE(fs::is_empty(mirror));

        ASSERT_TRUE(call("settings_update", {{"patch", {{"mirrorDir", mirror.string()}}}}).ok);
        after_backup(*app);
        ++done;
        std::unique_lock lock(fake.mutex);
        ASSERT_TRUE(fake.changed.wait_for(lock, testing::kHangLimit, [&] {
            return std::count_if(fake.events.begin(), fake.events.end(), [](const auto& e) {
                       return e.first == "tool-done";
                   }) == static_cast<std::ptrdiff_t>(done);
        }));
        lock.unlock();
        EXPECT_EQ(fake.events_named("watch-log").size(), done);
        EXPECT_TRUE(recorded_mirror_drive(mirror.string()));
    }
}

// A change of other settings keeps the record of the mirror's drive.
TEST_F(AfterBackup, OtherSettingsKeepTheMirrorDriveRecord) {
    const fs::path mirror = root / "mirror";
    fs::create_directories(mirror);
    configure(true, mirror.string());
    const VolumeIdentity recorded{7, 9};
    ASSERT_TRUE(record_mirror_drive(mirror.string(), recorded));
    ASSERT_TRUE(call("settings_update", {{"patch", {{"mirrorAuto", false}}}}).ok);
    EXPECT_EQ(recorded_mirror_drive(mirror.string()), recorded);
    ASSERT_FALSE(call("settings_update", {{"patch", {{"mirrorDir", std::string("a\0b", 3)}}}}).ok);
    EXPECT_EQ(recorded_mirror_drive(mirror.string()), recorded);
}

TEST_F(AfterBackup, NoMirrorOfAnEmptyBackupFolderWhoseContentTheIndexKnows) {
    fs::create_directories(root / "mirror");
    fs::create_directories(root / "data");
    testing::spit(root / "data" / "sync-index.txt", "h:00ff\n");
    configure(true, (root / "mirror").string());
    after_backup(*app);
    EXPECT_FALSE(app->store->get().lastBackupAt.empty());
    const auto lines = fake.events_named("watch-log");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].second, json_string("Automatic mirror not started: Backup folder empty while the "
                                           "fingerprint index knows its content: " +
                                           (root / "backup").string() + " (drive unplugged?)"));
    EXPECT_TRUE(fake.events_named("tool-progress").empty());
    EXPECT_TRUE(fs::is_empty(root / "mirror"));
}

TEST_F(AfterBackup, AFailedSaveKeepsTheStampInMemory) {
    configure(false, "");
    // A file in the configuration folder's place makes the save fail whatever the process's rights.
    fs::remove_all(root / "cfg");
    testing::spit(root / "cfg", "");
    after_backup(*app);
    EXPECT_FALSE(app->store->get().lastBackupAt.empty());
    EXPECT_TRUE(fs::is_regular_file(root / "cfg"));
}

TEST_F(AfterBackup, WatchLogAndNotificationGoThroughTheShell) {
    emit_watch_log(*app, "Reminder: \"quoted\" \u2028 line");
    show_notification(*app, "No backup recorded yet.");
    ASSERT_EQ(fake.events.size(), 1U);
    EXPECT_EQ(fake.events[0].first, "watch-log");
    EXPECT_EQ(parse_strict(fake.events[0].second).value(), json("Reminder: \"quoted\" \u2028 line"));
    EXPECT_EQ(fake.notifications, std::vector<std::string>{"No backup recorded yet."});
}

} // namespace
} // namespace velmora

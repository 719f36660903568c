// The sync's run commands through the command table of a whole App.
#include <gtest/gtest.h>

#include "core/lang.h"
#include "support/app_fixture.h"

#include <thread>

namespace velmora::testing {
namespace {

// Runs a whole App with English texts. TearDown puts French back after the base teardown, matching
// the state every test starts from.
struct SyncCommandsTest : AppTest {
    void SetUp() override {
        start_app();
        UI_ENGLISH = true;
    }
    void TearDown() override {
        AppTest::TearDown();
        UI_ENGLISH = false;
    }
};

// The idle status lists its keys in a fixed order, with zeros, false and empty texts.
TEST_F(SyncCommandsTest, StatusHasItsKeysInOrder) {
    const Answer answer = call("sync_status");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.text,
              R"({"running":false,"paused":false,"status":"","pickerUri":"","total":0,"downloaded":0,)"
              R"("skipped":0,"failed":0,"bytes":0,"thumbnailsMissing":0,"failedItems":0,"waiting":false})");
}

// A set running flag refuses reset_index. With no index on disk, the command succeeds with a
// quoted message and creates no file.
TEST_F(SyncCommandsTest, ResetIndexIsRefusedWhileBusyAndSaysWhenThereIsNothing) {
    app->sync->running = true;
    Answer answer = call("reset_index");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "A sync is running.");
    app->sync->running = false;
    answer = call("reset_index");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, "\"Index already empty\"");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "data" / "sync-index.txt"));
}

// A folder import in progress refuses the start before the sync's counters or running flag are
// touched.
TEST_F(SyncCommandsTest, StartIsRefusedDuringAFolderImportAndChangesNothing) {
    app->importers->folder->running = true;
    app->sync->total = 7;
    const Answer answer = call("sync_start");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "A folder import is running.");
    EXPECT_EQ(app->sync->total.load(), 7u);
    EXPECT_FALSE(app->sync->running.load());
    app->importers->folder->running = false;
}

// The start answers null at once. The missing backup folder is reported later through events, as
// an error status.
TEST_F(SyncCommandsTest, StartWithoutABackupFolderEndsWithTheErrorThenTheDoneEvent) {
    const Answer answer = call("sync_start");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    ASSERT_TRUE(fake.wait_for_event("sync-done"));
    // Nothing of the run follows its done event: the event just before it is the last progress, which
    // says the run ended with its error.
    std::vector<std::pair<std::string, std::string>> events;
    {
        // The event list is copied under the fake's mutex, so the check reads a consistent
        // snapshot.
        std::lock_guard lock(fake.mutex);
        events = fake.events;
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().first, "sync-done");
    EXPECT_EQ(fake.events_named("sync-done").size(), 1u);
    // The event before the single sync-done must be the last progress, which already carries the
    // error and running false.
    const auto& last = events[events.size() - 2];
    EXPECT_EQ(last.first, "sync-progress");
    EXPECT_NE(last.second.find("\"running\":false"), std::string::npos) << last.second;
    EXPECT_NE(last.second.find("\"status\":\"Error: First choose a backup folder.\""), std::string::npos)
        << last.second;
    EXPECT_FALSE(app->sync->running.load());
}

// With no run, pause and stop answer null and set neither flag.
TEST_F(SyncCommandsTest, PauseAndStopWhileNothingRunsAnswerNull) {
    EXPECT_EQ(call("sync_pause", {{"paused", true}}).text, "null");
    EXPECT_EQ(call("sync_stop").text, "null");
    EXPECT_FALSE(app->sync->paused.load());
    EXPECT_FALSE(app->sync->stop.load());
}

} // namespace
} // namespace velmora::testing

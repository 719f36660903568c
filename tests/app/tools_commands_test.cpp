// The tool commands through the command table, with a recording emitter.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands_tools.h"
#include "core/lang.h"
#include "support/event_recorder.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh App whose store downloads into a temporary backup folder, a fresh Tools,
// and an emitter feeding the shared recorder, with the tool commands added to its own table. The
// temporary folders and the VELMORA_DATA_DIR setting are declared before app and table, so they
// exist while those are built and are torn down only after them.
struct ToolsCommands : ::testing::Test {
    void SetUp() override {
        // The error messages compared below are the English texts.
        UI_ENGLISH = true;
        Settings settings;
        settings.downloadDir = backup.path().string();
        app.store = std::make_shared<Store>(settings);
        app.tools = std::make_shared<Tools>();
        app.shell.emit = testing::EventRecorder::emitter(events);
        add_tools_commands(table);
    }

    // Runs the named command from the table against the fixture's app, with an empty JSON object
    // when no args are given.
    Result<std::string> call(const std::string& name, const json& args = json::object()) {
        return table.at(name).run(app, args);
    }

    // Blocks in the recorder until a tool-done event arrives and returns its raw JSON payload.
    std::string wait_done() { return events->wait_for("tool-done").raw; }

    std::shared_ptr<testing::EventRecorder> events = std::make_shared<testing::EventRecorder>();
    testing::TempDir backup;
    testing::TempDir data;
    testing::ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    App app;
    CommandTable table;
};

TEST_F(ToolsCommands, AllFourRunAtOnce) {
    for (const char* name : {"tool_start", "tool_status", "tool_pause", "tool_stop"})
        EXPECT_EQ(table.at(name).runs, Runs::at_once) << name;
}

// While no job runs, pause still sets the job's paused flag, stop clears it and sets stop, and a
// second pause is accepted too. The start then resets them: the status shows paused false, and the
// mirror run ends with an error because no mirror folder was set.
TEST_F(ToolsCommands, PauseAndStopWhileIdleAreClearedByTheNextStart) {
    EXPECT_EQ(*call("tool_status"),
              R"({"name":"","running":false,"paused":false,"done":0,"total":0,"status":""})");
    EXPECT_EQ(*call("tool_pause", {{"paused", true}}), "null");
    EXPECT_TRUE(app.tools->job->paused.load());
    EXPECT_EQ(*call("tool_stop"), "null");
    EXPECT_FALSE(app.tools->job->paused.load());
    EXPECT_TRUE(app.tools->job->stop.load());
    EXPECT_EQ(*call("tool_pause", {{"paused", true}}), "null");

    EXPECT_EQ(*call("tool_start", {{"name", "mirror"}, {"args", nullptr}}), "null");
    const json status = json::parse(*call("tool_status"));
    EXPECT_EQ(status["name"], "mirror");
    EXPECT_EQ(status["paused"], false);
    EXPECT_EQ(wait_done(), R"({"error":"Choose the mirror folder first.","name":"mirror"})");
}

// A name of megabytes that no tool has: refused with its start only, and tool_status stays idle.
TEST_F(ToolsCommands, AnUnknownToolIsRefusedAndNeverShown) {
    // 10 << 20 is 10,485,760 bytes; the error repeats only the first kShownCommandNameBytes of it,
    // followed by an ellipsis.
    auto refused = call("tool_start", {{"name", std::string(10 << 20, 'x')}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "unknown tool: " + std::string(kShownCommandNameBytes, 'x') + "…");
    EXPECT_EQ(*call("tool_status"),
              R"({"name":"","running":false,"paused":false,"done":0,"total":0,"status":""})");
    // A refused start emits no event at all.
    EXPECT_TRUE(events->copy().empty());
}

TEST_F(ToolsCommands, BadArgumentsAreRefusedBeforeAnythingRuns) {
    auto no_name = call("tool_start", json::object());
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().message,
              "invalid args `name` for command `tool_start`: command tool_start missing required key name");
    // A string where a boolean is expected is refused, and the flags stay as they were.
    EXPECT_FALSE(call("tool_pause", {{"paused", "yes"}}));
    EXPECT_FALSE(app.tools->job->paused.load());
    EXPECT_FALSE(app.tools->job->running.load());
}

TEST_F(ToolsCommands, TheStartWaitsForTheStartLock) {
    // Holding app.start_mutex here makes start_tool wait: after 200 ms the call has still not
    // returned and no job is running.
    std::unique_lock held(app.start_mutex);
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        EXPECT_TRUE(start_tool(app, "mirror", nullptr));
        answered = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(answered.load());
    EXPECT_FALSE(app.tools->job->running.load());
    held.unlock();
    caller.join();
    EXPECT_TRUE(answered.load());
    // Lets the mirror job end before the fixture is torn down.
    wait_done();
}

// The mirror through the commands: the status as a task, then a copy whose tool-done carries its counts.
TEST_F(ToolsCommands, MirrorStatusIsATaskAndTheCopyReportsItsCounts) {
    EXPECT_EQ(table.at("mirror_status").runs, Runs::task);
    testing::TempDir mirror;
    // VELMORA_CONFIG_DIR points at the test's data folder for the rest of this test.
    testing::ScopedEnv config_env{"VELMORA_CONFIG_DIR", data.path().string()};
    // One 3-byte file in the backup folder and an empty mirror: the status counts it as missing;
    // after the copy, tool-done shows 3 bytes and 1 copied, and the status sees it up to date with
    // nothing left to copy.
    testing::spit(backup.path() / "a.jpg", "abc");
    app.store->save([&](Settings& s) { s.mirrorDir = mirror.path().string(); });
    const json before = json::parse(*call("mirror_status"));
    EXPECT_EQ(before["connected"], true);
    EXPECT_EQ(before["missing"], 1);
    EXPECT_TRUE(before["free"].is_number_unsigned());
    EXPECT_TRUE(before["capacity"].is_number_unsigned());

    EXPECT_EQ(*call("tool_start", {{"name", "mirror"}, {"args", nullptr}}), "null");
    EXPECT_EQ(wait_done(), R"({"name":"mirror","result":{"bytes":3,"copied":1,"failed":0,"skipped":0}})");
    const json after = json::parse(*call("mirror_status"));
    EXPECT_EQ(after["upToDate"], 1);
    EXPECT_EQ(after["todoBytes"], 0);
}

} // namespace
} // namespace velmora

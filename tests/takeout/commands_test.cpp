/*
 * Drives the import commands through the command table as the page calls them. The fixture App
 * holds only a command table, a settings Store, the importers and a shell emit that records each
 * event under the mutex and wakes the condition variable. Tests call a command's runner directly
 * and set job flags by hand to act out a running import. For a real folder import they wait on the
 * condition variable for the done event and the closing progress events.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands_import.h"
#include "core/lang.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Members are built in declaration order, so both environment variables are set before App is
// constructed. They are destroyed in reverse order, so App goes first while the variables still
// hold.
struct ImportCommands : ::testing::Test {
    TempDir dir;
    ScopedEnv data{"VELMORA_DATA_DIR", (dir / "data").string()};
    ScopedEnv config{"VELMORA_CONFIG_DIR", (dir / "config").string()};
    App app;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> events;

    void SetUp() override {
        UI_ENGLISH = true;
        app.commands = build_command_table();
        app.store = std::make_shared<Store>(Settings{});
        app.importers = std::make_shared<Importers>();
        // Job and progress threads call emit, so every push to events happens under the mutex, and
        // each push wakes any waiter so it can re-check its predicate.
        app.shell.emit = [this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, payload);
            cv.notify_all();
        };
    }
    // UI_ENGLISH is a global, so it is put back here and the next test does not inherit English.
    void TearDown() override { UI_ENGLISH = false; }

    // Runs the named command exactly as the table holds it; an unknown name makes at() throw
    // rather than return an error Result.
    Result<std::string> call(const std::string& name, const json& args) {
        return app.commands.at(name).run(app, args);
    }
};

// The kind is matched case-sensitively: "takeout" gets a status, while "Takeout" and "sync" get
// "unknown import type".
TEST_F(ImportCommands, StatusKindsAndBusyRefusals) {
    EXPECT_EQ(
        call("import_status", {{"kind", "takeout"}}),
        R"({"running":false,"paused":false,"dryRun":false,"status":"","total":0,"processed":0,"copied":0,"skipped":0,"failed":0,"bytes":0})");
    const json request = {
        {"sources", {"x"}}, {"downloadDir", "d"}, {"includeEdited", true}, {"dryRun", true}, {"threads", 2}};
    auto refused = call("import_start", {{"kind", "Takeout"}, {"request", request}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "unknown import type: Takeout");
    EXPECT_EQ(call("import_status", {{"kind", "sync"}}).error().message, "unknown import type: sync");

    json missing = request;
    missing.erase("threads");
    refused = call("import_start", {{"kind", "takeout"}, {"request", missing}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("missing field `threads`"), std::string::npos);

    // While the Takeout job is marked running, both the folder kind and the unknown kind "nope"
    // get the busy text, so the busy check comes before the kind is validated. The folder job's
    // status stays empty.
    app.importers->takeout->running = true;
    refused = call("import_start", {{"kind", "folder"}, {"request", request}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "A Takeout import is running.");
    refused = call("import_start", {{"kind", "nope"}, {"request", request}});
    EXPECT_EQ(refused.error().message, "A Takeout import is running.");
    EXPECT_EQ(app.importers->folder->snapshot().status, "");
    app.importers->takeout->running = false;
}

// Pausing an idle job changes nothing and logs nothing. With the job running, two pauses in a row
// leave a single log line, so a repeated pause adds no second line. Stop clears paused and sets
// stop.
TEST_F(ImportCommands, PauseAndStop) {
    auto job = app.importers->takeout;
    ASSERT_TRUE(call("import_pause", {{"kind", "takeout"}, {"paused", true}}));
    EXPECT_FALSE(job->paused.load());
    EXPECT_TRUE(job->take_log().empty());

    job->running = true;
    ASSERT_TRUE(call("import_pause", {{"kind", "takeout"}, {"paused", true}}));
    ASSERT_TRUE(call("import_pause", {{"kind", "takeout"}, {"paused", true}}));
    auto lines = job->take_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" Import paused"));
    ASSERT_TRUE(call("import_stop", {{"kind", "takeout"}}));
    EXPECT_FALSE(job->paused.load());
    EXPECT_TRUE(job->stop.load());
    lines = job->take_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" Stopping the import..."));
    job->running = false;
}

// A dry run with threads 0 over one source folder holding one empty subfolder; the log must report
// one source and one folder.
TEST_F(ImportCommands, FolderKindRunsAsAFolderImport) {
    fs::create_directories(dir / "src" / "sub");
    const json request = {{"sources", {(dir / "src").string()}},
                          {"downloadDir", (dir / "backup").string()},
                          {"includeEdited", true},
                          {"dryRun", true},
                          {"threads", 0},
                          {"folderMode", false}};
    ASSERT_TRUE(call("import_start", {{"kind", "folder"}, {"request", request}}));
    std::unique_lock lock(mutex);
    // The predicate runs with the lock held, so events is read safely while the emit callback may
    // be appending.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e.first == "folder-done"; });
    }));
    std::string log;
    for (const auto& [event, payload] : events)
        if (event == "folder-progress")
            log += payload;
    EXPECT_NE(log.find("Analysis folder : 1 source(s)"), std::string::npos);
    EXPECT_NE(log.find("Folders: 1"), std::string::npos);
    // The job thread and the progress thread each send a last event once the job has ended; the
    // fixture that receives them must outlive both.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
        // Exactly two final progress events, each starting with running false, are expected: one
        // from the job thread and one from the progress thread.
        return std::count_if(events.begin(), events.end(), [](const auto& e) {
                   return e.first == "folder-progress" && e.second.starts_with(R"([{"running":false)");
               }) == 2;
    }));
}

} // namespace
} // namespace velmora

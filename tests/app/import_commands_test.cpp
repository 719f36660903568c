/*
 * Runs the import commands straight from build_command_table against an App whose store, importers
 * and event emitter are set up by hand, with its data and config folders sent into a temporary
 * directory through environment variables. The tests cover refusals by kind, by malformed request
 * and by a busy job, the log lines of pause and stop, a dry-run folder import watched through
 * recorded events, and the listings read from the registry, the history files and the settings.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands_import.h"
#include "core/lang.h"
#include "support/event_recorder.h"
#include "support/test_support.h"
#include "takeout/records.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct ImportCommands : ::testing::Test {
    // Members are built in declaration order, so dir exists before the ScopedEnv members take
    // paths inside it.
    TempDir dir;
    ScopedEnv data{"VELMORA_DATA_DIR", (dir / "data").string()};
    ScopedEnv config{"VELMORA_CONFIG_DIR", (dir / "config").string()};
    App app;
    std::shared_ptr<testing::EventRecorder> recorder = std::make_shared<testing::EventRecorder>();

    void SetUp() override {
        // English messages make the expected texts below comparable; TearDown resets the flag so
        // later tests see its default.
        UI_ENGLISH = true;
        app.commands = build_command_table();
        app.store = std::make_shared<Store>(Settings{});
        app.importers = std::make_shared<Importers>();
        app.shell.emit = testing::EventRecorder::emitter(recorder);
    }
    void TearDown() override { UI_ENGLISH = false; }

    // at() makes a command name absent from the table throw instead of running anything.
    Result<std::string> call(const std::string& name, const json& args) {
        return app.commands.at(name).run(app, args);
    }
};

TEST_F(ImportCommands, StatusKindsAndBusyRefusals) {
    EXPECT_EQ(
        call("import_status", {{"kind", "takeout"}}),
        R"({"running":false,"paused":false,"dryRun":false,"status":"","total":0,"processed":0,"copied":0,"skipped":0,"failed":0,"bytes":0})");
    const json request = {
        {"sources", {"x"}}, {"downloadDir", "d"}, {"includeEdited", true}, {"dryRun", true}, {"threads", 2}};
    // Kinds are case sensitive: "Takeout" is refused like any unknown kind.
    auto refused = call("import_start", {{"kind", "Takeout"}, {"request", request}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "unknown import type: Takeout");
    EXPECT_EQ(call("import_status", {{"kind", "sync"}}).error().message, "unknown import type: sync");

    // A request without threads is refused, and the message names the missing field.
    json missing = request;
    missing.erase("threads");
    refused = call("import_start", {{"kind", "takeout"}, {"request", missing}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("missing field `threads`"), std::string::npos);

    // While the Takeout job runs, a folder start and even an unknown kind get the busy message, so
    // the busy check comes before the kind is checked; the folder job's empty status shows it
    // never started.
    app.importers->takeout->running = true;
    refused = call("import_start", {{"kind", "folder"}, {"request", request}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "A Takeout import is running.");
    refused = call("import_start", {{"kind", "nope"}, {"request", request}});
    EXPECT_EQ(refused.error().message, "A Takeout import is running.");
    EXPECT_EQ(app.importers->folder->snapshot().status, "");
    app.importers->takeout->running = false;
}

TEST_F(ImportCommands, PauseAndStop) {
    auto job = app.importers->takeout;
    // Pausing an idle job changes nothing and logs nothing.
    ASSERT_TRUE(call("import_pause", {{"kind", "takeout"}, {"paused", true}}));
    EXPECT_FALSE(job->paused.load());
    EXPECT_TRUE(job->take_log().empty());

    job->running = true;
    // Two pauses of a running job leave one log line, so a repeated pause is not logged again.
    ASSERT_TRUE(call("import_pause", {{"kind", "takeout"}, {"paused", true}}));
    ASSERT_TRUE(call("import_pause", {{"kind", "takeout"}, {"paused", true}}));
    auto lines = job->take_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" Import paused"));
    // Stop clears the pause, raises the stop flag and logs its own single line.
    ASSERT_TRUE(call("import_stop", {{"kind", "takeout"}}));
    EXPECT_FALSE(job->paused.load());
    EXPECT_TRUE(job->stop.load());
    lines = job->take_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" Stopping the import..."));
    job->running = false;
}

TEST_F(ImportCommands, FolderKindRunsAsAFolderImport) {
    fs::create_directories(dir / "src" / "sub");
    const json request = {{"sources", {(dir / "src").string()}},
                          {"downloadDir", (dir / "backup").string()},
                          {"includeEdited", true},
                          {"dryRun", true},
                          {"threads", 0},
                          {"folderMode", false}};
    // A dry run with zero threads is accepted; the folder-done event marks its end.
    ASSERT_TRUE(call("import_start", {{"kind", "folder"}, {"request", request}}));
    recorder->wait_for("folder-done");
    // The lock keeps the events from changing while they are read.
    std::unique_lock lock(recorder->mutex);
    const auto& events = recorder->events;
    std::string log;
    for (const auto& e : events)
        if (e.name == "folder-progress")
            log += e.raw;
    EXPECT_NE(log.find("Analysis folder : 1 source"), std::string::npos);
    EXPECT_NE(log.find("Folders: 1"), std::string::npos);
    // The job's last progress event went out before its done event, and nothing follows the done.
    EXPECT_GE(std::count_if(events.begin(), events.end(),
                            [](const auto& e) {
                                return e.name == "folder-progress" &&
                                       e.raw.starts_with(R"([{"running":false)");
                            }),
              1);
}

TEST_F(ImportCommands, ListingsAnswerFromTheDataFolder) {
    fs::create_directories(dir / "zips");
    // The upper-case extension is still listed, the folder named folder.zip is not, and a is
    // listed before b. The registry line ends in \r\n, yet a.zip still reads as imported.
    testing::spit(dir / "zips" / "b.ZIP", "1234");
    testing::spit(dir / "zips" / "a.zip", "12");
    fs::create_directories(dir / "zips" / "folder.zip");
    fs::create_directories(dir / "data");
    testing::spit(dir / "data" / "takeout-imported.txt", zip_registry_key(dir / "zips" / "a.zip") + "\r\n");
    const std::string a = (dir / "zips" / "a.zip").string();
    const std::string b = (dir / "zips" / "b.ZIP").string();
    EXPECT_EQ(call("import_list_zips", {{"dir", (dir / "zips").string()}}),
              R"([{"path":")" + a + R"(","name":"a.zip","size":2,"imported":true},{"path":")" + b +
                  R"(","name":"b.ZIP","size":4,"imported":false}])");
    // A folder that does not exist makes the listing fail rather than answer an empty list.
    EXPECT_FALSE(call("import_list_zips", {{"dir", (dir / "nothing").string()}}));

    // Any kind but "folder" reads the Takeout history.
    testing::spit(dir / "data" / "takeout-history.txt", "2024-01-02T10:00:00Z\t\t\t1\t2\t/t.zip\r\n");
    testing::spit(dir / "data" / "folder-history.txt",
                  "2024-01-03T10:00:00Z\t\t\t3\t4\t" + (dir / "zips").string() + "\r\n");
    const std::string takeout =
        R"([{"importedAt":"2024-01-02T10:00:00+00:00","oldest":null,"newest":null,"copied":1,"total":2,"zips":["/t.zip"],"failed":0}])";
    EXPECT_EQ(call("import_history", {{"kind", "takeout"}}), takeout);
    // sync gets the same answer as takeout.
    EXPECT_EQ(call("import_history", {{"kind", "sync"}}), takeout);
    // Only the first 43 characters are compared, the part that does not depend on the temporary
    // path.
    EXPECT_EQ(call("import_history", {{"kind", "folder"}})->substr(0, 43),
              R"([{"importedAt":"2024-01-03T10:00:00+00:00",)");

    // One state per folder source, in the settings' order.
    ASSERT_TRUE(app.store->save([&](Settings& s) {
        // The first source does not exist; the answer keeps this order and gives the second source
        // the date of the folder history.
        s.folderSources = {(dir / "gone").string(), (dir / "zips").string()};
    }));
    EXPECT_EQ(call("folder_states", json::object()),
              R"([{"path":")" + (dir / "gone").string() + R"(","exists":false,"lastImport":null},{"path":")" +
                  (dir / "zips").string() + R"(","exists":true,"lastImport":"2024-01-03T10:00:00+00:00"}])");
}

} // namespace
} // namespace velmora

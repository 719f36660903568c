/*
 * Exercises the coverage and clipboard commands through the command table of an app started by the
 * AppTest fixture. run_task looks a command up by name, checks that it is registered to run as a
 * task, and runs it with an empty JSON object. The fixture's call passes arguments instead and
 * gives back an Answer holding ok and the text. The scan test takes the stored backup folder
 * through three states: none saved, saved but absent, and present with one file plus one mark.
 */
#include "support/app_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::spit;

struct CoverageCommands : testing::AppTest {
    void SetUp() override { start_app(); }

    Result<std::string> run_task(const std::string& name) {
        const Command& command = app->commands.at(name);
        EXPECT_EQ(command.runs, Runs::task);
        return command.run(*app, json::object());
    }
};

TEST_F(CoverageCommands, ScanReadsTheStoredBackupFolder) {
    EXPECT_EQ(run_task("coverage_scan").value(),
              R"({"months":{},"unknownCount":0,"unknownBytes":0,"marks":{},"folderMissing":false})");

    fs::path backup = root.path() / "backup";
    ASSERT_TRUE(app->store->save([&](Settings& s) { s.downloadDir = backup.string(); }));
    // Once a folder is saved but does not exist, the scan reports folderMissing, and scanning it
    // does not create it.
    EXPECT_EQ(run_task("coverage_scan").value(),
              R"({"months":{},"unknownCount":0,"unknownBytes":0,"marks":{},"folderMissing":true})");
    EXPECT_FALSE(fs::exists(backup));

    fs::create_directories(backup / "2024/02");
    spit(backup / "2024/02/a.jpg", "abc");
    // The mark for 2024-01 is kept although that month has no files, so the scan lists it under
    // marks while months holds only 2024-02: one photo of 3 bytes, from "abc".
    Answer marked = call("coverage_set_mark", {{"month", "2024-01"}, {"mark", "nothing"}});
    ASSERT_TRUE(marked.ok) << marked.text;
    EXPECT_EQ(marked.text, R"({"2024-01":"nothing"})");
    EXPECT_EQ(run_task("coverage_scan").value(),
              R"({"months":{"2024-02":{"photos":1,"videos":0,"bytes":3}},"unknownCount":0,"unknownBytes":0,)"
              R"("marks":{"2024-01":"nothing"},"folderMissing":false})");
}

TEST_F(CoverageCommands, SetMarkRefusesBadArguments) {
    Answer missing = call("coverage_set_mark", {{"month", "2024-01"}});
    EXPECT_FALSE(missing.ok);
    // The missing-key text comes from argument checking, so only a part of it is looked for.
    EXPECT_NE(missing.text.find("missing required key mark"), std::string::npos) << missing.text;
    Answer unknown = call("coverage_set_mark", {{"month", "2024-01"}, {"mark", "done"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.text, "marque inconnue");
}

TEST_F(CoverageCommands, ClipboardTakesTheText) {
    std::vector<std::string> copied;
    app->shell.clipboard_set_text = [&](const std::string& text) -> Result<void> {
        copied.push_back(text);
        return {};
    };
    Answer ok = call("clipboard_set_text", {{"text", "juillet 2023"}});
    EXPECT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(copied, std::vector<std::string>{"juillet 2023"});
    // A failing clipboard hook's message becomes the answer text unchanged.
    app->shell.clipboard_set_text = [](const std::string&) -> Result<void> {
        return tl::unexpected(Error{"no display"});
    };
    Answer failed = call("clipboard_set_text", {{"text", "x"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "no display");
}

} // namespace
} // namespace velmora

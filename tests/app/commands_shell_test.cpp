/*
 * Checks the autostart_get and autostart_set commands against the fixture's fake: each set passes
 * its flag to the fake, which records it in fake.autostart_calls, and a successful set saves the
 * startup setting to settings.json. A failing entry leaves the setting unsaved, get answers false
 * on any failure to read the entry, and a missing or non-boolean flag is refused before the fake
 * is called.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "core/lang.h"
#include "support/app_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct ShellCommands : testing::AppTest {
    void SetUp() override {
        // The cfg folder exists before start_app, so a save can write settings.json there.
        fs::create_directories(root / "cfg");
        start_app();
    }
};

TEST_F(ShellCommands, SetThenGetFollowTheEntryAndRecordStartup) {
    EXPECT_EQ(call("autostart_get").text, "false");
    // Setting true twice still calls the entry each time, as the {true, true, false} checked at
    // the end shows.
    for (int i = 0; i < 2; ++i) {
        Answer set = call("autostart_set", {{"enabled", true}});
        ASSERT_TRUE(set.ok) << set.text;
        EXPECT_EQ(set.text, "null");
    }
    EXPECT_EQ(call("autostart_get").text, "true");
    EXPECT_TRUE(app->store->get().startup);
    EXPECT_NE(testing::slurp(root / "cfg" / "settings.json").find("\"startup\": true"), std::string::npos);

    ASSERT_TRUE(call("autostart_set", {{"enabled", false}}).ok);
    EXPECT_EQ(call("autostart_get").text, "false");
    EXPECT_FALSE(app->store->get().startup);
    EXPECT_EQ(fake.autostart_calls, (std::vector<bool>{true, true, false}));
}

TEST_F(ShellCommands, AFailingEntryLeavesTheSettingAlone) {
    fake.autostart_result = fail("permission denied");
    Answer set = call("autostart_set", {{"enabled", true}});
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(set.text, "permission denied");
    EXPECT_FALSE(app->store->get().startup);
    // No save happened, so settings.json was never created.
    EXPECT_FALSE(fs::exists(root / "cfg" / "settings.json"));
}

TEST_F(ShellCommands, GetAnswersFalseOnAnyFailure) {
    fake.autostart_state = fail("unreadable entry");
    Answer got = call("autostart_get");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, "false");
}

TEST_F(ShellCommands, SetRefusesAMissingOrWrongFlag) {
    for (const json& args : {json::object(), json{{"enabled", "yes"}}, json{{"enabled", 1}}}) {
        Answer set = call("autostart_set", args);
        EXPECT_FALSE(set.ok);
        EXPECT_TRUE(set.text.starts_with("invalid args `enabled` for command `autostart_set`")) << set.text;
    }
    EXPECT_TRUE(fake.autostart_calls.empty());
}

} // namespace
} // namespace velmora

// A fixture holding a whole App over a recording shell, with fresh configuration and data folders.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

namespace velmora::testing {

struct AppTest : ::testing::Test {
    TempDir root;
    ScopedEnv config{"VELMORA_CONFIG_DIR", (root.path() / "cfg").string()};
    ScopedEnv data{"VELMORA_DATA_DIR", (root.path() / "data").string()};
    RecordingShell fake;
    std::unique_ptr<App> app;

    // Loads the settings from the test's folders and builds the app; call it from SetUp.
    void start_app() { app = make_app(fake.shell()); }

    void TearDown() override {
        if (app)
            stop_app(*app);
    }

    // Calls an at-once command and returns its answer.
    Answer call(const std::string& name, const json& args = json::object()) {
        std::optional<Answer> answer;
        bool handled =
            invoke_handler(*app, CommandCall{name, args, [&](Answer a) { answer = std::move(a); }});
        EXPECT_TRUE(handled) << name;
        EXPECT_TRUE(answer.has_value()) << name;
        return answer.value_or(Answer{false, "no answer"});
    }
};

} // namespace velmora::testing

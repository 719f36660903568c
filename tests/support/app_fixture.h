// A fixture holding a whole App over a recording shell, with fresh configuration and data folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

    // Calls a command and returns its answer; a task's answer is awaited (it comes through
    // post_to_main, which runs at once unless the test queues the posts).
    Answer call(const std::string& name, const json& args = json::object()) {
        struct Waiting {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<Answer> answer;
        };
        auto waiting = std::make_shared<Waiting>();
        bool handled = invoke_handler(*app, CommandCall{name, args, [waiting](Answer a) {
                                                            std::lock_guard lock(waiting->mutex);
                                                            waiting->answer = std::move(a);
                                                            waiting->done.notify_all();
                                                        }});
        EXPECT_TRUE(handled) << name;
        std::unique_lock lock(waiting->mutex);
        if (handled)
            waiting->done.wait_for(lock, kHangLimit, [&] { return waiting->answer.has_value(); });
        EXPECT_TRUE(waiting->answer.has_value()) << name;
        return waiting->answer.value_or(Answer{false, "no answer"});
    }
};

} // namespace velmora::testing

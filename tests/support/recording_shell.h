// A Shell that records what the core asks of it: events, notifications, opener and autostart calls.
// Work posted to the main thread runs at once, or, with queue_posts, waits for run_one_posted().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"
#include "support/test_support.h"

namespace velmora::testing {

// `emit`, `notify` and the posted queue lock `mutex`. The opener and autostart lambdas append to
// their vectors without it.
struct RecordingShell {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> notifications;
    std::vector<bool> autostart_calls;
    // Returned by `autostart_get`, and changed by `autostart_set` only while `autostart_result`
    // holds success.
    Result<bool> autostart_state = false;
    Result<void> autostart_result;
    std::vector<std::string> opened_urls, opened_paths, revealed;
    Result<void> opener_result;
    bool queue_posts = false;
    std::deque<std::function<void()>> posted;

    // Each lambda captures `this`, so the returned Shell must not outlive this RecordingShell.
    Shell shell() {
        Shell s;
        s.post_to_main = [this](std::function<void()> f) {
            // When posts are not queued, `f` runs on the poster's thread before `post_to_main`
            // returns.
            if (!queue_posts) {
                f();
                return;
            }
            std::lock_guard lock(mutex);
            posted.push_back(std::move(f));
            // Wakes `run_one_posted`. The same condition variable serves event waiters, whose
            // predicates simply recheck.
            changed.notify_all();
        };
        s.emit = [this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, payload);
            changed.notify_all();
        };
        s.notify = [this](const std::string& body) {
            std::lock_guard lock(mutex);
            notifications.push_back(body);
        };
        s.open_url = [this](const std::string& url) {
            opened_urls.push_back(url);
            return opener_result;
        };
        s.open_path = [this](const std::string& path) {
            opened_paths.push_back(path);
            return opener_result;
        };
        s.reveal_path = [this](const std::string& path) {
            revealed.push_back(path);
            return opener_result;
        };
        s.autostart_get = [this] { return autostart_state; };
        s.autostart_set = [this](bool enabled) {
            autostart_calls.push_back(enabled);
            // If `autostart_set(true)` fails, true is still recorded in `autostart_calls`, but
            // `autostart_get` keeps returning the old state.
            if (autostart_result)
                autostart_state = enabled;
            return autostart_result;
        };
        return s;
    }

    // Returns true as soon as any event of that name has been emitted, including one emitted
    // before this call. Returns false only when the timeout expires.
    bool wait_for_event(const std::string& name, std::chrono::seconds timeout = kHangLimit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (const auto& event : events)
                if (event.first == name)
                    return true;
            return false;
        });
    }

    // Waits for one posted function and runs it on the calling thread (the test's "main" thread).
    bool run_one_posted(std::chrono::seconds timeout = kHangLimit) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, timeout, [&] { return !posted.empty(); }))
            return false;
        auto f = std::move(posted.front());
        posted.pop_front();
        // The lock is released before `f` runs, so `f` can emit events or post more work without
        // deadlocking on `mutex`.
        lock.unlock();
        f();
        return true;
    }

    std::vector<std::pair<std::string, std::string>> events_named(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& event : events)
            if (event.first == name)
                out.push_back(event);
        return out;
    }
};

} // namespace velmora::testing

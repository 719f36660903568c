// A Shell that records what the core asks of it, for the tests of the shell's commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace velmora::testing {

// Every Shell it hands out captures this, so the RecordingShell must outlive that Shell and
// anything holding it.
struct RecordingShell {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> notifications;
    std::vector<bool> autostart_calls;
    Result<bool> autostart_state = false;
    Result<void> autostart_result;

    Shell shell() {
        Shell s;
        // Runs posted work at once on the calling thread, so anything the core posts to the main
        // thread has finished before post_to_main returns.
        s.post_to_main = [](std::function<void()> f) { f(); };
        s.emit = [this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, payload);
            // Wakes wait_for_event, which rescans the whole list on each wake.
            changed.notify_all();
        };
        s.notify = [this](const std::string& body) {
            std::lock_guard lock(mutex);
            notifications.push_back(body);
        };
        s.autostart_get = [this] { return autostart_state; };
        // Each call is recorded, but the stored state changes only when the scripted
        // autostart_result succeeds, so a scripted failure leaves autostart_get returning the old
        // value.
        s.autostart_set = [this](bool enabled) {
            autostart_calls.push_back(enabled);
            if (autostart_result)
                autostart_state = enabled;
            return autostart_result;
        };
        return s;
    }

    bool wait_for_event(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        // An event of that name emitted before this call also matches, not just a new one; false
        // means the timeout passed with no such event.
        return changed.wait_for(lock, timeout, [&] {
            for (const auto& event : events)
                if (event.first == name)
                    return true;
            return false;
        });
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

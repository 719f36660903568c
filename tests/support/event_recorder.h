// Records the events a job or a command emits, from any thread, and waits for them. Hand its emitter to
// the code under test: the emitter shares the recorder, so a thread that outlives a test step stays safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace velmora::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::json payload; // parsed
    std::string raw;        // the payload exactly as it was emitted
};

struct EventRecorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RecordedEvent> events;

    static std::function<void(const std::string&, const std::string&)>
    emitter(const std::shared_ptr<EventRecorder>& self) {
        return [self](const std::string& name, const std::string& payload) { self->record(name, payload); };
    }

    void record(const std::string& name, const std::string& payload) {
        std::lock_guard lock(mutex);
        events.push_back({name, nlohmann::json::parse(payload), payload});
        changed.notify_all();
    }

    std::vector<RecordedEvent> copy() {
        std::lock_guard lock(mutex);
        return events;
    }

    // Waits for the n-th event called `name` (1-based) and returns it; a failed expectation and an
    // empty event when it does not come in time.
    RecordedEvent wait_for(const std::string& name, std::size_t n = 1,
                           std::chrono::seconds timeout = kHangLimit) {
        std::unique_lock lock(mutex);
        RecordedEvent found;
        const bool ok = changed.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const auto& e : events)
                if (e.name == name && ++seen == n) {
                    found = e;
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(ok) << "no " << name << " #" << n;
        return found;
    }
};

} // namespace velmora::testing

// FIFOs in the place of files the program reads, and a guard that keeps a test that would wait on one
// from hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace velmora::testing {

// Makes a FIFO at the path (its folder created first); nothing ever opens its other end.
inline void make_fifo(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Runs `body` on a thread of its own and waits for its end. A body that has not ended after `limit`
// waits on one of the FIFOs (a read opened without a writer): the test fails, and from then on a
// writer is opened and closed on each FIFO until the body ends, so the test ends instead of hanging.
inline void run_unblocked(const std::vector<std::filesystem::path>& fifos, const std::function<void()>& body,
                          std::chrono::seconds limit = kHangLimit) {
    struct Ended {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
    };
    auto ended = std::make_shared<Ended>();
    std::thread runner([&body, ended] {
        body();
        std::lock_guard lock(ended->mutex);
        ended->ended = true;
        ended->changed.notify_all();
    });
    std::unique_lock lock(ended->mutex);
    if (!ended->changed.wait_for(lock, limit, [&] { return ended->ended; })) {
        ADD_FAILURE() << "the code waits on a FIFO in the place of a file it reads";
        while (!ended->ended) {
            lock.unlock();
            for (const auto& fifo : fifos) {
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0)
                    ::close(writer);
            }
            lock.lock();
            ended->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended->ended; });
        }
    }
    lock.unlock();
    runner.join();
}

} // namespace velmora::testing

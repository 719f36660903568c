// A cpp-httplib stand-in server on 127.0.0.1 for the tests of the clients of outside hosts: bind, add
// handlers to `server`, then start(); it stops and joins its thread at scope end.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace velmora::testing {

// A stand-in server on 127.0.0.1; handlers that wait poll `release`, set before the server stops.
class TestServer {
  public:
    TestServer() = default;
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer() {
        release = true;
        server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        m_thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Sleeps until released or the time is up.
    void hold(std::chrono::milliseconds most) const {
        const auto end = std::chrono::steady_clock::now() + most;
        while (!release.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    httplib::Server server;
    int port = 0;
    std::atomic<bool> release{false};

  private:
    std::thread m_thread;
};

} // namespace velmora::testing

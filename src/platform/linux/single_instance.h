// Single instance: the first process of a user holds a lock and listens on a Unix socket; a later
// launch finds the lock taken, hands its arguments and working folder over the socket and ends.
//
// Both files live in the user's runtime folder ($XDG_RUNTIME_DIR), else in a 0700 folder of the user
// under the temporary folder. The running instance only accepts connections from its own user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmora {

struct LaunchRequest {
    std::vector<std::string> args;
    std::string cwd;
};

// The message a second launch sends (one compact JSON object); invalid UTF-8 is replaced.
std::string encode_launch(const LaunchRequest& request);
Result<LaunchRequest> decode_launch(std::string_view text);

// $XDG_RUNTIME_DIR when it is an absolute folder, else <temp>/velmora2-<uid>, created 0700 and
// refused unless it is a real folder owned by the user with no access for others.
Result<std::filesystem::path> instance_folder();

class InstanceGuard {
  public:
    // Becomes the running instance (returns the guard), or hands `request` to the running one and
    // returns nullptr. The error tells why neither worked. With `wait_for_lock` (the program started
    // by an update while the old one ends), a lock held by another process is first waited for, up
    // to that long; only then is the request handed over. Between hand-over attempts the lock is
    // tried again: an instance that is ending (socket closed, lock still held) is succeeded.
    static Result<std::unique_ptr<InstanceGuard>> acquire(const std::filesystem::path& folder,
                                                          const LaunchRequest& request,
                                                          std::chrono::milliseconds wait_for_lock = {});

    // Starts answering later launches on the main loop: each one's request reaches `on_launch` on the
    // main thread. Call once, from the main thread.
    void listen(std::function<void(LaunchRequest)> on_launch);

    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

  private:
    InstanceGuard(int lock_fd, int listen_fd) : m_lock_fd(lock_fd), m_listen_fd(listen_fd) {}

    int m_lock_fd = -1;
    int m_listen_fd = -1;
    unsigned m_source = 0;
    std::function<void(LaunchRequest)> m_on_launch;
};

} // namespace velmora

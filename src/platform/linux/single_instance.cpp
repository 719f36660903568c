/*
 * Keeps one running process per user and forwards later launches to it. acquire takes an exclusive
 * flock on a lock file in the instance folder; the holder binds and listens on a Unix socket,
 * while a process that cannot get the lock connects, sends its request as compact JSON,
 * half-closes and waits for a single '1' byte. listen then drains connections on the GLib main
 * loop, checks each peer's uid, reads to end of stream under a size cap, acknowledges and passes
 * the decoded request on.
 */
#include "platform/linux/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json.h"

namespace velmora {

namespace {

constexpr const char* kLockName = "velmora2.lock";
constexpr const char* kSocketName = "velmora2.sock";
// Cap on one request. The check runs after each append, so the text can pass it by up to one
// 4096-byte chunk before the read is refused.
constexpr std::size_t kMaxRequestBytes = 256 * 1024;
constexpr int kIoTimeoutMs = 5000;
// A later launch tries to hand its request over this many times, this far apart.
constexpr int kHandOverAttempts = 50;
// Fifty tries 100 ms apart give a running instance about five seconds, plus the time each try
// itself takes.
constexpr std::chrono::milliseconds kHandOverPause{100};

struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        const int value = fd;
        fd = -1;
        return value;
    }
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path also needs room for the terminating NUL, so a path exactly as long as the array is
    // already refused.
    if (text.size() >= sizeof(address.sun_path))
        return fail("single instance: socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// True once poll reports any event, including hang-up or error, so callers still check what recv
// returns. An interrupted poll restarts with the full timeout.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int rc = 0;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Hands the request to the running instance and waits for its acknowledgement.
Result<void> hand_over(const sockaddr_un& address, const LaunchRequest& request) {
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0)
        return fail(os_error_text(errno));
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail(os_error_text(errno));
    const std::string message = encode_launch(request);
    std::size_t sent = 0;
    while (sent < message.size()) {
        // MSG_NOSIGNAL turns a peer that closed early into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(sock.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(os_error_text(errno));
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sock.fd, SHUT_WR);
    // The write side was shut just above, which gives the reader its end of stream and ends
    // read_request's loop. A peer that closes without sending a byte, or that sends any byte other
    // than '1', counts as no answer.
    char ack = 0;
    if (!wait_for(sock.fd, POLLIN, kIoTimeoutMs) || ::recv(sock.fd, &ack, 1, 0) != 1 || ack != '1')
        return fail("single instance: the running instance did not answer");
    return {};
}

// Reads one request from an accepted connection, refusing other users and oversized messages.
Result<LaunchRequest> read_request(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    // SO_PEERCRED gives the credentials the peer had when it connected. A failed query is refused
    // the same way as a foreign uid.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid())
        return fail("single instance: connection from another user refused");
    std::string text;
    char buffer[4096];
    while (true) {
        if (!wait_for(fd, POLLIN, kIoTimeoutMs))
            return fail("single instance: request timed out");
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(os_error_text(errno));
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxRequestBytes)
            return fail("single instance: request too large");
    }
    return decode_launch(text);
}

} // namespace

std::string encode_launch(const LaunchRequest& request) {
    json args = json::array();
    for (const std::string& arg : request.args)
        args.push_back(arg);
    return dump_compact(json{{"args", args}, {"cwd", request.cwd}});
}

// Requires an object whose args is an array of strings: {"args":["a",1]} is refused as a whole.
// cwd is optional, and a missing or non-string cwd leaves it empty.
Result<LaunchRequest> decode_launch(std::string_view text) {
    ASSIGN_OR_RETURN(const json value, parse_strict(text));
    if (!value.is_object())
        return fail("single instance: malformed request");
    LaunchRequest request;
    const auto args = value.find("args");
    if (args == value.end() || !args->is_array())
        return fail("single instance: malformed request");
    for (const json& arg : *args) {
        if (!arg.is_string())
            return fail("single instance: malformed request");
        request.args.push_back(arg.get<std::string>());
    }
    const auto cwd = value.find("cwd");
    if (cwd != value.end() && cwd->is_string())
        request.cwd = cwd->get<std::string>();
    return request;
}

Result<std::filesystem::path> instance_folder() {
    // XDG_RUNTIME_DIR is used only when it is absolute and stat, which follows links, finds a
    // folder there. Otherwise the per-uid folder under the temporary folder is used.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
            return std::filesystem::path(runtime);
    }
    const std::filesystem::path folder =
        std::filesystem::path(g_get_tmp_dir()) / ("velmora2-" + std::to_string(::getuid()));
    // EEXIST is accepted so a folder made by an earlier run is reused; the checks below then
    // decide whether it may be.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(os_error_text(errno));
    struct stat st {};
    // lstat does not follow a link, so a link put in place of the folder fails the S_ISDIR test.
    if (::lstat(folder.c_str(), &st) != 0)
        return fail(os_error_text(errno));
    // Any group or other permission bit refuses the folder: mode 0750 gives 0750 & 077 = 050.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail("single instance: unsafe folder " + folder.string());
    return folder;
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::acquire(const std::filesystem::path& folder,
                                                              const LaunchRequest& request,
                                                              std::chrono::milliseconds wait_for_lock) {
    const auto lock_path = folder / kLockName;
    ASSIGN_OR_RETURN(const sockaddr_un address, socket_address(folder / kSocketName));
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0)
        return fail(os_error_text(errno));
    // With the default zero wait, the loop below never sleeps, so the lock is tried only once.
    const auto waited_until = std::chrono::steady_clock::now() + wait_for_lock;
    int locked = ::flock(lock.fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < waited_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        locked = ::flock(lock.fd, LOCK_EX | LOCK_NB);
    }
    if (locked != 0) {
        if (errno != EWOULDBLOCK)
            return fail(os_error_text(errno));
        // Another instance holds the lock: it may still be binding its socket, or it is ending (its
        // socket already closed, the lock not yet let go). Between two hand-overs the lock is tried
        // again; once it is free, this process becomes the instance.
        Result<void> handed = fail("single instance: no answer");
        for (int attempt = 0; attempt < kHandOverAttempts; ++attempt) {
            handed = hand_over(address, request);
            if (handed)
                return std::unique_ptr<InstanceGuard>();
            std::this_thread::sleep_for(kHandOverPause);
            locked = ::flock(lock.fd, LOCK_EX | LOCK_NB);
            if (locked == 0)
                break;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return fail(os_error_text(errno));
        }
        if (locked != 0)
            return tl::unexpected(handed.error());
    }
    // We are the running instance: a socket file left by a crashed one is stale.
    ::unlink(address.sun_path);
    // The socket is non-blocking, so the accept loop in listen stops at EAGAIN instead of blocking
    // the main loop.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd < 0)
        return fail(os_error_text(errno));
    // A 077 umask while binding creates the socket file with no access for group or others. errno
    // is saved before the old umask is restored.
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0)
        return fail(os_error_text(bind_errno));
    if (::listen(listener.fd, 8) != 0)
        return fail(os_error_text(errno));
    // release passes both descriptors to the guard, whose destructor closes them; closing the lock
    // descriptor lets the flock go.
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(lock.release(), listener.release()));
}

void InstanceGuard::listen(std::function<void(LaunchRequest)> on_launch) {
    m_on_launch = std::move(on_launch);
    // The watch is on the listening descriptor. Each wake-up keeps accepting until accept4 fails,
    // which for this non-blocking socket includes having no more connections waiting.
    m_source = g_unix_fd_add(
        m_listen_fd, G_IO_IN,
        [](int fd, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<InstanceGuard*>(data);
            while (true) {
                Fd client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
                if (client.fd < 0)
                    break;
                // The accepted socket is read on the main thread, with each wait bounded by
                // kIoTimeoutMs. A refused or malformed request is closed without an
                // acknowledgement, so its sender's hand_over fails.
                auto request = read_request(client.fd);
                if (!request)
                    continue;
                // The acknowledgement goes out before on_launch runs, so the sender is not kept
                // waiting by whatever the handler does.
                const char ack = '1';
                (void)::send(client.fd, &ack, 1, MSG_NOSIGNAL);
                if (self->m_on_launch)
                    self->m_on_launch(std::move(*request));
            }
            return G_SOURCE_CONTINUE;
        },
        this);
}

// The watch is removed before the descriptors are closed, so the callback never runs with a closed
// descriptor or a freed guard.
InstanceGuard::~InstanceGuard() {
    if (m_source != 0)
        g_source_remove(m_source);
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    if (m_lock_fd >= 0)
        ::close(m_lock_fd);
}

} // namespace velmora

/*
 * Serves in-scope local files over plain HTTP on a loopback port, behind a random path prefix. One
 * loop thread polls the listener, a wake eventfd and the connections whose headers are still
 * arriving. Each complete header is parsed, and the socket is queued for a pool of answering
 * threads. Those threads open the file through the asset scope and stream it with blocking writes,
 * honouring one Range. Limits cap waiting connections, header size, queue length and per-write
 * stalls. The destructor sets `stopping`, shuts active sockets, wakes both sides and joins every
 * thread.
 */
#include "platform/linux/media_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "app/asset_scope.h"
#include "core/fs.h"
#include "core/loopback.h"
#include "platform/linux/asset_request.h"
#include "platform/linux/embedded.h"
#include "platform/linux/scoped_open.h"

namespace velmora {

// The connection types held by MediaServer::Impl: in a named namespace, since a class that other
// files may name cannot hold members of a type from an unnamed one.
namespace media_server_detail {

// One parsed request passed from the loop thread to an answering thread; `range` holds the raw
// Range value, empty when absent or sent more than once.
struct Request {
    bool head = false;
    std::string path; // the absolute file path, decoded once
    std::optional<std::string> range;
};

// A connection whose header is still arriving: `header` accumulates bytes until a blank line, and
// `deadline` ends the wait with 408.
struct Waiting {
    ScopedFd fd;
    std::string header;
    std::chrono::steady_clock::time_point deadline;
};

// A parsed request with its socket, queued under `mutex`.
struct Ready {
    ScopedFd fd;
    Request request;
};

} // namespace media_server_detail

using media_server_detail::Ready;
using media_server_detail::Request;
using media_server_detail::Waiting;

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound of the body buffer; smaller answers allocate only their own length.
constexpr std::size_t kBodyChunk = 256 * 1024;

// Produces 32 hex digits, four bits from each random_device draw. The result becomes the path
// prefix that every request must carry.
std::string random_secret() {
    std::random_device device;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i)
        out.push_back(kHex[device() & 15]);
    return out;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive comparison of header names, so "HOST" matches "host".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Strips spaces and tabs at both ends, plus a trailing CR, so lines split on LF alone still
// compare cleanly.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

struct Refusal {
    int status;
};

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 416:
        return "Range Not Satisfiable";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Builds the status line plus the headers common to every answer; `extra` must already end in
// CRLF, and the caller adds the rest and the blank line.
std::string status_head(int status, std::string_view extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += extra;
    out += "Cache-Control: no-store\r\nConnection: close\r\n";
    return out;
}

std::string refusal_text(int status, std::string_view extra = {}) {
    std::string out = status_head(status, extra);
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

// Best effort, never blocking: a client that cannot take a few hundred bytes loses its answer.
void send_now(int fd, std::string_view text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads the request line and the headers. The target is taken as sent: it is decoded once, by
// the asset path reader.
tl::expected<Request, Refusal> parse_request(std::string_view header, std::string_view host,
                                             std::string_view prefix) {
    // Splits on LF only; a trailing CR on each line is removed later by trim or by the
    // request-line check.
    std::vector<std::string_view> lines;
    while (!header.empty()) {
        const std::size_t end = header.find('\n');
        lines.push_back(header.substr(0, end));
        if (end == std::string_view::npos)
            break;
        header.remove_prefix(end + 1);
    }
    if (lines.empty())
        return tl::unexpected(Refusal{400});
    std::string_view line = lines.front();
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const std::size_t sp1 = line.find(' ');
    // Requires exactly two spaces: "GET /x HTTP/1.1" splits into method, target and version, and
    // fewer or more spaces are refused with 400.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return tl::unexpected(Refusal{400});
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    // Only an HTTP/1.x version and a target beginning with '/' are accepted.
    if (version.substr(0, 7) != "HTTP/1." || target.empty() || target.front() != '/')
        return tl::unexpected(Refusal{400});

    Request request;
    int hosts = 0;
    int ranges = 0;
    std::string_view host_value;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view field = lines[i];
        // The first blank line ends the header block; nothing after it is looked at.
        if (trim(field).empty())
            break;
        if (field.front() == ' ' || field.front() == '\t')
            return tl::unexpected(Refusal{400}); // folded lines are refused (RFC 9112)
        const std::size_t colon = field.find(':');
        // A missing colon, an empty name, or whitespace before the colon is refused.
        if (colon == std::string_view::npos || colon == 0 || field[colon - 1] == ' ' ||
            field[colon - 1] == '\t')
            return tl::unexpected(Refusal{400});
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = trim(field.substr(colon + 1));
        if (same_name(name, "host")) {
            ++hosts;
            host_value = value;
        } else if (same_name(name, "range")) {
            ++ranges;
            request.range = std::string(value);
        }
    }
    // Zero Host fields answer 404, like a wrong host; two or more are malformed and answer 400.
    if (hosts != 1)
        return tl::unexpected(Refusal{hosts == 0 ? 404 : 400});
    if (ranges > 1)
        request.range.reset(); // a field that may appear once, sent twice: ignored
    // Another Host is a page elsewhere reaching this port through a name of its own.
    if (host_value != host || target.substr(0, prefix.size()) != prefix)
        return tl::unexpected(Refusal{404});
    // The method is checked only after host and prefix match, so a foreign request gets 404 rather
    // than 405.
    if (method == "HEAD")
        request.head = true;
    else if (method != "GET")
        return tl::unexpected(Refusal{405});
    auto path =
        asset_path_from_uri(std::string(kAssetOrigin) + "/" + std::string(target.substr(prefix.size())));
    if (!path)
        return tl::unexpected(Refusal{400});
    request.path = std::move(*path);
    return request;
}

// Sends all the bytes; false when the client is gone or took nothing for the socket's send time-out.
bool send_all(int fd, const char* data, std::size_t size) {
    // Loops over partial sends. With the SO_SNDTIMEO set in answer, a client that takes nothing
    // for the stall limit makes send fail and ends the answer.
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// State shared by the loop thread and the answering threads; `queue` and `active` are guarded by
// `mutex`, while `stopping` is an atomic read without it.
struct MediaServer::Impl {
    const AssetScope& scope;
    MediaServerLimits limits;
    std::string host;
    std::string prefix;
    std::optional<LoopbackListener> listener;
    // Eventfd written by the destructor to break the loop thread out of poll.
    ScopedFd wake;
    std::atomic<bool> stopping{false};
    std::thread loop;
    std::vector<std::thread> answering;

    std::mutex mutex;
    std::condition_variable ready_cv;
    std::deque<Ready> queue;
    std::set<int> active; // sockets being answered, shut at stop so their threads end

    Impl(const AssetScope& s, const MediaServerLimits& l) : scope(s), limits(l) {}

    void run_loop();
    void take_connections(std::deque<Waiting>& waiting);
    void read_request(Waiting& conn, bool& done);
    void hand_over(ScopedFd fd, std::string_view header);
    void run_answering();
    void answer(int fd, const Request& request);
};

// Accepts until the listener reports none left. When descriptors run out, it first drops the
// oldest waiting connection and retries. With none to drop, it sleeps 50 ms and leaves the rest
// for the next poll.
void MediaServer::Impl::take_connections(std::deque<Waiting>& waiting) {
    while (true) {
        bool out_of_descriptors = false;
        auto accepted = listener->accept_socket(&out_of_descriptors);
        if (!accepted) {
            if (out_of_descriptors && !waiting.empty()) {
                waiting.pop_front(); // out of descriptors: the oldest slow request gives its own
                continue;
            }
            if (out_of_descriptors)
                std::this_thread::sleep_for(std::chrono::milliseconds(50)); // answers are closing theirs
            return;
        }
        if (!*accepted)
            return; // none left
        // At max_waiting, the oldest waiting connection is dropped to make room for the new one.
        if (waiting.size() >= limits.max_waiting)
            waiting.pop_front(); // the oldest of too many slow requests makes room
        waiting.push_back(Waiting{std::move(**accepted), {}, Clock::now() + limits.header_deadline});
    }
}

// Reads the non-blocking socket until it would block. `done` tells the loop to drop the entry: it
// is set when the peer closed, when a blank line ended the header (the socket is handed over), or
// when the header reached max_header_bytes (431).
void MediaServer::Impl::read_request(Waiting& conn, bool& done) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(conn.fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            done = true; // closed or failed before its request was complete
            return;
        }
        conn.header.append(buffer, static_cast<std::size_t>(n));
        std::size_t end = conn.header.find("\r\n\r\n");
        if (end == std::string::npos)
            end = conn.header.find("\n\n");
        if (end != std::string::npos && end < limits.max_header_bytes) {
            done = true;
            // Only the header up to its last field is handed over; bytes after the blank line are
            // discarded.
            hand_over(std::move(conn.fd), std::string_view(conn.header).substr(0, end + 1));
            return;
        }
        if (conn.header.size() >= limits.max_header_bytes) {
            done = true;
            send_now(conn.fd.get(), refusal_text(431));
            return;
        }
    }
}

// Runs on the loop thread. Refusals are sent without waiting, and a full queue answers 503 with
// Retry-After instead of blocking the loop.
void MediaServer::Impl::hand_over(ScopedFd fd, std::string_view header) {
    auto request = parse_request(header, host, prefix);
    if (!request) {
        send_now(fd.get(), refusal_text(request.error().status,
                                        request.error().status == 405 ? "Allow: GET, HEAD\r\n" : ""));
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (queue.size() < limits.max_queued) {
            queue.push_back(Ready{std::move(fd), std::move(*request)});
            ready_cv.notify_one();
            return;
        }
    }
    send_now(fd.get(), refusal_text(503, "Retry-After: 1\r\n"));
}

// Rebuilds the poll set on each pass: slot 0 is the listener, slot 1 the wake eventfd, then one
// slot per waiting connection in deque order, which is why `fds[i + 2]` matches `waiting[i]`.
void MediaServer::Impl::run_loop() {
    std::deque<Waiting> waiting;
    std::vector<pollfd> fds;
    while (!stopping.load()) {
        fds.clear();
        fds.push_back(pollfd{listener->fd(), POLLIN, 0});
        fds.push_back(pollfd{wake.get(), POLLIN, 0});
        auto next_deadline = Clock::time_point::max();
        for (const Waiting& conn : waiting) {
            fds.push_back(pollfd{conn.fd.get(), POLLIN, 0});
            next_deadline = std::min(next_deadline, conn.deadline);
        }
        int timeout = -1;
        if (next_deadline != Clock::time_point::max()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now()).count();
            // One millisecond is added so poll does not wake just before the deadline, then the
            // value is clamped to 0..60000 ms. For example, 1499.7 ms left truncates to 1499 and
            // gives a 1500 ms timeout.
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
            break;
        // The destructor's eventfd write ends the loop here.
        if (stopping.load())
            break;
        // The waiting connections first: the ones accepted now were not polled.
        std::deque<Waiting> kept;
        const auto now = Clock::now();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            bool done = false;
            // POLLHUP and POLLERR also lead to read_request, whose failing recv marks the entry
            // done.
            if (ready > 0 && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                read_request(waiting[i], done);
            if (!done && now >= waiting[i].deadline) {
                // What came meanwhile is read first, so the close does not turn into a reset that
                // could drop the answer.
                char sink[4096];
                while (::recv(waiting[i].fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
                send_now(waiting[i].fd.get(), refusal_text(408));
                done = true;
            }
            if (!done)
                kept.push_back(std::move(waiting[i]));
        }
        waiting = std::move(kept);
        // Reading the eventfd resets its counter, so poll does not keep returning at once.
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            (void)::read(wake.get(), &count, sizeof count);
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0)
            take_connections(waiting);
    }
}

// Runs on an answering thread. A scope refusal gives 403 (outside) or 404, and an unsatisfiable
// range gives 416 with the size. Otherwise the answer is 200, or 206 with Content-Range, and HEAD
// stops after the header.
void MediaServer::Impl::answer(int fd, const Request& request) {
    // Blocking from here on, each write bounded by the stall limit.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const auto stall = std::chrono::duration_cast<std::chrono::microseconds>(limits.stall_limit).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(stall / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(stall % 1000000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    auto file = open_in_scope(scope, request.path);
    if (!file) {
        const std::string text = refusal_text(file.error() == ScopeRefusal::outside ? 403 : 404);
        (void)send_all(fd, text.data(), text.size());
        return;
    }
    const std::uint64_t size = file->size;
    // A request without a Range header passes an empty string.
    const ByteRange range = parse_range(request.range.value_or(""), size, 0);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        const std::string text = refusal_text(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
        (void)send_all(fd, text.data(), text.size());
        return;
    }
    std::uint64_t offset = 0;
    std::uint64_t length = size;
    std::string head;
    if (range.kind == ByteRange::Kind::partial) {
        offset = range.first;
        // The range is inclusive: bytes 100-199 give a length of 100 and "Content-Range: bytes
        // 100-199/<size>".
        length = range.last - range.first + 1;
        head = status_head(206, "Content-Range: bytes " + std::to_string(range.first) + "-" +
                                    std::to_string(range.last) + "/" + std::to_string(size) + "\r\n");
    } else {
        head = status_head(200);
    }
    head += "Accept-Ranges: bytes\r\nContent-Type: " + std::string(mime_type_for(request.path)) +
            "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    if (!send_all(fd, head.data(), head.size()) || request.head)
        return;
    // Sized min(256 KiB, length), at least 1 byte, so a 10-byte file gets a 10-byte buffer.
    std::vector<char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, std::max<std::uint64_t>(length, 1))));
    // `stopping` is checked between chunks so a stop ends a long answer; the destructor's shutdown
    // also makes the next send fail.
    while (length > 0 && !stopping.load()) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
        ssize_t n;
        do {
            n = ::pread(file->fd.get(), buffer.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return; // the file shrank or cannot be read: the answer ends short and the client sees it
        if (!send_all(fd, buffer.data(), static_cast<std::size_t>(n)))
            return;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
}

// Each worker takes one Ready from the queue and records its socket in `active` so the destructor
// can shut it. It then answers, and half-closes for writing so the client sees end-of-file.
void MediaServer::Impl::run_answering() {
    while (true) {
        Ready ready;
        {
            std::unique_lock lock(mutex);
            ready_cv.wait(lock, [&] { return stopping.load() || !queue.empty(); });
            // On stop, requests still queued are left unanswered.
            if (stopping.load())
                return;
            ready = std::move(queue.front());
            queue.pop_front();
            active.insert(ready.fd.get());
        }
        answer(ready.fd.get(), ready.request);
        ::shutdown(ready.fd.get(), SHUT_WR);
        std::lock_guard lock(mutex);
        active.erase(ready.fd.get());
    }
}

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// `stopping` is set and active sockets are shut under the lock, so a worker cannot register a
// socket unseen. Then the condition variable wakes idle workers, the eventfd wakes poll, and every
// thread is joined before Impl goes away.
MediaServer::~MediaServer() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping.store(true);
        for (const int fd : m_impl->active)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_impl->ready_cv.notify_all();
    const std::uint64_t one = 1;
    (void)::write(m_impl->wake.get(), &one, sizeof one);
    if (m_impl->loop.joinable())
        m_impl->loop.join();
    for (std::thread& thread : m_impl->answering)
        if (thread.joinable())
            thread.join();
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(const AssetScope& scope,
                                                        const MediaServerLimits& limits) {
    auto impl = std::make_unique<Impl>(scope, limits);
    auto listener = LoopbackListener::open();
    if (!listener)
        return fail("media server: cannot listen on 127.0.0.1: " + listener.error().message);
    impl->listener.emplace(std::move(*listener));
    impl->wake = ScopedFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (impl->wake.get() < 0)
        return fail("media server: " + os_error_text(errno));
    const int port = impl->listener->port();
    const std::string secret = random_secret();
    impl->host = "127.0.0.1:" + std::to_string(port);
    impl->prefix = "/" + secret + "/";

    Impl* raw = impl.get();
    std::unique_ptr<MediaServer> out(new MediaServer(std::move(impl)));
    out->m_base = "http://" + raw->host + "/" + secret;
    // A thread that cannot start leaves the server stopped; the destructor joins those that did.
    try {
        // Starts at least one answering thread, even when answering_threads is 0.
        for (std::size_t i = 0; i < std::max<std::size_t>(1, limits.answering_threads); ++i)
            raw->answering.emplace_back([raw] { raw->run_answering(); });
        raw->loop = std::thread([raw] { raw->run_loop(); });
    } catch (const std::system_error& error) {
        // Returning here destroys `out`, whose destructor stops and joins the threads already
        // started.
        return fail(std::string("media server: ") + error.what());
    }
    return out;
}

} // namespace velmora

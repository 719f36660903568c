/*
 * Drives a local HTTP server that serves files of an AssetScope under a secret path prefix, using
 * raw loopback sockets and hand-written HTTP/1.1 requests. Each request gets its own connection,
 * is read until the server closes it, and is split into status, header fields and body. The Served
 * fixture makes a temporary folder whose "backup" subfolder is the only one in scope, starts the
 * server with the given limits and takes the port from its base URL. The tests cover byte ranges,
 * percent-decoded names, refusals (links, paths out of scope, a wrong secret or Host), slow and
 * idle clients, and stopping while answers are open.
 */
#include "platform/linux/media_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "app/asset_scope.h"
#include "platform/linux/asset_request.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using testing::TempDir;

// A parsed answer; status stays 0 and the strings stay empty when the bytes did not start with a
// valid status line and header block.
struct HttpAnswer {
    int status = 0;
    std::string head; // the status line and the header fields
    std::string body;
    std::string header(std::string_view name) const {
        // The leading CRLF anchors the name to the start of a field line, so a name that appears
        // inside another field's value is not matched. Matching is exact and case-sensitive.
        const std::string key = "\r\n" + std::string(name) + ": ";
        const std::size_t at = head.find(key);
        if (at == std::string::npos)
            return "";
        const std::size_t from = at + key.size();
        // head keeps the CRLF after its last field, so every field's value has an end to search
        // for.
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

int port_of(const std::string& base) {
    const std::size_t colon = base.find(':', 7);
    return std::stoi(base.substr(colon + 1));
}

// Returns -1 when the connection is refused; the caller must check before sending.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{30, 0}; // generous: a loaded machine answers late, but it answers
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads until the server closes the connection (or the receive time-out passes).
HttpAnswer read_answer(int fd) {
    std::string raw;
    char buffer[65536];
    ssize_t n;
    // recv returns 0 when the server closes and -1 when the receive time-out expires, and both end
    // the loop.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        raw.append(buffer, static_cast<std::size_t>(n));
    HttpAnswer answer;
    const std::size_t end = raw.find("\r\n\r\n");
    // An empty answer (status 0) lets the tests' status checks fail without throwing.
    if (raw.substr(0, 9) != "HTTP/1.1 " || end == std::string::npos)
        return answer;
    // The status code is the three digits after "HTTP/1.1 ".
    answer.status = std::stoi(raw.substr(9, 3));
    answer.head = raw.substr(0, end + 2);
    answer.body = raw.substr(end + 4);
    return answer;
}

HttpAnswer get(int port, const std::string& target, const std::string& extra = "",
               const std::string& host = "") {
    const int fd = connect_to(port);
    if (fd < 0)
        return {};
    // The final CRLF after extra is the blank line that ends the header block.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " +
                                (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n" + extra +
                                "\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    HttpAnswer answer = read_answer(fd);
    ::close(fd);
    return answer;
}

// The path part of the page's address for a file: the base's secret, then the file's path
// percent-encoded as the page encodes it, then the page's version query.
std::string target_for(const MediaServer& server, const std::filesystem::path& file) {
    const std::string& base = server.base_url();
    // Everything from the first '/' after the scheme: the secret segment that prefixes every
    // served path.
    const std::string secret_path = base.substr(base.find('/', 7));
    // asset_uri_for_path returns kAssetOrigin followed by the encoded path, so removing the origin
    // leaves the encoded path that the page would request.
    return secret_path + asset_uri_for_path(file.string()).substr(kAssetOrigin.size()) + "?v=3";
}

// Members are destroyed in reverse order: the server stops first, then the scope, then the
// temporary folder.
struct Served {
    TempDir dir;
    AssetScope scope;
    std::unique_ptr<MediaServer> server;
    int port = 0;
    explicit Served(const MediaServerLimits& limits = {}) {
        std::filesystem::create_directories(dir / "backup");
        EXPECT_TRUE(scope.add_folder(dir / "backup"));
        auto started = MediaServer::start(scope, limits);
        EXPECT_TRUE(started);
        server = std::move(*started);
        port = port_of(server->base_url());
    }
};

// Repeating letters make each byte's value depend on its offset (letters(28) is "abc…zab"), so a
// wrongly placed range shows up in the body.
std::string letters(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + i % 26);
    return out;
}

TEST(MediaServer, RangeAnswers) {
    Served served;
    const std::string content = letters(1000);
    testing::spit(served.dir / "backup" / "v.mp4", content);
    const std::string target = target_for(*served.server, served.dir / "backup" / "v.mp4");
    struct Case {
        const char* range; // nullptr: no Range field
        int status;
        const char* content_range;
        std::size_t first, length;
    };
    const Case cases[] = {
        {nullptr, 200, "", 0, 1000},
        {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-18446744073709551615", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-99999999999999999999999", 206, "bytes 0-999/1000", 0, 1000},
        {"Bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=0-,0-", 206, "bytes 0-999/1000", 0, 1000}, // one part, never empty ones
        {"bytes=0-1, 5-6", 206, "bytes 0-6/1000", 0, 7},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=1000-1001,2000-", 416, "bytes */1000", 0, 0},
        {"items=0-1", 200, "", 0, 1000}, // another unit: ignored
        {"bytes=5-2", 200, "", 0, 1000}, // invalid: ignored
        {"bytes=x-", 200, "", 0, 1000},
    };
    for (const Case& c : cases) {
        const std::string label = c.range != nullptr ? c.range : "(none)";
        const HttpAnswer answer =
            get(served.port, target, c.range != nullptr ? "Range: " + std::string(c.range) + "\r\n" : "");
        EXPECT_EQ(answer.status, c.status) << label;
        EXPECT_EQ(answer.header("Content-Range"), c.content_range) << label;
        EXPECT_EQ(answer.body, content.substr(c.first, c.length)) << label;
        // This also holds for 416, where the body is empty and Content-Length must read "0".
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.length)) << label;
    }
}

// Names hold '#', '%', '?' and non-ASCII letters. "a%41.mp4" and "aA.mp4" sit side by side:
// decoding twice would turn the first into the second and serve "other".
TEST(MediaServer, NamesHoldingEscapesAreDecodedOnce) {
    Served served;
    const auto backup = served.dir / "backup";
    const std::pair<const char*, const char*> files[] = {
        {"Vacances #2.mp4", "hash"}, {"100%.mp4", "percent"},   {"a%41.mp4", "escape"},
        {"aA.mp4", "other"},         {"what?.mp4", "question"}, {"été 2024.mp4", "accent"},
    };
    for (const auto& [name, content] : files)
        testing::spit(backup / name, content);
    for (const auto& [name, content] : files) {
        const HttpAnswer answer = get(served.port, target_for(*served.server, backup / name));
        EXPECT_EQ(answer.status, 200) << name;
        EXPECT_EQ(answer.body, content) << name;
    }
}

TEST(MediaServer, KeepsToTheScopeTheSecretAndTheHost) {
    Served served;
    const auto backup = served.dir / "backup";
    std::filesystem::create_directories(backup / "2021");
    std::filesystem::create_directories(served.dir / "elsewhere");
    testing::spit(backup / "2021" / "v.mp4", "video");
    testing::spit(served.dir / "elsewhere" / "v.mp4", "secret");
    testing::spit(served.dir / "outside.mp4", "secret");
    // Links beneath the allowed folder are never followed, even to a file of the folder.
    std::filesystem::create_symlink(backup / "2021" / "v.mp4", backup / "link.mp4");
    std::filesystem::create_symlink(served.dir / "elsewhere", backup / "2022");
    const std::string good = target_for(*served.server, backup / "2021" / "v.mp4");

    EXPECT_EQ(get(served.port, good).body, "video");
    // A link is refused with 403 even when it points to a file in scope.
    EXPECT_EQ(get(served.port, target_for(*served.server, backup / "link.mp4")).status, 403);
    EXPECT_EQ(get(served.port, target_for(*served.server, backup / "2022" / "v.mp4")).status, 403);
    EXPECT_EQ(get(served.port, target_for(*served.server, served.dir / "outside.mp4")).status, 403);
    // A missing file in scope answers 404, which separates it from the 403 of a refusal.
    EXPECT_EQ(get(served.port, target_for(*served.server, backup / "missing.mp4")).status, 404);
    std::string wrong_secret = good;
    // The 32 characters after the leading '/' are the secret segment; zeroing them must give 404,
    // the same as an unknown path.
    wrong_secret.replace(1, 32, std::string(32, '0'));
    EXPECT_EQ(get(served.port, wrong_secret).status, 404);
    // The right port under the name "localhost" is still refused with 404.
    EXPECT_EQ(get(served.port, good, "", "localhost:" + std::to_string(served.port)).status, 404);
    // A second Host field makes the request malformed: 400.
    EXPECT_EQ(get(served.port, good, "Host: 127.0.0.1:" + std::to_string(served.port) + "\r\n").status, 400);
}

TEST(MediaServer, SlowClientsDoNotStopTheAnswers) {
    // Many clients send their request one byte at a time, never finishing, each byte well within
    // any per-read time-out; a normal request made meanwhile is answered.
    Served served;
    testing::spit(served.dir / "backup" / "v.mp4", "video");
    const std::string target = target_for(*served.server, served.dir / "backup" / "v.mp4");
    // At least 16 slow clients, and at least twice the hardware threads, so a server that gives
    // each waiting client its own thread would run out.
    const unsigned slow_count = std::max(16u, 2 * std::thread::hardware_concurrency());
    std::vector<int> slow;
    for (unsigned i = 0; i < slow_count; ++i) {
        const int fd = connect_to(served.port);
        ASSERT_GE(fd, 0);
        (void)::send(fd, "G", 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    // get blocks, so the normal request runs on another thread while this loop keeps the slow
    // clients trickling.
    auto normal = std::async(std::launch::async, [&] { return get(served.port, target); });
    // Trickles a byte to every slow client every 500 ms until the normal answer comes (within
    // testing::kHangLimit).
    const auto trickle_end = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (std::chrono::steady_clock::now() < trickle_end) {
        // The 500 ms wait also sets the trickle interval.
        if (normal.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready)
            break;
        for (const int fd : slow)
            (void)::send(fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ASSERT_EQ(normal.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "no answer while slow clients trickle";
    const HttpAnswer answer = normal.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "video");
    for (const int fd : slow)
        ::close(fd);
}

// With a 1.5 s header deadline and room for 4 waiting connections, the test can reach both limits
// quickly.
TEST(MediaServer, ASlowRequestEndsAtItsDeadlineAndTheOldestMakesRoom) {
    MediaServerLimits limits;
    limits.header_deadline = std::chrono::milliseconds(1500);
    limits.max_waiting = 4;
    Served served(limits);
    testing::spit(served.dir / "backup" / "v.mp4", "video");
    const std::string target = target_for(*served.server, served.dir / "backup" / "v.mp4");

    // A request still incomplete at its deadline is ended with 408, however steadily it trickles.
    const int trickler = connect_to(served.port);
    ASSERT_GE(trickler, 0);
    // The 200 ms receive time-out paces the loop at about one byte per 200 ms, well within any
    // per-read time-out.
    timeval short_wait{0, 200000};
    ::setsockopt(trickler, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    std::string got;
    bool closed = false;
    const auto trickle_end = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!closed && std::chrono::steady_clock::now() < trickle_end) {
        (void)::send(trickler, "G", 1, MSG_NOSIGNAL);
        char buffer[512];
        const ssize_t n = ::recv(trickler, buffer, sizeof buffer, 0);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        // The time-out reports EAGAIN or EWOULDBLOCK and means "nothing yet"; a return of 0, or
        // any other error, means the server closed the connection.
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    ::close(trickler);
    EXPECT_TRUE(closed);
    // The 408 status line must arrive before the close.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408");

    // More waiting connections than allowed: the oldest are dropped and a new request is answered.
    std::vector<int> slow;
    // Ten connections, each holding a partial request "GE", exceed max_waiting of 4, so the oldest
    // must be dropped.
    for (int i = 0; i < 10; ++i) {
        const int fd = connect_to(served.port);
        ASSERT_GE(fd, 0);
        (void)::send(fd, "GE", 2, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    const HttpAnswer answer = get(served.port, target);
    EXPECT_EQ(answer.body, "video");
    // The first ones were dropped when the later came: closed, with no answer (not the 408 of a
    // deadline).
    timeval wait{testing::kHangLimit.count(), 0};
    ::setsockopt(slow.front(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    // A long time-out, because a connection that is dropped yields either an orderly close (0) or
    // ECONNRESET, and never answer bytes.
    const ssize_t n = ::recv(slow.front(), &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
    for (const int fd : slow)
        ::close(fd);
}

TEST(MediaServer, StopsWhileAnswersAreOpen) {
    // A client that takes nothing of a large answer does not keep the server from stopping.
    auto served = std::make_unique<Served>();
    // 16 MiB is far more than the 16 bytes this client ever reads, so the answer is still being
    // written when the server stops.
    testing::spit(served->dir / "backup" / "big.mp4", letters(16 * 1024 * 1024));
    const int fd = connect_to(served->port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + target_for(*served->server, served->dir / "backup" / "big.mp4") +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served->port) + "\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[16];
    // At least one answer byte proves the transfer is under way before stopping.
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0); // the answer has begun
    // The test passes only if destroying the server returns while the client holds the connection
    // open and reads nothing.
    served->server.reset();
    ::close(fd);
}

} // namespace
} // namespace velmora

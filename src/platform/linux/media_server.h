// The loopback address from which the web view plays videos.
//
// The web view's media player (GStreamer) reads only http(s), file, blob and data addresses: a
// <video> from asset:// never loads. Videos are therefore served by a small HTTP server on
// 127.0.0.1 with the same rules as asset:// (the file opened once below an allowed folder of the
// asset scope, no link beneath it, regular files only), byte ranges for seeking (the asset scheme's
// range rules), bodies read from the file as the player takes them (TCP holds back the reads; each
// answer costs one fixed buffer) and no-store answers. Its addresses carry a random secret made at
// start-up, and requests naming another host are refused, so no other program or web page on the
// machine can read through it.
//
// Connections are read by one thread that waits on all of them at once: a client that sends its
// request slowly costs a socket and a buffer, never a thread, and is dropped when its request is not
// complete within the header deadline, or when it is the oldest of too many waiting connections. Only
// a complete request that names the secret and the right host reaches one of the answering threads;
// every connection ends after one answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora {

class AssetScope;

struct MediaServerLimits {
    // Time from the connection to the end of its request's header.
    std::chrono::milliseconds header_deadline{10000};
    // Size of a request's header.
    std::size_t max_header_bytes = 16 * 1024;
    // Connections still sending their request; a new one drops the oldest.
    std::size_t max_waiting = 64;
    // Answers sent at once, and complete requests waiting for one of them (more get 503).
    std::size_t answering_threads = 16;
    std::size_t max_queued = 32;
    // An answer whose client takes no byte for this long is ended.
    std::chrono::milliseconds stall_limit{60000};
};

class MediaServer {
  public:
    // Listens on 127.0.0.1 at a free port and serves on threads of its own until destroyed. `scope`
    // must outlive the server.
    static Result<std::unique_ptr<MediaServer>> start(const AssetScope& scope,
                                                      const MediaServerLimits& limits = {});
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // "http://127.0.0.1:PORT/SECRET": the page appends the percent-encoded absolute path (each byte
    // that needs it encoded once; the server decodes once).
    const std::string& base_url() const { return m_base; }

    struct Impl;

  private:
    explicit MediaServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::string m_base;
};

} // namespace velmora

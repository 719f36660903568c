// The loopback address from which the web view plays videos.
//
// The web view's media player (GStreamer) reads only http(s), file, blob and data addresses: a
// <video> from asset:// never loads. Videos are therefore served by a small HTTP server on
// 127.0.0.1 with the same rules as asset:// (the file's real path must lie in the asset scope,
// regular files only), byte ranges for seeking, bodies read from the file in chunks as the player
// asks (memory bounded however many requests are open) and no-store answers. Its addresses carry
// a random secret made at start-up, and requests naming another host are refused, so no other
// program or web page on the machine can read through it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmora {

class AssetScope;

class MediaServer {
  public:
    // Listens on 127.0.0.1 at a free port and serves on a thread of its own until destroyed.
    static Result<std::unique_ptr<MediaServer>> start(const AssetScope& scope);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // "http://127.0.0.1:PORT/SECRET": the page appends the percent-encoded absolute path.
    const std::string& base_url() const { return m_base; }

    struct Impl;

  private:
    explicit MediaServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::string m_base;
};

} // namespace velmora

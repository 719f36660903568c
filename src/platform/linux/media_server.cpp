#include "platform/linux/media_server.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "app/asset_scope.h"
#include "platform/linux/asset_request.h"
#include "platform/linux/embedded.h"

namespace velmora {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string random_secret() {
    std::random_device device;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i)
        out.push_back(kHex[device() & 15]);
    return out;
}

struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

void refuse(httplib::Response& res, int status) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content("", "text/plain");
}

} // namespace

struct MediaServer::Impl {
    httplib::Server server;
    std::thread thread;
};

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

MediaServer::~MediaServer() {
    m_impl->server.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(const AssetScope& scope) {
    auto impl = std::make_unique<Impl>();
    const std::string secret = random_secret();
    const int port = impl->server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return fail("media server: cannot listen on 127.0.0.1");
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string prefix = "/" + secret + "/";
    auto handler = [&scope, host, prefix](const httplib::Request& req, httplib::Response& res) {
        // Another Host is a page elsewhere reaching this port through a name of its own.
        if (req.get_header_value("Host") != host || req.path.compare(0, prefix.size(), prefix) != 0)
            return refuse(res, 404);
        auto path = asset_path_from_uri(std::string(kAssetOrigin) + "/" + req.path.substr(prefix.size()));
        if (!path)
            return refuse(res, 400);
        char resolved[PATH_MAX];
        if (::realpath(path->c_str(), resolved) == nullptr)
            return refuse(res, 404);
        if (!scope.allows(resolved))
            return refuse(res, 403);
        auto file = std::make_shared<OpenFile>();
        file->fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))
            return refuse(res, 404);
        res.set_header("Cache-Control", "no-store");
        res.set_header("Accept-Ranges", "bytes");
        const auto size = static_cast<std::size_t>(st.st_size);
        res.set_content_provider(size, std::string(mime_type_for(resolved)),
                                 [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     char buffer[kChunk];
                                     const std::size_t want = std::min(length, kChunk);
                                     ssize_t n;
                                     do {
                                         n = ::pread(file->fd, buffer, want, static_cast<off_t>(offset));
                                     } while (n < 0 && errno == EINTR);
                                     if (n <= 0)
                                         return false; // the file shrank or cannot be read: end the answer
                                     return sink.write(buffer, static_cast<std::size_t>(n));
                                 });
    };
    impl->server.Get(".*", handler);
    impl->thread = std::thread([server = &impl->server] { server->listen_after_bind(); });
    std::unique_ptr<MediaServer> out(new MediaServer(std::move(impl)));
    out->m_base = "http://" + host + "/" + secret;
    return out;
}

} // namespace velmora

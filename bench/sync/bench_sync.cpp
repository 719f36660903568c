// bench_sync make DIR [COUNT]        photos to serve (default 500 JPEGs of 1600 x 1200 with noise)
// bench_sync serve DIR PORT          serves them at /media/NAME=d on 127.0.0.1 until killed, and writes
//                                    DIR/curl.cfg for the same downloads with curl
// bench_sync fetch DIR PORT THREADS  download_items of every photo into DIR/out (emptied first)
#include "core/endpoints.h"
#include "settings/store.h"
#include "sync/run.h"

#include <httplib.h>
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/photos.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// Lists every entry of DIR/src with no filter on extension, sorted by name so that serve's
// curl.cfg and fetch's items take the photos in the same order.
std::vector<std::string> photo_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "src"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The photo is encoded once and the same bytes are written for every file, so only the trailer
// tells the files apart.
int make(const fs::path& dir, std::size_t count) {
    fs::create_directories(dir / "src");
    const std::string photo = bench::noisy_photo();
    for (std::size_t i = 0; i < count; ++i) {
        // A different trailer after the end marker makes every file's content its own.
        std::ofstream(dir / "src" / ("photo_" + std::to_string(i) + ".jpg"), std::ios::binary)
            << photo << "trailer-" << i;
    }
    std::printf("%zu photos of %zu bytes in %s\n", count, photo.size(), dir.c_str());
    return 0;
}

// The route takes everything between /media/ and a final =d as the file name under DIR/src and
// answers 404 when that file cannot be opened.
int serve(const fs::path& dir, int port) {
    httplib::Server server;
    server.Get(R"(/media/(.+)=d)", [&](const httplib::Request& req, httplib::Response& res) {
        std::ifstream in(dir / "src" / req.matches[1].str(), std::ios::binary);
        if (!in) {
            res.status = 404;
            return;
        }
        // The whole file is read into memory and sent as one body.
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        res.set_content(body, "image/jpeg");
    });
    // Writes one url and output pair per photo so curl fetches the same URLs into
    // DIR/curl-out/NAME; the file is written before listen, since listen does not return until the
    // server stops.
    std::ofstream cfg(dir / "curl.cfg");
    for (const std::string& name : photo_names(dir))
        cfg << "url = \"http://127.0.0.1:" << port << "/media/" << name << "=d\"\noutput = \""
            << (dir / "curl-out" / name).string() << "\"\n";
    cfg.close();
    std::printf("serving on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    // The return is 0 only if listen reports success.
    return server.listen("127.0.0.1", port) ? 0 : 1;
}

// Points the picker base and the only media origin at the local server and allows plain http to
// loopback before any download starts.
int fetch(const fs::path& dir, int port, std::uint64_t threads) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    Endpoints ends = default_endpoints();
    ends.picker_base = origin;
    ends.media_origins = {origin};
    ends.allow_loopback_http = true;
    set_endpoints(ends);
    // The output folder and the index file are removed so every run starts from nothing; removing
    // either when absent is not an error.
    fs::remove_all(dir / "out");
    fs::remove(dir / "out-index.txt");
    Settings settings;
    settings.downloadDir = (dir / "out").string();
    settings.threads = threads;
    auto sync = std::make_shared<Sync>();
    SyncDeps deps;
    deps.sync = sync;
    deps.store = std::make_shared<Store>(settings);
    // Every request for access gets the same fixed grant, so no sign-in takes part in the timing.
    deps.access = []() -> Result<AccessGrant> {
        return AccessGrant{"token", api_client(), download_client()};
    };
    // Any sleep download_items asks for returns at once, so waits do not count in the measured
    // time.
    deps.sleep = [](std::chrono::milliseconds) {};
    deps.index_file = dir / "out-index.txt";
    std::vector<Item> items;
    for (const std::string& name : photo_names(dir)) {
        Item item;
        item.id = name;
        item.createTime = "2024-06-01T12:00:00Z";
        item.mediaFile = MediaFile{origin + "/media/" + name, "image/jpeg", name, std::nullopt};
        items.push_back(std::move(item));
    }
    fs::create_directories(dir / "out");
    BackupRun run(dir / "out", deps.index_file);
    const auto start = std::chrono::steady_clock::now();
    download_items(deps, items, run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The rate divides all the items by the elapsed time, whether they were kept or failed.
    std::printf(
        "%llu kept, %llu failed, %.1f files/s\n", static_cast<unsigned long long>(sync->downloaded.load()),
        static_cast<unsigned long long>(sync->failed.load()), static_cast<double>(items.size()) / seconds);
    return sync->failed.load() == 0 ? 0 : 1;
}

} // namespace

// vips is started for every mode, since make encodes the photo with it.
int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc >= 3)
        return make(argv[2], argc > 3 ? std::stoul(argv[3]) : 500);
    if (mode == "serve" && argc >= 4)
        return serve(argv[2], std::stoi(argv[3]));
    if (mode == "fetch" && argc >= 5)
        return fetch(argv[2], std::stoi(argv[3]), std::stoull(argv[4]));
    std::fprintf(stderr, "usage: bench_sync make DIR [COUNT] | serve DIR PORT | fetch DIR PORT THREADS\n");
    return 2;
}

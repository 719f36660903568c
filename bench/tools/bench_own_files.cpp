// The readers of the program's own caches and settings, each over a file written at its bound, with
// the time of the read and the memory it took.
//
//   bench_own_files [geo|geo-short|ratios|ratios-short|settings|settings-past] [DIR]
//
// Without a name every case runs, each in a process of its own (so that each peak is its own). DIR
// (default: a folder under /tmp) holds the files; it is emptied first.
//   geo            geo-cache.json of kGeoCacheMaxBytes, points of some 100 bytes (a real scan's form),
//                  read by geo_cached (the answer alone, then checked against a backup folder)
//   geo-short      the same bound filled with the shortest points the form allows
//   ratios         both copies of gallery-ratios.txt at kRatioCacheMaxBytes, records of real thumbnail
//                  paths, read by two gallery loads of a backup of 20,000 photos
//   ratios-short   the same with the shortest records (some 24 bytes a line)
//   settings       settings.json at settings_file_max_bytes(), read by the start-up's Store::load
//   settings-past  a settings.json of 50 MB, past the bound: read as damaged
//
// Prints, per case: the file's size, what it holds, the time of each read and the growth of the peak
// resident size over the process before the read (the file is written in pieces, never held whole).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "library/gallery.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "tools/geo.h"

namespace fs = std::filesystem;

namespace {

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The processor time of the process so far (user and system).
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Writes `make(i)` for i = 0, 1, ... while the text fits in `bound` less `tail`, then `tail`, then
// spaces up to exactly `bound` bytes when `pad`; answers how many pieces went in.
template <class Make>
std::size_t write_at_bound(const fs::path& file, std::uint64_t bound, const std::string& head, Make make,
                           const std::string& tail, bool pad) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string buffer = head;
    std::uint64_t written = 0;
    std::size_t count = 0;
    for (;; ++count) {
        const std::string piece = make(count);
        if (written + buffer.size() + piece.size() + tail.size() > bound)
            break;
        buffer += piece;
        if (buffer.size() > (1u << 20)) {
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            written += buffer.size();
            buffer.clear();
        }
    }
    buffer += tail;
    if (pad)
        buffer.append(bound - written - buffer.size(), ' ');
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    return count;
}

void report(const char* name, std::uint64_t bytes, const std::string& holds, const std::string& reads,
            long before_kib) {
    std::printf("%-14s %7.1f MiB  %-34s %s  peak +%ld MiB\n", name, static_cast<double>(bytes) / (1 << 20),
                holds.c_str(), reads.c_str(), (peak_kib() - before_kib) / 1024);
}

int geo(const fs::path& dir, bool short_points) {
    const fs::path config = dir / "cfg";
    const fs::path backup = dir / "backup";
    fs::create_directories(config);
    fs::create_directories(backup);
    const auto point = [&](std::size_t i) {
        char text[160];
        const int n =
            short_points
                ? std::snprintf(text, sizeof text, "%s{\"lat\":1,\"lon\":2,\"m\":\"\",\"p\":\"%zx\"}",
                                i == 0 ? "" : ",", i)
                : std::snprintf(text, sizeof text,
                                "%s{\"lat\":%.14f,\"lon\":%.15f,\"m\":\"2023-07\",\"p\":\"2023/"
                                "%02zu/IMG_20230715_%06zu.jpg\"}",
                                i == 0 ? "" : ",", 48.85661234567891 + static_cast<double>(i % 997) * 1e-4,
                                2.350831234567891 + static_cast<double>(i % 991) * 1e-4, i % 12 + 1, i);
        return std::string(text, static_cast<std::size_t>(n));
    };
    const std::string tail = "],\"root\":\"" + backup.string() +
                             "\",\"scanned\":2000000,\"scannedAt\":\"2026-12-15T10:00:00+01:00\"}";
    const fs::path file = config / std::string(velmora::kGeoCacheName);
    const std::size_t count =
        write_at_bound(file, velmora::kGeoCacheMaxBytes, "{\"points\":[", point, tail, true);
    const long before = peak_kib();
    auto start = std::chrono::steady_clock::now();
    double cpu = cpu_seconds();
    const std::string plain = velmora::geo_cached_text(config).value_or("");
    const double read_s = seconds_since(start);
    const double read_cpu = cpu_seconds() - cpu;
    start = std::chrono::steady_clock::now();
    cpu = cpu_seconds();
    const std::string checked = velmora::geo_cached_text(config, backup).value_or("");
    const double checked_s = seconds_since(start);
    const double checked_cpu = cpu_seconds() - cpu;
    char reads[200];
    std::snprintf(reads, sizeof reads,
                  "geo_cached %.2f s (cpu %.2f), checked against the backup %.2f s (cpu %.2f)", read_s,
                  read_cpu, checked_s, checked_cpu);
    report(short_points ? "geo-short" : "geo", fs::file_size(file), std::to_string(count) + " points", reads,
           before);
    return plain == "null" || plain.empty() ? 1 : 0;
}

int ratios(const fs::path& dir, bool short_records) {
    const fs::path config = dir / "cfg";
    const fs::path data = dir / "data";
    const fs::path backup = dir / "backup";
    fs::create_directories(config);
    fs::create_directories(data);
    // 20,000 photos without thumbnails: each load looks every one up and measures none.
    for (int month = 1; month <= 12; ++month) {
        char name[32];
        std::snprintf(name, sizeof name, "2023/%02d", month);
        fs::create_directories(backup / name);
        for (int i = 0; i < 20000 / 12; ++i)
            std::ofstream(backup / name / ("IMG_" + std::to_string(i) + ".jpg")) << "x";
    }
    const std::string thumbs = (backup / "vignettes").string();
    const auto record = [&](std::size_t i) {
        char text[200];
        const int n = short_records ? std::snprintf(text, sizeof text, "/v/%012zx\t1.3333\n", i)
                                    : std::snprintf(text, sizeof text,
                                                    "%s/%04zu/%02zu/IMG_20230715_%07zu.jpg\t1.3333\n",
                                                    thumbs.c_str(), 2000 + i % 25, i % 12 + 1, i);
        return std::string(text, static_cast<std::size_t>(n));
    };
    std::size_t count = 0;
    for (const fs::path& folder : {config, data})
        count = write_at_bound(folder / "gallery-ratios.txt", velmora::kRatioCacheMaxBytes, "", record, "",
                               false);
    const long before = peak_kib();
    char reads[200];
    auto start = std::chrono::steady_clock::now();
    double cpu = cpu_seconds();
    const std::string first = velmora::gallery_answer(backup, config, data);
    const double first_s = seconds_since(start);
    const double first_cpu = cpu_seconds() - cpu;
    start = std::chrono::steady_clock::now();
    cpu = cpu_seconds();
    const std::string second = velmora::gallery_answer(backup, config, data);
    const double second_s = seconds_since(start);
    const double second_cpu = cpu_seconds() - cpu;
    std::snprintf(reads, sizeof reads, "gallery_load %.2f s (cpu %.2f), then %.2f s (cpu %.2f)", first_s,
                  first_cpu, second_s, second_cpu);
    report(short_records ? "ratios-short" : "ratios", 2 * fs::file_size(config / "gallery-ratios.txt"),
           "2 x " + std::to_string(count) + " records", reads, before);
    return first == second ? 0 : 1;
}

int settings(const fs::path& dir, bool past) {
    const fs::path config = dir / "cfg";
    fs::create_directories(config);
    ::setenv("VELMORA_CONFIG_DIR", config.c_str(), 1);
    ::setenv("VELMORA_DATA_DIR", (dir / "data").c_str(), 1);
    const std::uint64_t size = past ? 50'800'000 : velmora::settings_file_max_bytes();
    // folderSources at its bounds, then the rest of the record, then spaces up to the size.
    velmora::Settings record;
    const std::string folder(velmora::kMaxFolderSourcesBytes / velmora::kMaxFolderSources, '\x01');
    record.folderSources.assign(velmora::kMaxFolderSources, folder);
    std::string text = velmora::settings_to_json(record);
    if (text.size() > size)
        text.resize(size);
    text.append(size - text.size(), ' ');
    std::ofstream(config / "settings.json", std::ios::binary) << text;
    text = std::string();
    const long before = peak_kib();
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    const auto store = velmora::Store::load();
    const double load_s = seconds_since(start);
    const double load_cpu = cpu_seconds() - cpu;
    char reads[160];
    std::snprintf(reads, sizeof reads, "Store::load %.3f s (cpu %.3f)", load_s, load_cpu);
    report(past ? "settings-past" : "settings", size,
           std::to_string(store->get().folderSources.size()) + " import folders kept", reads, before);
    return 0;
}

int run(const std::string& name, const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    if (name == "geo" || name == "geo-short")
        return geo(dir, name == "geo-short");
    if (name == "ratios" || name == "ratios-short")
        return ratios(dir, name == "ratios-short");
    if (name == "settings" || name == "settings-past")
        return settings(dir, name == "settings-past");
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path dir =
        argc >= 3 ? fs::path(argv[2]) : fs::temp_directory_path() / "velmora-bench-own-files";
    if (argc >= 2)
        return run(argv[1], dir);
    int failed = 0;
    for (const char* name : {"geo", "geo-short", "ratios", "ratios-short", "settings", "settings-past"}) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0)
            std::_Exit(run(name, dir));
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%s failed\n", name);
            failed = 1;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return failed;
}

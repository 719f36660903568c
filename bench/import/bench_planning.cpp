// The planning of one Takeout folder of N photos, each with its JSON sidecar and an edited copy
// without one (the edited copies are dated from the original's sidecar by its stem).
//
//   bench_planning make ARCHIVE [COUNT]   (default 32000 photos + 32000 edited copies, one folder)
//   bench_planning plan ARCHIVE           phase 1 (the sidecar index), then the listing and dating
//   bench_planning list ARCHIVE           the same, then every planned item, one a line
//
// `plan` prints the seconds of each step and how the items were dated.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <zip.h>

#include "media/archive.h"
#include "takeout/job.h"
#include "takeout/scanner.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time this thread has used: what a step costs whatever else the machine runs.
double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int make(const fs::path& archive, std::size_t count) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za == nullptr)
        return 1;
    const std::string folder = "Takeout/Google Photos/Photos from 2019/";
    std::vector<std::string> contents;
    contents.reserve(count * 3);
    const std::int64_t start = 1546300800; // 2019-01-01
    const auto add = [&](const std::string& name, std::string bytes) {
        contents.push_back(std::move(bytes));
        const std::string& data = contents.back();
        const zip_int64_t index =
            zip_file_add(za, (folder + name).c_str(), zip_source_buffer(za, data.data(), data.size(), 0),
                         ZIP_FL_ENC_UTF_8);
        if (index >= 0)
            zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = fmt::format("PXL_20190501_{:09}.jpg", i);
        add(name + ".supplemental-metadata.json",
            fmt::format(R"({{"title":"{}","photoTakenTime":{{"timestamp":"{}"}}}})", name,
                        start + static_cast<std::int64_t>(i) * 600));
        add(name, fmt::format("photo {}", i));
        add(fmt::format("PXL_20190501_{:09}-edited.jpg", i), fmt::format("edited {}", i));
    }
    return zip_close(za) == 0 ? 0 : 1;
}

// One planned item a line, to compare two builds' plans of the same archive.
void print_items(const std::vector<velmora::ImportItem>& items) {
    for (const auto& item : items) {
        const auto& source = std::get<velmora::ZipEntrySource>(item.source);
        fmt::print("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", source.index, source.entry, item.name, item.album,
                   item.size, item.date ? std::to_string(*item.date) : "-", static_cast<int>(item.dateSource),
                   item.edited ? 1 : 0);
    }
}

int plan(const fs::path& archive_path, bool list) {
    velmora::ImportJob job;
    velmora::SourceLists sources;
    sources.archives = {archive_path};
    velmora::SidecarIndex index;
    auto start = Clock::now();
    double cpu = thread_cpu_seconds();
    velmora::OpenArchives opened;
    velmora::index_sidecars(sources, job, index, &opened);
    const double phase1 = seconds_since(start);
    const double phase1_cpu = thread_cpu_seconds() - cpu;

    // As the import does: the archive phase 1 opened is listed without reading it again.
    const auto kept = opened.find(archive_path.native());
    if (kept == opened.end()) {
        fmt::print(stderr, "unreadable archive\n");
        return 1;
    }
    const velmora::ZipArchive* archive = &kept->second;
    start = Clock::now();
    cpu = thread_cpu_seconds();
    const auto items = velmora::plan_zip_items(*archive, archive_path, index, true);
    const double planning = seconds_since(start);
    const double planning_cpu = thread_cpu_seconds() - cpu;
    if (list) {
        fmt::print("sidecars {}  log lines {}  items {}\n", index.indexedSidecars, job.take_log().size(),
                   items.size());
        print_items(velmora::plan_zip_items(*archive, archive_path, index, false));
        print_items(items);
        return 0;
    }
    std::size_t by_sidecar = 0;
    for (const auto& item : items)
        by_sidecar += item.dateSource == velmora::DateSource::sidecar;
    fmt::print("sidecars {}  phase 1 {:.3f} s (cpu {:.3f} s)  planning {:.3f} s (cpu {:.3f} s)  items {}  "
               "dated by sidecar {}\n",
               index.indexedSidecars, phase1, phase1_cpu, planning, planning_cpu, items.size(), by_sidecar);
    return by_sidecar == items.size() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "make")
        return make(argv[2], argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 32000);
    if (mode == "plan" || mode == "list")
        return plan(argv[2], mode == "list");
    fmt::print(stderr, "usage: bench_planning make ARCHIVE [COUNT] | plan ARCHIVE | list ARCHIVE\n");
    return 2;
}

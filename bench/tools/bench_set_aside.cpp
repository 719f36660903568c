// Setting exact copies aside in one month folder, for timing from outside: the work per copy must not
// grow with the month.
//
//   bench_set_aside make DIR [FILES] [COPIES]   writes FILES photos (default 20000) in DIR/backup/2021/07
//                                               and a copy "NAME (1).jpg" of each of the first COPIES
//                                               (default 2000), byte for byte, every file with its
//                                               thumbnail; the groups to resolve go to DIR/groups.json
//   bench_set_aside run DIR                     puts back what an earlier run set aside (the copies and
//                                               their thumbnails), searches the backup (untimed: the
//                                               set-aside moves only what the last search grouped),
//                                               then resolves the groups, keeping the originals, and
//                                               prints what moved and the set-aside's own time
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/core.h>
#include <tbb/task_arena.h>

#include "core/job.h"
#include "core/json.h"
#include "media/fingerprint.h"
#include "media/thumbnails.h"
#include "tools/duplicates.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void write_thumbnail(const fs::path& root, const fs::path& file) {
    const fs::path thumb = velmora::thumbnail_file(root, file);
    fs::create_directories(thumb.parent_path());
    write(thumb, "thumbnail");
}

velmora::json candidate(const fs::path& root, const std::string& key) {
    const fs::path file = root / key;
    velmora::json c = velmora::json::object();
    c["dated"] = true;
    c["hash"] = *velmora::file_fingerprint(file);
    c["height"] = 48;
    c["path"] = key;
    c["size"] = fs::file_size(file);
    c["thumbSize"] = fs::file_size(velmora::thumbnail_file(root, file)); // as the search notes it
    c["width"] = 64;
    return c;
}

int make(const fs::path& dir, std::size_t count, std::size_t copies) {
    const fs::path root = dir / "backup";
    const fs::path month = root / "2021" / "07";
    fs::create_directories(month);
    velmora::json groups = velmora::json::array();
    for (std::size_t i = 0; i < count; ++i) {
        // A few KB each, every photo different.
        const std::string bytes = fmt::format("photo {} {}", i, std::string(2000 + i % 1000, 'x'));
        const std::string name = fmt::format("IMG_{:06}", i);
        write(month / (name + ".jpg"), bytes);
        write_thumbnail(root, month / (name + ".jpg"));
        if (i >= copies)
            continue;
        write(month / (name + " (1).jpg"), bytes);
        write_thumbnail(root, month / (name + " (1).jpg"));
        velmora::json group = velmora::json::object();
        group["files"] = velmora::json::array(
            {candidate(root, "2021/07/" + name + ".jpg"), candidate(root, "2021/07/" + name + " (1).jpg")});
        group["keep"] = 0;
        groups.push_back(std::move(group));
    }
    velmora::json args = velmora::json::object();
    args["groups"] = std::move(groups);
    write(dir / "groups.json", args.dump());
    fmt::print("{} photos and {} copies in {}\n", count, copies, month.string());
    return 0;
}

int run(const fs::path& dir) {
    const fs::path root = dir / "backup";
    std::ifstream in(dir / "groups.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const velmora::json args = velmora::json::parse(text.str());
    // What an earlier run set aside comes back, with its thumbnail, so that every run does the same.
    std::size_t restored = 0;
    for (const velmora::json& group : args["groups"]) {
        const std::string key = group["files"][1]["path"].get<std::string>();
        const fs::path aside = root / "_doublons" / key;
        if (fs::exists(aside) && !fs::exists(root / key)) {
            fs::rename(aside, root / key);
            ++restored;
        }
        if (velmora::thumbnail_missing(root, root / key))
            write_thumbnail(root, root / key);
    }
    {
        tbb::task_arena arena;
        velmora::JobState search;
        search.begin("duplicates_find");
        (void)velmora::duplicates_find(arena, search, root);
    }
    velmora::JobState job;
    job.begin("duplicates_resolve");
    const auto start = std::chrono::steady_clock::now();
    const auto result = velmora::duplicates_resolve(job, root, args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    fmt::print("{} restored; {} set aside in {:.3f} s\n", restored, (*result)["moved"].dump(), seconds);
    return (*result)["moved"].get<std::size_t>() == args["groups"].size() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_set_aside make DIR [FILES] [COPIES] | run DIR\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path dir = argv[2];
    if (mode == "make")
        return make(dir, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20000,
                    argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 2000);
    if (mode == "run")
        return run(dir);
    return 2;
}

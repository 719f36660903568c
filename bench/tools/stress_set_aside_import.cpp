// The set-aside of exact copies and a Takeout import side by side, run again and again: the import
// brings videos that share the stem (and so the thumbnail) of copies being set aside, and after each
// run every photo and video of the month must have its thumbnail.
//
//   stress_set_aside_import make DIR        a month of 3,000 small photos IMG_i.JPG and 1,500 exact
//                                           copies IMG_i (1).JPG in DIR/template/2021/07, each with its
//                                           thumbnail, and 60 small videos (FFmpeg) in DIR/videos
//   stress_set_aside_import run DIR RUNS [FIRST]
//                                           runs FIRST (default 0) to FIRST + RUNS - 1 (the run's
//                                           number sets its timing); each run: a fresh backup from the
//                                           template, the search (duplicates_find), then the set-aside
//                                           (duplicates_resolve) on one thread and, on another, the import of
//                                           a zip of the 60 videos named IMG_i (1).MP4 for 60 stems of copies
//                                           being set aside, dated into the same month by their sidecars. The
//                                           two are timed so that the set-aside passes those stems while the
//                                           import places the videos, at an offset that moves from run to run
//                                           (timing_of). Prints one line per run with the offset reached and
//                                           every file left without its thumbnail; exits 1 when any is.
//
// Both jobs run as the program runs them, each on its own thread; the data folder is DIR/work/data.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/core.h>
#include <tbb/task_arena.h>
#include <vips/vips8>
#include <zip.h>

#include "core/job.h"
#include "core/json.h"
#include "core/process.h"
#include "core/real_dir.h"
#include "media/thumbnails.h"
#include "takeout/importer.h"
#include "tools/duplicates.h"

#include "support/photos.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPhotos = 3000;
constexpr int kCopies = 1500;
constexpr int kVideos = 60;
constexpr std::int64_t kJuly2021 = 1625140800; // 2021-07-01T12:00:00Z

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int make(const fs::path& dir) {
    if (VIPS_INIT("stress") != 0)
        return 2;
    const fs::path root = dir / "template";
    fs::remove_all(root);
    const fs::path month = root / "2021" / "07";
    const std::string photo = velmora::bench::jpeg_bytes(
        vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)) + 90, 85);
    const std::string thumbnail = velmora::bench::jpeg_bytes(
        vips::VImage::black(32, 24, vips::VImage::option()->set("bands", 3)) + 90, 80);
    for (int i = 1; i <= kPhotos; ++i) {
        const std::string bytes = velmora::bench::numbered(photo, static_cast<std::size_t>(i));
        std::vector<fs::path> files{month / fmt::format("IMG_{}.JPG", i)};
        if (i <= kCopies)
            files.push_back(month / fmt::format("IMG_{} (1).JPG", i));
        for (const fs::path& file : files) {
            write(file, bytes);
            write(velmora::thumbnail_file(root, file), thumbnail);
        }
    }
    const fs::path videos = dir / "videos";
    fs::create_directories(videos);
    for (int v = 0; v < kVideos; ++v) {
        const fs::path out = videos / fmt::format("{}.mp4", v);
        if (fs::exists(out))
            continue;
        const auto code = velmora::run_program(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             fmt::format("testsrc=size=96x64:rate=5:duration=2:decimals=0,hue=h={}", v * 6), "-c:v", "mpeg4",
             "-metadata", fmt::format("title=clip {}", v), out.string()},
            std::chrono::seconds(60));
        if (!code || *code != 0 || !fs::exists(out)) {
            std::fprintf(stderr, "ffmpeg failed for %s\n", out.c_str());
            return 2;
        }
    }
    std::printf("made %d photos, %d copies, %d videos\n", kPhotos, kCopies, kVideos);
    return 0;
}

// The zip of the videos, one per stem, in the order given, with their sidecars.
bool write_zip(const fs::path& path, const fs::path& videos, const std::vector<std::string>& stems) {
    std::vector<std::string> contents;
    contents.reserve(stems.size() * 2);
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za == nullptr)
        return false;
    for (std::size_t v = 0; v < stems.size(); ++v) {
        const std::string name = stems[v] + ".MP4";
        contents.push_back(read(videos / fmt::format("{}.mp4", v)));
        contents.push_back(fmt::format(R"({{"title":"{}","photoTakenTime":{{"timestamp":"{}"}}}})", name,
                                       kJuly2021 + static_cast<std::int64_t>(v) * 3600));
    }
    for (std::size_t v = 0; v < stems.size(); ++v) {
        const std::string folder = "Takeout/Google Photos/Photos from 2021/";
        const std::string name = stems[v] + ".MP4";
        for (const auto& [entry, bytes] : {std::pair{folder + name, &contents[2 * v]},
                                           std::pair{folder + name + ".json", &contents[2 * v + 1]}})
            if (zip_file_add(za, entry.c_str(), zip_source_buffer(za, bytes->data(), bytes->size(), 0),
                             ZIP_FL_ENC_UTF_8) < 0)
                return false;
    }
    return zip_close(za) == 0;
}

// Every photo and video below the month without its thumbnail, and the temporaries left.
std::vector<std::string> missing_thumbnails(const fs::path& root) {
    std::vector<std::string> missing;
    for (const auto& entry : fs::recursive_directory_iterator(root / "2021" / "07")) {
        if (!entry.is_regular_file())
            continue;
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".part"))
            missing.push_back(name + " (part file left)");
        else if (velmora::thumbnail_missing(root, entry.path()))
            missing.push_back(name);
    }
    for (const auto& entry : fs::directory_iterator(root / "vignettes" / "2021" / "07"))
        if (entry.path().filename().string().ends_with(".tmp.jpg"))
            missing.push_back(entry.path().filename().string() + " (temporary left)");
    return missing;
}

struct Timing {
    std::string what;
    enum class Start { import_before_search, set_aside_after, aligned } start = Start::aligned;
    // set_aside_after: from the import's first copy to the set-aside's start; aligned: from the
    // import's first copy to the set-aside's reaching the first group of the videos' stems
    std::chrono::milliseconds offset{0};
};

// The run's timing, in a cycle of 20: the import started before the search; the set-aside started
// 1.5 s after the import's first copy; or, in 18 runs of 20, both started so that the set-aside
// reaches the groups of the videos' stems at an offset from the import's first copy that sweeps
// -40 to +40 ms over the runs (the import places its 60 videos, and the set-aside passes their
// groups, in a few dozen milliseconds each).
Timing timing_of(int run) {
    const int k = run % 20;
    if (k == 0)
        return {"import before the search", Timing::Start::import_before_search, {}};
    if (k == 1)
        return {"set-aside 1500 ms after the first copy", Timing::Start::set_aside_after,
                std::chrono::milliseconds(1500)};
    const std::chrono::milliseconds offset(-40 + (run * 37) % 81);
    return {fmt::format("block reached {:+} ms from the first copy", offset.count()), Timing::Start::aligned,
            offset};
}

using Seconds = std::chrono::duration<double>;

// When each side reached its marks, watched from a thread of its own.
struct Marks {
    std::atomic<bool> ended{false};
    std::atomic<bool> placed{false}; // first_copy is set
    Clock::time_point import_start, resolve_start, first_copy, last_copy, block_start, block_end;
};

// The videos are seen as they take their names in the month (a watch on the folder), the set-aside's
// groups by its count of groups handled.
void watch_marks(Marks& marks, const fs::path& month, const velmora::JobState& resolve_job,
                 std::uint64_t block, std::uint64_t span) {
    auto watch = velmora::FolderWatch::open();
    auto folder = velmora::RealDir::open(month, {}, velmora::RealDir::Missing::fail);
    if (!watch || !folder || !watch->watch(*folder))
        return;
    int placed = 0;
    bool start = false, end = false;
    while (!marks.ended.load() && !(placed >= kVideos && start && end)) {
        const auto now = Clock::now();
        for (const auto& added : watch->take().added)
            if (added.name.ends_with(".MP4")) {
                if (placed == 0) {
                    marks.first_copy = now;
                    marks.placed.store(true);
                }
                if (++placed == kVideos)
                    marks.last_copy = now;
            }
        const std::uint64_t done = resolve_job.done.load();
        if (!start && done > block)
            marks.block_start = now, start = true;
        if (!end && done >= block + span)
            marks.block_end = now, end = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

int run(const fs::path& dir, int runs, int first) {
    if (VIPS_INIT("stress") != 0)
        return 2;
    const fs::path work = dir / "work";
    const fs::path root = work / "backup";
    ::setenv("VELMORA_DATA_DIR", (work / "data").c_str(), 1);
    ::setenv("VELMORA_CONFIG_DIR", (work / "config").c_str(), 1);
    int failed_runs = 0;
    int overlapping = 0; // runs where the set-aside passed the block while the import copied its videos
    std::size_t missing_total = 0;
    // What the last runs took: from the import's start to its first copy, and per group of the
    // set-aside before the block.
    std::vector<Seconds> import_latencies{Seconds(0.03)};
    std::vector<Seconds> reaches_per_group{Seconds(0.0002)};
    const auto median = [](std::vector<Seconds> last) {
        if (last.size() > 9)
            last.erase(last.begin(), last.end() - 9);
        std::sort(last.begin(), last.end());
        return last[last.size() / 2];
    };
    for (int r = first; r < first + runs; ++r) {
        fs::remove_all(work);
        fs::create_directories(work / "data");
        const auto c0 = Clock::now();
        fs::copy(dir / "template", root, fs::copy_options::recursive);
        // The import puts each file on the disk: without this, its first one would wait for the
        // whole fresh copy to be written, a pause that varies from run to run.
        ::sync();
        const double copy_seconds = std::chrono::duration<double>(Clock::now() - c0).count();

        // The groups come out of a search, so their order (largest first) is known only then; the
        // videos take the stems of one block of consecutive groups, which moves from run to run.
        // The videos take the stems of every `spacing`-th group from `block` on: spaced, the set-aside
        // passes them at about the pace at which the import copies them.
        static const int spacings[] = {6, 1, 4, 10, 6, 3};
        const int spacing = spacings[r % std::size(spacings)];
        const int span = (kVideos - 1) * spacing + 1;
        const int block = 20 + (r * 211) % (kCopies - span - 40);
        const Timing timing = timing_of(r);

        velmora::JobState find_job;
        velmora::JobState resolve_job;
        velmora::ImportJob import_job;
        std::atomic<bool> import_ended{false};
        std::atomic<bool> resolve_ended{false};
        std::optional<velmora::Result<velmora::ImportDone>> imported;
        std::optional<velmora::Result<velmora::json>> resolved;
        velmora::json groups;
        std::vector<std::string> stems;
        const fs::path zip = work / "takeout.zip";
        const auto t0 = Clock::now();

        double find_seconds = 0, resolve_seconds = 0, import_seconds = 0;
        const auto find = [&] {
            const auto f0 = Clock::now();
            tbb::task_arena arena;
            groups = velmora::duplicates_find(arena, find_job, root)["groups"];
            find_seconds = std::chrono::duration<double>(Clock::now() - f0).count();
        };
        const auto start_import = [&] {
            return std::thread([&] {
                velmora::ImportRequest request;
                request.sources = {zip.string()};
                request.downloadDir = root.string();
                request.includeEdited = true;
                request.threads = 4;
                const auto i0 = Clock::now();
                imported = velmora::run_import_job(request, import_job);
                import_seconds = std::chrono::duration<double>(Clock::now() - i0).count();
                import_ended.store(true);
            });
        };
        const auto start_resolve = [&] {
            return std::thread([&] {
                velmora::json args = velmora::json::object();
                args["groups"] = groups;
                const auto r0 = Clock::now();
                resolved = velmora::duplicates_resolve(resolve_job, root, args);
                resolve_seconds = std::chrono::duration<double>(Clock::now() - r0).count();
                resolve_ended.store(true);
            });
        };
        const auto stems_of_block = [&] {
            for (int g = block; g < block + span; g += spacing) {
                const std::string key = groups[static_cast<std::size_t>(g)]["files"][1]["path"];
                stems.push_back(fs::path(key).stem().string());
            }
            return write_zip(zip, dir / "videos", stems);
        };

        std::thread importer, resolver;
        Marks marks;
        std::thread watcher;
        const auto begin_import = [&] {
            marks.import_start = Clock::now();
            importer = start_import();
        };
        const auto begin_resolve = [&] {
            marks.resolve_start = Clock::now();
            resolver = start_resolve();
        };
        if (timing.start == Timing::Start::import_before_search) {
            // The stems must be known before the search: the block as a search orders it, read from
            // a search made here first.
            find();
            if (!stems_of_block())
                return 2;
            groups = velmora::json();
            watcher =
                std::thread([&] { watch_marks(marks, root / "2021" / "07", resolve_job, block, span); });
            begin_import();
            find();
            begin_resolve();
        } else {
            find();
            if (!stems_of_block())
                return 2;
            watcher =
                std::thread([&] { watch_marks(marks, root / "2021" / "07", resolve_job, block, span); });
            if (timing.start == Timing::Start::set_aside_after) {
                begin_import();
                while (!marks.placed.load() && !import_ended.load())
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                std::this_thread::sleep_for(timing.offset);
                begin_resolve();
            } else {
                // The gap between the two starts from what the last runs took to reach their marks.
                const Seconds reach = median(reaches_per_group) * block;
                const Seconds gap = median(import_latencies) + Seconds(timing.offset) - reach;
                if (gap.count() >= 0) {
                    begin_import();
                    std::this_thread::sleep_until(marks.import_start +
                                                  std::chrono::duration_cast<Clock::duration>(gap));
                    begin_resolve();
                } else {
                    begin_resolve();
                    std::this_thread::sleep_until(marks.resolve_start +
                                                  std::chrono::duration_cast<Clock::duration>(-gap));
                    begin_import();
                }
            }
        }
        resolver.join();
        importer.join();
        marks.ended.store(true);
        watcher.join();
        if (marks.first_copy != Clock::time_point{})
            import_latencies.push_back(marks.first_copy - marks.import_start);
        if (marks.block_start != Clock::time_point{})
            reaches_per_group.push_back(Seconds(marks.block_start - marks.resolve_start) / block);
        const double achieved = ms(marks.first_copy, marks.block_start);
        const double passing = ms(marks.block_start, marks.block_end);
        const double copying = ms(marks.first_copy, marks.last_copy);
        const bool overlap = marks.block_start <= marks.last_copy && marks.first_copy <= marks.block_end;
        overlapping += overlap ? 1 : 0;
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

        std::vector<std::string> problems = missing_thumbnails(root);
        if (!resolved || !*resolved)
            problems.push_back("set-aside failed");
        else if ((**resolved)["moved"] != kCopies)
            problems.push_back(fmt::format("set-aside moved {}", (**resolved)["moved"].dump()));
        if (!imported || !*imported)
            problems.push_back("import failed");
        else if (import_job.copied.load() != kVideos || import_job.failed.load() != 0)
            problems.push_back(fmt::format("import copied {}, failed {}", import_job.copied.load(),
                                           import_job.failed.load()));
        // Which side left each video's thumbnail: the copy's kept (the video was there before the
        // set-aside looked), or one made from the video (by the import, or by the set-aside again).
        int kept = 0, made = 0;
        for (const std::string& stem : stems) {
            const fs::path video = root / "2021" / "07" / (stem + ".MP4");
            if (!fs::is_regular_file(video))
                problems.push_back(stem + ".MP4 not in the month");
            const auto size = velmora::picture_size(velmora::thumbnail_file(root, video));
            if (size && size->width == 32)
                ++kept;
            else if (size)
                ++made;
        }
        std::printf(
            "run %d: %s: reached at %+.1f ms%s (block %d, every %d, passed in %.1f ms, videos copied in %.1f "
            "ms), "
            "%.2f s (copy %.2f, search %.2f, set-aside %.2f, import %.2f), video thumbnails kept %d / "
            "made %d, %s\n",
            r, timing.what.c_str(), achieved, overlap ? ", overlapping" : "", block, spacing, passing,
            copying, seconds, copy_seconds, find_seconds, resolve_seconds, import_seconds, kept, made,
            problems.empty() ? "every file has its thumbnail" : "FAILED");
        for (const std::string& p : problems)
            std::printf("    %s\n", p.c_str());
        if (std::getenv("STRESS_LOG") != nullptr)
            for (const std::string& line : import_job.take_log())
                std::printf("    import: %s\n", line.c_str());
        std::fflush(stdout);
        missing_total += problems.size();
        failed_runs += problems.empty() ? 0 : 1;
    }
    std::printf("%d runs (%d where the set-aside passed the videos' stems while the import copied them), %d "
                "failed, %zu problems\n",
                runs, overlapping, failed_runs, missing_total);
    return failed_runs == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "make")
        return make(argv[2]);
    if (argc >= 4 && std::string(argv[1]) == "run")
        return run(argv[2], std::atoi(argv[3]), argc >= 5 ? std::atoi(argv[4]) : 0);
    std::fprintf(stderr, "usage: stress_set_aside_import make DIR | run DIR RUNS [FIRST]\n");
    return 2;
}

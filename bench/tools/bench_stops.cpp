// How long a stop takes to end a long job, phase by phase: from the moment the stop flag is set to
// the job's done event, through the real runners (run_tool, run_face_scan) and their lifecycle.
//
//   bench_stops make DIR [FILES] [BIG_MIB]   writes DIR/list: FILES small photos (default 100,000) in
//                                            50 month folders, each with its thumbnail, DIR/issues:
//                                            24,300 of those photos without thumbnails (each one an
//                                            issue of the check), and DIR/big: one video of BIG_MIB
//                                            (default 1024) and its byte-for-byte copy "NAME (1)"
//   bench_stops run DIR [ROUNDS] [PHASE]     times ROUNDS stops (default 10) in each phase, or only in
//                                            those whose name holds PHASE; with DIR/dups (written by
//                                            bench_duplicates make DIR/dups COUNT) the search's reading
//                                            and comparing of the files of shared names too
//
// Each phase is measured once without a stop (how long the job stays in it); each round then starts
// the job again, waits until the phase begins, waits a random part of its length, stops the job and
// times the done event. A round whose phase ended before the stop is counted apart ("late"). The
// figures printed: median and largest latency in milliseconds, how many done events said the run
// stopped (a stop that came once the work was done rightly leaves a whole answer), "whole": the
// answers that read whole although the job had entered fewer items than it set out to when the stop
// came, a stop not honoured (always 0), and the median number of issues the check's answers kept.
#include "core/job.h"
#include "core/json.h"
#include "core/lang.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "tools/tools.h"

#include "faces/scan.h"
#include "media/thumbnails.h"
#include "support/photos.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// The photos of DIR/issues, and how many issues a stopped check has found when it is stopped.
constexpr std::size_t kIssuesFiles = 24300;
constexpr std::uint64_t kIssuesAtStop = 10000;

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

int make(const fs::path& dir, std::size_t files, std::size_t big_mib) {
    // One small whole JPEG for every photo: the checks find nothing to say of them.
    const std::string photo =
        velmora::bench::jpeg_bytes(vips::VImage::gaussnoise(32, 24).cast(VIPS_FORMAT_UCHAR), 75);
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path folder =
            dir / "list" / fmt::format("{}", 2000 + i % 25) / fmt::format("{:02}", 1 + i % 2);
        if (i < 50)
            fs::create_directories(folder);
        const fs::path file = folder / fmt::format("IMG_{:06}.jpg", i);
        write(file, photo);
        // Every photo has its thumbnail, as in a backup kept by the program: the checks find nothing.
        const fs::path thumb = thumbnail_file(dir / "list", file);
        if (i < 50)
            fs::create_directories(thumb.parent_path());
        write(thumb, photo);
    }
    // The check's answer grows with what it finds: a backup where every photo lacks its thumbnail.
    for (std::size_t i = 0; i < kIssuesFiles; ++i) {
        const fs::path folder =
            dir / "issues" / fmt::format("{}", 2000 + i % 25) / fmt::format("{:02}", 1 + i % 2);
        if (i < 50)
            fs::create_directories(folder);
        write(folder / fmt::format("IMG_{:06}.jpg", i), photo);
    }
    const fs::path big = dir / "big" / "2024" / "02";
    fs::create_directories(big);
    {
        std::mt19937_64 rng(57);
        std::vector<std::uint64_t> block(1 << 17); // 1 MiB
        std::ofstream a(big / "VID_000001.mp4", std::ios::binary | std::ios::trunc);
        std::ofstream b(big / "VID_000001 (1).mp4", std::ios::binary | std::ios::trunc);
        for (std::size_t m = 0; m < big_mib; ++m) {
            for (auto& word : block)
                word = rng();
            a.write(reinterpret_cast<const char*>(block.data()),
                    static_cast<std::streamsize>(block.size() * 8));
            b.write(reinterpret_cast<const char*>(block.data()),
                    static_cast<std::streamsize>(block.size() * 8));
        }
    }
    fs::create_directories(dir / "mirror");
    fmt::print("{} photos under {}, {} without thumbnails under {}, two copies of {} MiB under {}\n", files,
               (dir / "list").string(), kIssuesFiles, (dir / "issues").string(), big_mib, big.string());
    return 0;
}

// The done event of one run, with the moment it went out.
struct DoneWatch {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> at;
    json payload;

    EmitFn emitter(const std::string& done_event) {
        return [this, done_event](const std::string& name, const std::string& text) {
            if (name != done_event)
                return;
            const auto now = Clock::now();
            std::lock_guard lock(mutex);
            at = now;
            payload = json::parse(text);
            changed.notify_all();
        };
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return at.has_value(); });
    }
};

// One phase of one job: how to start the job and how to tell the phase from the job's state.
struct Phase {
    std::string name;
    std::function<void(JobState&, const EmitFn&)> run; // blocks until the done event went out
    std::string done_event;
    std::function<bool(JobState&)> in_phase;
    std::function<void()> prepare = {}; // before each run, when set
};

bool stopped(const json& payload) {
    if (payload.contains("stopped"))
        return true;
    const auto result = payload.find("result");
    return result != payload.end() && result->is_object() && result->contains("stopped");
}

struct Round {
    double latency_ms = 0;
    bool late = false; // the phase had ended before the stop
    bool said_stopped = false;
    bool items_left = false; // fewer items entered than the job set out to do when the stop came
    std::size_t issues = 0;  // the issues the answer kept (the integrity check)
};

std::size_t issues_in(const json& payload) {
    const auto result = payload.find("result");
    if (result == payload.end() || !result->is_object())
        return 0;
    const auto issues = result->find("issues");
    return issues != result->end() && issues->is_array() ? issues->size() : 0;
}

// Runs the job; when `delay` is given, stops it that long after the phase began. Answers the round,
// or, without a delay, the phase's length in ms (the job is stopped as the phase ends).
Round run_once(const Phase& phase, std::shared_ptr<JobState> job, std::optional<double> delay_ms) {
    DoneWatch watch;
    if (phase.prepare)
        phase.prepare();
    job->begin(phase.name);
    std::thread runner([&] { phase.run(*job, watch.emitter(phase.done_event)); });
    const auto poll = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    while (!phase.in_phase(*job) && !job->stop.load()) {
        std::lock_guard lock(watch.mutex);
        if (watch.at)
            break;
        poll();
    }
    const auto begun = Clock::now();
    Round round;
    if (delay_ms) {
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(*delay_ms * 1000)));
        round.late = !phase.in_phase(*job);
    } else {
        while (phase.in_phase(*job))
            poll();
        round.latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    }
    job->paused = false;
    job->stop = true;
    const auto stop_at = Clock::now();
    const std::uint64_t total = job->total.load();
    round.items_left = total > 0 && job->done.load() < total && job->running.load();
    watch.wait();
    runner.join();
    if (delay_ms) {
        round.latency_ms = std::chrono::duration<double, std::milli>(*watch.at - stop_at).count();
        round.said_stopped = stopped(watch.payload);
        round.issues = issues_in(watch.payload);
    }
    return round;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int run(const fs::path& dir, int rounds, const std::string& only) {
    UI_ENGLISH = true;
    const fs::path scratch = fs::temp_directory_path() / fmt::format("bench_stops_{}", ::getpid());
    fs::create_directories(scratch / "config");
    ::setenv("VELMORA_CONFIG_DIR", (scratch / "config").c_str(), 1);
    const fs::path list = dir / "list";
    const fs::path big = dir / "big";

    Settings settings;
    settings.downloadDir = list.string();
    settings.mirrorDir = (dir / "mirror").string();
    auto store = std::make_shared<Store>(settings);

    const auto tool = [&](const std::string& name, const fs::path& root) {
        return [=](JobState& job, const EmitFn& emit) {
            ToolEnv env;
            env.store = store;
            env.emit = emit;
            env.index_file = scratch / "index.txt";
            // The runner holds the record by a shared pointer; the bench's own outlives it.
            std::shared_ptr<JobState> held(&job, [](JobState*) {});
            run_tool(ToolRun{name, root, json(), held, env});
        };
    };
    const auto status_is = [](std::string text) {
        return [text](JobState& job) { return job.snapshot().status == text && job.running.load(); };
    };
    // The tools that set no status of their own while they list: the total is set once the listing ended.
    const auto listing = [](JobState& job) { return job.running.load() && job.total.load() == 0; };
    auto faces = std::make_shared<Faces>();
    const auto face_scan_of = [&](const fs::path& root, const fs::path& index_file) {
        return [&, root, index_file](JobState&, const EmitFn& emit) {
            FaceScanRun scan;
            scan.root = root;
            scan.index_file = index_file;
            scan.faces = faces;
            scan.emit = emit;
            scan.load_models = [](int) -> Result<FaceModels> { return FaceModels{}; };
            scan.analyse = [](const FaceModels&, const ScanEntry& entry) {
                PhotoFaces record;
                record.key = entry.key;
                record.size = entry.size;
                return record;
            };
            run_face_scan(scan);
        };
    };
    // A scan of an empty folder with an index at its bound: the phase is the reading of the index, which
    // the scan leaves as it is (nothing new). Written at the phase's first run.
    const fs::path empty = scratch / "empty";
    const fs::path full_index = scratch / "full" / "index.bin";
    const auto write_full_index = [&] {
        if (fs::exists(full_index))
            return;
        fs::create_directories(empty);
        FacesIndex index;
        std::uint64_t bytes = kFacesIndexHeaderBytes;
        const std::vector<Face> faces_of(2);
        for (std::uint64_t i = 0;; ++i) {
            // Keys of 40 bytes and a face and a half a photo, as a library of a million photos has them.
            const std::string key = fmt::format("2019/03/IMG_{:08}_{:015}.jpg", i % 100000000, i);
            const std::size_t count = 1 + i % 2;
            const std::uint64_t record = faces_index_record_bytes(key.size(), count);
            if (bytes + record > kMaxFacesIndexBytes)
                break;
            index.append(key, std::span<const Face>(faces_of.data(), count), i, 320, 240);
            bytes += record;
        }
        if (auto written = write_faces_index(full_index, index); !written) {
            std::fprintf(stderr, "%s\n", written.error().message.c_str());
            std::exit(1);
        }
    };
    const auto face_scan = face_scan_of(list, scratch / "faces" / "index.bin");

    std::vector<Phase> phases = {
        {"integrity_check, listing", tool("integrity_check", list), "tool-done", listing},
        {"integrity_check, reading", tool("integrity_check", list), "tool-done",
         [](JobState& job) { return job.running.load() && job.total.load() > 0; }},
        {"duplicates_find", tool("duplicates_find", list), "tool-done", status_is("Listing files…")},
        {"thumbs_missing", tool("thumbs_missing", list), "tool-done",
         status_is("Looking for missing thumbnails…")},
        {"index_existing", tool("index_existing", list), "tool-done", listing},
        {"geo_scan", tool("geo_scan", list), "tool-done", status_is("Listing photos…")},
        {"mirror", tool("mirror", list), "tool-done", status_is("Listing files…")},
        {"faces", face_scan, "faces-done", status_is("Listing photos…")},
        {"faces, reading a full index", face_scan_of(empty, full_index), "faces-done",
         status_is("Listing photos…"), write_full_index},
        {"duplicates_find, comparing", tool("duplicates_find", big), "tool-done",
         [](JobState& job) { return job.running.load() && job.total.load() == 2 && job.done.load() == 2; }},
    };
    // The copy of a large video to the mirror (while its part file is there), from an empty mirror
    // each time.
    const fs::path copies = dir / "mirror" / "2024" / "02";
    phases.push_back({"mirror, copying a large file", tool("mirror", big), "tool-done",
                      [copies](JobState& job) {
                          std::error_code ec;
                          return job.running.load() && (fs::exists(copies / "VID_000001.mp4.part", ec) ||
                                                        fs::exists(copies / "VID_000001 (1).mp4.part", ec));
                      },
                      [&] {
                          std::error_code ec;
                          fs::remove_all(dir / "mirror" / "2024", ec);
                      }});
    // A check stopped once it has found about 10,000 issues (one per photo read, each lacking its
    // thumbnail), of 24,300 photos: its answer keeps them all.
    if (fs::is_directory(dir / "issues")) {
        phases.push_back({"integrity_check, 10,000 issues", tool("integrity_check", dir / "issues"),
                          "tool-done", [](JobState& job) {
                              const std::uint64_t done = job.done.load();
                              return job.running.load() && done >= kIssuesAtStop &&
                                     done < kIssuesAtStop + 1000;
                          }});
    }
    // With the backup of bench_duplicates in DIR/dups: the files of shared names read and compared,
    // and the last tenth of them.
    if (fs::is_directory(dir / "dups")) {
        phases.push_back({"duplicates_find, shared names", tool("duplicates_find", dir / "dups"), "tool-done",
                          [](JobState& job) { return job.running.load() && job.total.load() > 0; }});
        phases.push_back({"duplicates_find, last tenth", tool("duplicates_find", dir / "dups"), "tool-done",
                          [](JobState& job) {
                              const std::uint64_t total = job.total.load();
                              return job.running.load() && total > 0 && job.done.load() * 10 >= total * 9;
                          }});
    }

    std::mt19937_64 rng(4);
    fmt::print("{:<30} {:>9} {:>9} {:>9} {:>7} {:>6} {:>8} {:>6} {:>7}\n", "phase", "length ms", "median ms",
               "max ms", "rounds", "late", "stopped", "whole", "issues");
    for (const Phase& phase : phases) {
        if (!only.empty() && phase.name.find(only) == std::string::npos)
            continue;
        const auto job = phase.name.starts_with("faces") ? faces->job : std::make_shared<JobState>();
        const double length = run_once(phase, job, std::nullopt).latency_ms;
        std::vector<double> latencies;
        std::vector<double> issues;
        int late = 0;
        int said = 0;
        int whole_with_items_left = 0; // a stop not honoured: must stay 0
        for (int r = 0; r < rounds; ++r) {
            std::uniform_real_distribution<double> at(0.0, length);
            const Round round = run_once(phase, job, at(rng));
            if (round.late) {
                ++late;
                continue;
            }
            latencies.push_back(round.latency_ms);
            issues.push_back(static_cast<double>(round.issues));
            said += round.said_stopped ? 1 : 0;
            whole_with_items_left += round.items_left && !round.said_stopped ? 1 : 0;
        }
        const double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
        fmt::print("{:<30} {:>9.0f} {:>9.1f} {:>9.1f} {:>7} {:>6} {:>8} {:>6} {:>7.0f}\n", phase.name, length,
                   median(latencies), worst, latencies.size(), late, said, whole_with_items_left,
                   median(issues));
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_stops make DIR [FILES] [BIG_MIB] | run DIR [ROUNDS] [PHASE]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path dir = argv[2];
    if (mode == "make") {
        if (VIPS_INIT(argv[0]) != 0)
            return 1;
        return make(dir, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000,
                    argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1024);
    }
    if (mode == "run")
        return run(dir, argc > 3 ? std::atoi(argv[3]) : 10, argc > 4 ? argv[4] : "");
    return 2;
}

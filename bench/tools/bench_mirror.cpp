// The second-drive copy and its status over a backup folder, for timing from outside.
//
//   bench_mirror copy BACKUP MIRROR     one run of the mirror tool (MIRROR must exist); prints its result
//   bench_mirror status BACKUP MIRROR   the status of the mirror; prints its answer
//
// The run's record goes to the settings of VELMORA_CONFIG_DIR: point it at a scratch folder.
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/job.h"
#include "core/json.h"
#include "tools/mirror.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_mirror copy|status BACKUP MIRROR\n");
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path backup = argv[2];
    if (mode == "status") {
        std::puts(dump_compact(mirror_status_json(mirror_status_scan(backup, argv[3]))).c_str());
        return 0;
    }
    if (mode != "copy")
        return 2;
    Settings settings;
    settings.downloadDir = backup.string();
    settings.mirrorDir = argv[3];
    Store store(settings);
    JobState job;
    job.begin("mirror");
    auto result = run_mirror(job, backup, store);
    for (const auto& line : job.take_log())
        std::fprintf(stderr, "%s\n", line.c_str());
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    std::puts(dump_compact(*result).c_str());
    return (*result)["failed"].get<std::uint64_t>() == 0 ? 0 : 1;
}

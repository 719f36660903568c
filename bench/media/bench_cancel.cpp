// bench_cancel [ROUNDS] [HOLD_MS]
// How long a stop takes to end a verified download whose peer stalls mid-body: a stand-in on
// 127.0.0.1 sends the first 1000 bytes of 100000 and then nothing. Each round waits until those bytes
// are in, waits a varying part of HOLD_MS (default 1000) so that the stop falls anywhere between two
// looks, stops the job and times the return of download_verified. Prints every time, the median and
// the largest (goal: under 1 s, the stop being looked at every 100 ms).
#include "core/endpoints.h"
#include "core/job.h"
#include "media/download.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace velmora;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int hold_ms = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (rounds <= 0 || hold_ms < 0) {
        std::fprintf(stderr, "usage: bench_cancel [ROUNDS] [HOLD_MS]\n");
        return 2;
    }
    // Each round's answer holds until the round is over, so that the server's workers come back.
    std::atomic<int> round_over{-1};
    httplib::Server server;
    std::atomic<int> current{0};
    server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        const int mine = current.load();
        res.set_content_provider(100000, "application/octet-stream",
                                 [&, mine](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         const std::string part(1000, 'p');
                                         sink.write(part.data(), part.size());
                                         return true;
                                     }
                                     while (round_over.load() < mine)
                                         std::this_thread::sleep_for(5ms);
                                     return false;
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(1ms);
    Endpoints ends = default_endpoints();
    ends.allow_loopback_http = true;
    set_endpoints(ends);

    const fs::path dest =
        fs::temp_directory_path() / ("bench-cancel-" + std::to_string(::getpid()) + ".part");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stall";
    std::vector<double> times;
    bool left = false;
    for (int round = 0; round < rounds; ++round) {
        current = round;
        JobState job;
        job.begin("bench");
        Result<void> result;
        std::thread worker([&] { result = download_verified(job, url, dest, 100000, "", "bench"); });
        while (job.done.load() < 1000)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds((round * 7919) % (hold_ms + 1)));
        const auto start = std::chrono::steady_clock::now();
        job.stop = true;
        worker.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        round_over = round;
        times.push_back(seconds);
        left = left || fs::exists(dest);
        std::printf("round %d: %.3f s (%s)\n", round + 1, seconds,
                    result ? "finished" : result.error().message.c_str());
        std::fflush(stdout);
    }
    server.stop();
    listener.join();
    std::sort(times.begin(), times.end());
    std::printf("stop to return: median %.3f s, largest %.3f s over %d rounds; partial file left: %s\n",
                times[times.size() / 2], times.back(), rounds, left ? "yes" : "no");
    return 0;
}

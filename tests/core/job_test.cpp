#include "core/job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/event_recorder.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using Recorder = testing::EventRecorder;

TEST(JobState, BeginRefusesWhileRunningAndChangesNothing) {
    JobState job;
    ASSERT_TRUE(job.begin("first"));
    job.set_status("working");
    job.done = 7;
    job.total = 9;
    job.paused = true;
    job.stop = true;

    EXPECT_FALSE(job.begin("second"));
    const JobStatus status = job.snapshot();
    EXPECT_EQ(status, (JobStatus{"first", true, true, 7, 9, "working"}));
    EXPECT_TRUE(job.stop.load());
}

TEST(JobState, BeginAfterAStoppedJobResetsEverythingButPendingLines) {
    JobState job;
    ASSERT_TRUE(job.begin("old"));
    job.set_status("old status");
    job.log("left over");
    job.done = 3;
    job.total = 4;
    job.stop = true;
    job.paused = true;
    job.running = false;

    ASSERT_TRUE(job.begin("new"));
    EXPECT_EQ(job.snapshot(), (JobStatus{"new", true, false, 0, 0, ""}));
    EXPECT_FALSE(job.stop.load());
    const auto lines = job.take_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" left over"));
}

TEST(JobState, ExactlyOneOfManySimultaneousBeginsWins) {
    for (int round = 0; round < 50; ++round) {
        JobState job;
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                if (job.begin("job" + std::to_string(i)))
                    winners.fetch_add(1);
            });
        }
        go = true;
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(winners.load(), 1);
    }
}

TEST(JobState, EveryLogLineIsTakenExactlyOnce) {
    JobState job;
    constexpr int kWriters = 6;
    constexpr int kLines = 2000;
    std::atomic<int> writers_left{kWriters};
    std::mutex taken_mutex;
    std::vector<std::string> taken;
    auto taker = [&] {
        for (;;) {
            const bool last = writers_left.load() == 0;
            auto lines = job.take_log();
            {
                std::lock_guard lock(taken_mutex);
                taken.insert(taken.end(), lines.begin(), lines.end());
            }
            if (last)
                return;
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i)
                job.log("w" + std::to_string(w) + "-" + std::to_string(i));
            writers_left.fetch_sub(1);
        });
    }
    std::thread taker_a(taker);
    std::thread taker_b(taker);
    for (auto& t : threads)
        t.join();
    taker_a.join();
    taker_b.join();

    ASSERT_EQ(taken.size(), static_cast<size_t>(kWriters * kLines));
    std::set<std::string> texts;
    for (const auto& line : taken)
        texts.insert(line.substr(9));
    EXPECT_EQ(texts.size(), taken.size());
    EXPECT_TRUE(job.take_log().empty());
}

TEST(JobState, LogLineIsLocalTimeThenText) {
    JobState job;
    job.log("x");
    const auto lines = job.take_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d x)"))) << lines[0];
}

TEST(JobStatus, JsonKeepsItsKeyOrderAndPayloadHasTwoElements) {
    const JobStatus status{"thumbs_missing", true, false, 2, 5, "Créer"};
    EXPECT_EQ(
        job_progress_payload(status, {}),
        R"([{"name":"thumbs_missing","running":true,"paused":false,"done":2,"total":5,"status":"Créer"},[]])");
    EXPECT_EQ(job_progress_payload(JobStatus{}, {"a", "b"}),
              R"([{"name":"","running":false,"paused":false,"done":0,"total":0,"status":""},["a","b"]])");
}

TEST(JobProgressTicker, AJobThatEndedBeforeTheFirstPassStillGetsOneEvent) {
    auto recorder = std::make_shared<Recorder>();
    auto job = std::make_shared<JobState>();
    job->log("line");
    job_progress_ticker(Recorder::emitter(recorder), "tool-progress", job, 5ms);
    const auto events = recorder->copy();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "tool-progress");
    EXPECT_EQ(events[0].payload[0]["running"], false);
    EXPECT_EQ(events[0].payload[1].size(), 1u);
}

TEST(JobProgressTicker, EmitsWhileRunningAndEndsWithRunningFalse) {
    auto recorder = std::make_shared<Recorder>();
    auto job = std::make_shared<JobState>();
    ASSERT_TRUE(job->begin("t"));
    std::thread ticker([&] { job_progress_ticker(Recorder::emitter(recorder), "faces-progress", job, 5ms); });
    job->log("one");
    std::this_thread::sleep_for(50ms);
    job->log("two");
    job->running = false;
    ticker.join();

    const auto events = recorder->copy();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().payload[0]["running"], true);
    EXPECT_EQ(events.back().payload[0]["running"], false);
    std::vector<std::string> lines;
    for (const auto& e : events)
        for (const auto& l : e.payload[1])
            lines.push_back(l.get<std::string>().substr(9));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(EnterItem, StopWhilePausedWakesTheWorkerWhichSkipsUncounted) {
    JobState job;
    ASSERT_TRUE(job.begin("t"));
    job.paused = true;
    std::atomic<bool> answered{false};
    std::atomic<bool> answer{true};
    std::thread worker([&] {
        answer = enter_item(job);
        answered = true;
    });
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(answered.load());
    const auto asked = std::chrono::steady_clock::now();
    job.paused = false;
    job.stop = true;
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_FALSE(answer.load());
    EXPECT_EQ(job.done.load(), 0u);

    job.stop = false;
    EXPECT_TRUE(enter_item(job));
    EXPECT_EQ(job.done.load(), 1u);
}

} // namespace
} // namespace velmora

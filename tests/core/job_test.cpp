/*
 * Exercises the job machinery through its public calls: JobState's begin, snapshot and log, the
 * JSON progress payload and the ticker that emits it, the item gate enter_item, and the shared
 * lifecycle in which claim_job must succeed before start_job runs a JobLaunch of callbacks. The
 * lifecycle tests send events to a recorder or a sink and check the order a page would receive. In
 * that order a last progress event shows running false, and exactly one done event comes last.
 * Replacing start_thread lets a test hold, reorder or fail the two threads a start creates, to
 * probe races around the stop flag and the done event. Tests that set the global UI_ENGLISH put it
 * back afterwards.
 */
#include "core/job.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/lang.h"
#include "support/event_recorder.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using Recorder = testing::EventRecorder;

// A begin that is refused must leave the running job exactly as it was. The stop flag is checked
// on its own because JobStatus holds name, running, paused, done, total and status, but not stop.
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

// Clearing running by hand stands for a job that has ended. The next begin then zeroes the
// counters, status, pause and stop. It keeps the unread log line, which still has its time-of-day
// prefix in front of " left over".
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

// All eight threads spin on go so that their begin calls land together. Each of the 50 rounds must
// produce exactly one true answer, which shows that begin tests and sets running as one step.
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

// Six writers push 12000 lines while two takers drain them. The count check shows that no line was
// lost. The set of texts, with the time prefix cut off, shows that no line was taken twice.
TEST(JobState, EveryLogLineIsTakenExactlyOnce) {
    JobState job;
    constexpr int kWriters = 6;
    constexpr int kLines = 2000;
    std::atomic<int> writers_left{kWriters};
    std::mutex taken_mutex;
    std::vector<std::string> taken;
    auto taker = [&] {
        for (;;) {
            // writers_left is read before the take. A pass that saw zero writers therefore takes
            // after every push has ended, so its take drains whatever is left. Reading it after
            // the take could end the loop with lines still queued.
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
    // The line is the local time as HH:MM:SS in 24-hour form, one space, then the text exactly as
    // it was logged.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d x)"))) << lines[0];
}

// Keys come out in declaration order, not sorted, and the accented status is written as is. The
// payload is always a two-element array: the status object, then the log lines passed in, which
// may be empty.
TEST(JobStatus, JsonKeepsItsKeyOrderAndPayloadHasTwoElements) {
    const JobStatus status{"thumbs_missing", true, false, 2, 5, "Créer"};
    EXPECT_EQ(
        job_progress_payload(status, {}),
        R"([{"name":"thumbs_missing","running":true,"paused":false,"done":2,"total":5,"status":"Créer"},[]])");
    EXPECT_EQ(job_progress_payload(JobStatus{}, {"a", "b"}),
              R"([{"name":"","running":false,"paused":false,"done":0,"total":0,"status":""},["a","b"]])");
}

// begin was never called, so running is false from the start. The ticker, called on this thread,
// still emits once with the pending line and then returns.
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

// Clearing running makes the ticker finish with a final event that shows running false. The lines
// gathered across all events must be exactly "one" then "two", so no pass lost or repeated a line.
TEST(JobProgressTicker, EmitsWhileRunningAndEndsWithRunningFalse) {
    auto recorder = std::make_shared<Recorder>();
    auto job = std::make_shared<JobState>();
    ASSERT_TRUE(job->begin("t"));
    std::thread ticker([&] { job_progress_ticker(Recorder::emitter(recorder), "faces-progress", job, 5ms); });
    job->log("one");
    // The ticker has emitted while the job runs (on a loaded machine its thread may start late).
    EXPECT_TRUE(testing::wait_until([&] { return !recorder->copy().empty(); }));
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

// enter_item blocks while the job is paused; after 400 ms it still has not answered. Unpausing and
// stopping together must wake it within kHangLimit, and it returns false without counting the
// item. Once stop is cleared, the next call passes and counts done up to 1.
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
    EXPECT_LT(std::chrono::steady_clock::now() - asked, testing::kHangLimit);
    EXPECT_FALSE(answer.load());
    EXPECT_EQ(job.done.load(), 0u);

    job.stop = false;
    EXPECT_TRUE(enter_item(job));
    EXPECT_EQ(job.done.load(), 1u);
}

// A record of its own kind, as every job kind has one: the lifecycle reaches only its flags.
struct OwnRecord {
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    // JobLog keeps only the three newest untaken lines, as the JobLog test shows. A burst of five
    // pushes can therefore drop the first two before a progress pass takes them.
    JobLog log{3};
};

// Builds a launch whose progress payload is [running, lines taken from the log] and whose work
// pushes five lines and returns {"ok":true}. The lambdas copy the shared_ptrs, so the record and
// the release flag outlive the test's own handles for as long as the job threads need them.
JobLaunch counting_launch(const std::shared_ptr<Recorder>& recorder, const std::shared_ptr<OwnRecord>& job,
                          std::shared_ptr<std::atomic<bool>> release = nullptr) {
    JobLaunch launch;
    launch.emit = Recorder::emitter(recorder);
    launch.progress_event = "own-progress";
    launch.period = 5ms;
    launch.progress = [job] {
        json lines = job->log.take();
        return dump_compact(json::array({job->running.load(), lines}));
    };
    launch.done_event = "own-done";
    launch.work = [job, release] {
        // With no release flag the work starts at once; otherwise it spins until the test sets the
        // flag.
        while (release && !release->load())
            std::this_thread::sleep_for(1ms);
        for (int i = 0; i < 5; ++i)
            job->log.push("line " + std::to_string(i));
        return std::string(R"({"ok":true})");
    };
    return launch;
}

TEST(JobLifecycle, OfSimultaneousStartsExactlyOneWinsAndItEndsWithAProgressThenTheDone) {
    for (int round = 0; round < 20; ++round) {
        auto recorder = std::make_shared<Recorder>();
        auto job = std::make_shared<OwnRecord>();
        // The job runs until every start was tried, so a late start meets it still running.
        auto release = std::make_shared<std::atomic<bool>>(false);
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                // The && runs start_job only for the thread whose claim succeeded, so only a
                // winning claim can launch the job.
                if (claim_job(job_flags(job)) &&
                    start_job(job_flags(job), counting_launch(recorder, job, release)))
                    winners.fetch_add(1);
            });
        go = true;
        for (auto& t : threads)
            t.join();
        *release = true;
        ASSERT_EQ(winners.load(), 1);

        // The checks below look only at events recorded up to the done event.
        recorder->wait_for("own-done");
        const auto events = recorder->copy();
        ASSERT_GE(events.size(), 2u);
        // The job thread sends a progress event showing running false before the done event, and
        // only one done event goes out.
        const auto done =
            std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "own-done"; });
        EXPECT_TRUE(std::any_of(events.begin(), done, [](const auto& e) {
            return e.name == "own-progress" && e.payload[0] == false;
        }));
        EXPECT_EQ(
            std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "own-done"; }),
            1);
        // running is already false by the time the done event is recorded.
        EXPECT_FALSE(job->running.load());
    }
}

// The stop command of every kind: wakes a paused job, then asks it to stop.
void ask_stop(OwnRecord& job) {
    job.paused = false;
    job.stop = true;
}

// A stop asked as soon as the start answered, before either thread of the job ran and so before
// the first progress event, reaches the work: nothing between the claim and the work clears it.
TEST(JobLifecycle, AStopAskedBeforeTheFirstProgressEventIsHonoured) {
    // The stop must reach the work both for a job left running and for one that was paused before
    // the stop came.
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused at once" : "running");
        auto recorder = std::make_shared<Recorder>();
        auto job = std::make_shared<OwnRecord>();
        ASSERT_TRUE(claim_job(job_flags(job)));
        JobLaunch launch = counting_launch(recorder, job);
        // The work of a long job: items until the stop, each behind the pause gate.
        launch.work = [job] {
            int items = 0;
            // pause_gate returns false once stop is set, so a stop asked before the work began
            // yields zero items. The 5000 cap bounds the loop either way. The result records the
            // item count and whether stop was seen.
            while (pause_gate(job->paused, job->stop, 1ms) && items < 5000) {
                ++items;
                std::this_thread::sleep_for(1ms);
            }
            return dump_compact(json{{"items", items}, {"stopped", job->stop.load()}});
        };
        // Both threads are held until the stop was asked.
        std::vector<std::function<void()>> held;
        // start_job hands both thread bodies to this hook without running them. The test asks the
        // stop first and only then starts real threads for them.
        launch.start_thread = [&held](std::function<void()> body) { held.push_back(std::move(body)); };
        ASSERT_TRUE(start_job(job_flags(job), std::move(launch)));
        ASSERT_EQ(held.size(), 2u);
        // No event has gone out yet, because start_job itself emitted nothing before the threads
        // ran.
        EXPECT_TRUE(recorder->copy().empty());
        job->paused = paused;
        ask_stop(*job);
        std::vector<std::thread> threads;
        for (auto& body : held)
            threads.emplace_back(std::move(body));
        for (auto& t : threads)
            t.join();
        const auto done = recorder->wait_for("own-done");
        EXPECT_EQ(done.raw, R"({"items":0,"stopped":true})");
        EXPECT_FALSE(job->running.load());
        // The end of the lifecycle clears paused but leaves stop set.
        EXPECT_FALSE(job->paused.load());
        // The stop stays asked until the next claim, which clears it.
        EXPECT_TRUE(job->stop.load());
        ASSERT_TRUE(claim_job(job_flags(job)));
        EXPECT_FALSE(job->stop.load());
    }
}

// The events of one job, in order: what the page sees of its end.
void expect_ends_with_error(const std::vector<testing::RecordedEvent>& events, const std::string& done) {
    const auto done_at =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "own-done"; });
    // A fatal assertion in this helper returns only from the helper; the calling test goes on with
    // the failure recorded.
    ASSERT_NE(done_at, events.end());
    EXPECT_EQ(done_at->raw, done);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "own-done"; }),
              1);
    // The progress events before the done carried the error line and showed the job ended; nothing
    // follows the done.
    EXPECT_EQ(done_at + 1, events.end());
    EXPECT_TRUE(std::any_of(events.begin(), done_at, [](const testing::RecordedEvent& e) {
        return e.name == "own-progress" && e.payload[1].size() == 1 &&
               e.payload[1][0].get<std::string>().find("Error: ") != std::string::npos;
    }));
    EXPECT_TRUE(std::any_of(events.begin(), done_at,
                            [](const auto& e) { return e.name == "own-progress" && e.payload[0] == false; }));
}

// Three kinds of throw: bad_alloc, an exception with a message, and a non-exception value. Each
// must report "Error: " plus its reason through report and end with one done event. That event is
// {"error": reason} unless the kind supplies error_done. after_end must not run.
TEST(JobLifecycle, AnExceptionFromTheWorkEndsTheJobWithItsErrorLoggedAndTheDoneEvent) {
    struct Case {
        std::function<void()> thrower;
        bool error_done; // the kind gives its own error payload
        std::string line;
        std::string done;
    };
    const std::vector<Case> cases = {
        {[] { throw std::bad_alloc(); }, false, "Error: out of memory", R"({"error":"out of memory"})"},
        {[] { throw std::runtime_error("disk gone"); }, true, "Error: disk gone",
         R"({"failed":"disk gone"})"},
        {[] { throw 42; }, false, "Error: unknown error", R"({"error":"unknown error"})"},
    };
    // UI_ENGLISH is a global; English is forced so the expected message texts match, and the old
    // value is put back after the loop.
    const bool english = UI_ENGLISH;
    UI_ENGLISH = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto recorder = std::make_shared<Recorder>();
        auto job = std::make_shared<OwnRecord>();
        auto status = std::make_shared<std::string>();
        auto after = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(claim_job(job_flags(job)));
        // The job is paused before the start, so the test can see the end of the lifecycle clear
        // the pause.
        job->paused = true;
        JobLaunch launch = counting_launch(recorder, job);
        // The explicit return type makes the work return std::string rather than const char*, even
        // though the return is reached only if thrower returns.
        launch.work = [thrower = c.thrower]() -> std::string {
            thrower();
            return "{}";
        };
        // report pushes the error line into the job's log so the progress events carry it, and
        // keeps the last line in status for the check below.
        launch.report = [job, status](const std::string& line) {
            job->log.push(line);
            *status = line;
        };
        if (c.error_done)
            launch.error_done = [](const std::string& reason) {
                return dump_compact(json{{"failed", reason}});
            };
        launch.after_end = [after] { *after = true; };
        ASSERT_TRUE(start_job(job_flags(job), std::move(launch)));
        recorder->wait_for("own-done");
        EXPECT_FALSE(job->running.load());
        EXPECT_FALSE(job->paused.load());
        EXPECT_EQ(*status, c.line);
        EXPECT_FALSE(after->load()); // the after-backup steps follow only a work that ended normally
        // The error line went out before the done event.
        const auto line_sent = [&] {
            const auto events = recorder->copy();
            return std::any_of(events.begin(), events.end(), [&](const testing::RecordedEvent& e) {
                if (e.name != "own-progress" || e.payload[1].size() != 1)
                    return false;
                // The log line starts with its time of day.
                const std::string logged = e.payload[1][0].get<std::string>();
                return logged.size() > c.line.size() && logged.ends_with(" " + c.line);
            });
        };
        EXPECT_TRUE(line_sent());
        expect_ends_with_error(recorder->copy(), c.done);
    }
    UI_ENGLISH = english;
}

// failing_start picks which start_thread call throws. In the sink test's order, the first call is
// the progress thread and the second is the job thread. Either way start_job must return an error
// that begins "cannot start the job (", leave stop set and running cleared, report one error line,
// and still send a last progress and a single done that carry the error.
TEST(JobLifecycle, AThreadThatCannotStartLeavesTheKindFreeAndEndsWithTheError) {
    const bool english = UI_ENGLISH;
    UI_ENGLISH = true;
    for (int failing_start : {1, 2}) {
        SCOPED_TRACE(failing_start);
        auto recorder = std::make_shared<Recorder>();
        auto job = std::make_shared<OwnRecord>();
        ASSERT_TRUE(claim_job(job_flags(job)));
        JobLaunch launch = counting_launch(recorder, job);
        auto reported = std::make_shared<std::vector<std::string>>();
        launch.report = [job, reported](const std::string& line) {
            job->log.push(line);
            reported->push_back(line);
        };
        auto started = std::make_shared<int>(0);
        std::vector<std::thread> ran;
        launch.start_thread = [started, &ran, failing_start](std::function<void()> body) {
            if (++*started == failing_start)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            ran.emplace_back(std::move(body));
        };
        const auto result = start_job(job_flags(job), std::move(launch));
        // Threads that did start are joined first, so all their events are recorded before the
        // checks.
        for (auto& t : ran)
            t.join();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with("cannot start the job (")) << result.error().message;
        EXPECT_FALSE(job->running.load());
        EXPECT_TRUE(job->stop.load());
        ASSERT_EQ(reported->size(), 1u);
        EXPECT_EQ((*reported)[0], "Error: " + result.error().message);
        // Whichever thread failed, the page sees the job end: a last progress, then the done event.
        expect_ends_with_error(recorder->copy(), dump_compact(json{{"error", result.error().message}}));
        // The kind is free again: the next start runs to its done event.
        ASSERT_TRUE(claim_job(job_flags(job)));
        EXPECT_FALSE(job->stop.load());
        // A second full start on the same record shows that the failed start left nothing claimed.
        ASSERT_TRUE(start_job(job_flags(job), counting_launch(recorder, job)));
        EXPECT_EQ(recorder->wait_for("own-done", 2).raw, R"({"ok":true})");
        EXPECT_TRUE(testing::wait_until([&] { return !job->running.load(); }));
        std::this_thread::sleep_for(50ms);
    }
    UI_ENGLISH = english;
}

// An event sink that can hold the progress thread inside its emit, and records every event once its
// emit call ends (what the page receives, in that order).
struct HeldSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id held_thread;
    bool hold = false;
    bool held = false; // the held thread waits inside its emit
    bool work_ended = false;
    bool done_seen = false;
    std::vector<std::string> events;

    // On the held thread the wait releases the mutex, so the work can run and set work_ended. The
    // held event is recorded only after it wakes, which puts it after whatever the work emitted
    // meanwhile.
    void emit(const std::string& event) {
        std::unique_lock lock(mutex);
        // hold is never cleared. Once work_ended is true, later emits from that thread pass
        // through without waiting.
        if (hold && std::this_thread::get_id() == held_thread) {
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return work_ended; });
        }
        events.push_back(event);
        if (event == "own-done")
            done_seen = true;
        changed.notify_all();
    }
};

// Three timings of the progress thread against the done event: its emit stuck until the work has
// ended, its first run only after the done was recorded, and that late run when the job thread
// also failed to start. In each case the single done must be the last event recorded, and running
// must end false.
TEST(JobLifecycle, NothingFollowsTheDoneEventHoweverLateTheProgressThreadRuns) {
    enum class Ticker { held_in_its_emit, runs_after_the_done };
    struct Case {
        const char* name;
        Ticker ticker;
        bool job_thread_starts;
    };
    const std::vector<Case> cases = {
        {"progress event held until the work ended", Ticker::held_in_its_emit, true},
        {"progress thread first run after the done event", Ticker::runs_after_the_done, true},
        {"job thread cannot start, progress thread run after the done event", Ticker::runs_after_the_done,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<HeldSink>();
        auto job = std::make_shared<OwnRecord>();
        ASSERT_TRUE(claim_job(job_flags(job)));
        JobLaunch launch;
        launch.emit = [sink](const std::string& event, const std::string&) { sink->emit(event); };
        launch.progress_event = "own-progress";
        launch.period = 1ms;
        launch.progress = [job] { return dump_compact(json::array({job->running.load(), json::array()})); };
        launch.done_event = "own-done";
        // c is captured by reference; this is valid because every thread is joined before the loop
        // moves on.
        launch.work = [sink, &c] {
            std::unique_lock lock(sink->mutex);
            // In the held case the work waits until the ticker is stuck inside its emit, so that
            // progress event is still pending when the work ends.
            if (c.ticker == Ticker::held_in_its_emit)
                sink->changed.wait(lock, [&] { return sink->held; });
            sink->work_ended = true;
            sink->changed.notify_all();
            return std::string("{}");
        };
        std::vector<std::thread> threads;
        int started = 0;
        launch.start_thread = [&](std::function<void()> body) {
            // The first start_thread call is taken to be the progress thread and the second the
            // job thread.
            const bool is_ticker = ++started == 1;
            if (!is_ticker && !c.job_thread_starts)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            // The ticker body runs only after the done event is recorded, which is the latest a
            // progress thread could start.
            if (is_ticker && c.ticker == Ticker::runs_after_the_done) {
                threads.emplace_back([sink, body = std::move(body)] {
                    {
                        std::unique_lock lock(sink->mutex);
                        sink->changed.wait(lock, [&] { return sink->done_seen; });
                    }
                    body();
                });
                return;
            }
            // emit takes the same mutex. Holding it here keeps the ticker's first emit from
            // checking hold before held_thread and hold are set.
            std::lock_guard lock(sink->mutex);
            threads.emplace_back(std::move(body));
            if (is_ticker) {
                sink->held_thread = threads.back().get_id();
                sink->hold = true;
            }
        };
        (void)start_job(job_flags(job), std::move(launch));
        for (auto& t : threads)
            t.join();
        std::lock_guard lock(sink->mutex);
        ASSERT_FALSE(sink->events.empty());
        EXPECT_EQ(sink->events.back(), "own-done");
        EXPECT_EQ(std::count(sink->events.begin(), sink->events.end(), "own-done"), 1);
        EXPECT_FALSE(job->running.load());
    }
}

// A limit of 3 keeps the three newest of five lines. The default keeps all five. take empties the
// log, so a second take returns nothing.
TEST(JobLog, KeepsTheNewestLinesUpToItsLimit) {
    JobLog limited(3);
    JobLog unlimited;
    for (int i = 0; i < 5; ++i) {
        limited.push("line " + std::to_string(i));
        unlimited.push("line " + std::to_string(i));
    }
    std::vector<std::string> kept;
    for (const auto& line : limited.take())
        kept.push_back(line.substr(9));
    EXPECT_EQ(kept, (std::vector<std::string>{"line 2", "line 3", "line 4"}));
    EXPECT_EQ(unlimited.take().size(), 5u);
    EXPECT_TRUE(limited.take().empty());
}

#ifdef VELMORA_TEST_HOOKS
// Lets every job of the name go on when the test ends, however it ends.
struct ReleasedAtEnd {
    std::string name;
    ~ReleasedAtEnd() { release_job(name); }
};

// Waits until the hold of the name has no pass left and `workers` wait at it.
bool held_with(std::string_view name, std::size_t workers) {
    return testing::wait_until([&] {
        const JobHoldState state = job_hold_state(name);
        // armed means a hold is set for the name; release_job clears it, as the last JobHold test
        // checks. The hold counts as reached only when no passes remain and the expected number of
        // gates are waiting.
        return state.armed && state.passes == 0 && state.waiting == workers;
    });
}

// A tool held by the test build: it goes through the passes it was given and waits at its next gate,
// still running, whatever the time; a pause shows and the hold waits again after it; more passes let
// it go on that far; the stop ends it with what it did.
TEST(JobHold, HoldsAJobAtItsGatesUntilItsStopAndAPauseShowsMeanwhile) {
    const ReleasedAtEnd release{"hold_probe"};
    auto recorder = std::make_shared<Recorder>();
    auto job = std::make_shared<JobState>();
    ASSERT_TRUE(job->begin("hold_probe"));
    // Three passes let three enter_item calls through before the gates start to wait.
    hold_job("hold_probe", 3);
    JobLaunch launch;
    launch.name = "hold_probe";
    launch.emit = Recorder::emitter(recorder);
    launch.progress_event = "tool-progress";
    launch.period = 5ms;
    launch.progress = [job] { return job_state_progress(*job); };
    launch.done_event = "tool-done";
    // Two workers share a list of 1000 items, each behind the item gate.
    launch.work = [job] {
        std::atomic<int> next{0};
        std::atomic<int> worked{0};
        const auto worker = [&] {
            // Each worker stops after drawing an index of 1000 or more. Draws past the end only
            // push next higher.
            while (next.fetch_add(1) < 1000)
                if (enter_item(*job))
                    worked.fetch_add(1);
        };
        std::thread other(worker);
        // The calling thread acts as the second worker.
        worker();
        other.join();
        return dump_compact(json{{"stopped", job->stop.load()}, {"worked", worked.load()}});
    };
    ASSERT_TRUE(start_job(job_flags(job), std::move(launch)));

    ASSERT_TRUE(held_with("hold_probe", 2));
    // While held, the 200 ms sleep gives no further progress and no done event.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(job->done.load(), 3u);
    EXPECT_TRUE(job->snapshot().running);
    const auto events = recorder->copy();
    EXPECT_TRUE(
        std::none_of(events.begin(), events.end(), [](const auto& e) { return e.name == "tool-done"; }));

    job->paused = true;
    // Pausing takes the workers out of the hold; waiting drops to zero while the pause shows in
    // the snapshot.
    ASSERT_TRUE(testing::wait_until([&] { return job_hold_state("hold_probe").waiting == 0; }));
    EXPECT_TRUE(job->snapshot().paused);
    job->paused = false;
    ASSERT_TRUE(held_with("hold_probe", 2));
    EXPECT_EQ(job->done.load(), 3u);

    // Two more passes move done from 3 to 5 before both workers wait again.
    hold_job("hold_probe", 2);
    ASSERT_TRUE(held_with("hold_probe", 2));
    EXPECT_EQ(job->done.load(), 5u);

    // Stopping ends the held workers. worked is 5, the total passes given.
    job->stop = true;
    EXPECT_EQ(recorder->wait_for("tool-done").raw, R"({"stopped":true,"worked":5})");
    EXPECT_EQ(job_hold_state("hold_probe").waiting, 0u);
    EXPECT_FALSE(job->running.load());
}

// Only the jobs of the held name wait, named by their progress event when they have no name of their
// own; gates of no running job never wait; a release lets a held job run to its end.
TEST(JobHold, HoldsOnlyItsNameAndAReleaseLetsTheJobEnd) {
    const ReleasedAtEnd release_own{"own"};
    const ReleasedAtEnd release_other{"elsewhere"};
    const auto run = [](const std::shared_ptr<Recorder>& recorder, const std::shared_ptr<OwnRecord>& job) {
        EXPECT_TRUE(claim_job(job_flags(job)));
        JobLaunch launch = counting_launch(recorder, job);
        launch.work = [job] {
            int items = 0;
            for (int i = 0; i < 50; ++i)
                if (pause_gate(job->paused, job->stop, 1ms))
                    ++items;
            return dump_compact(json{{"items", items}});
        };
        EXPECT_TRUE(start_job(job_flags(job), std::move(launch)));
    };

    // A hold on an unrelated name leaves this job free, so all 50 gates pass.
    hold_job("elsewhere", 0);
    auto recorder = std::make_shared<Recorder>();
    auto job = std::make_shared<OwnRecord>();
    run(recorder, job);
    EXPECT_EQ(recorder->wait_for("own-done").raw, R"({"items":50})");

    hold_job("own", 0);
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
    // With the "own" hold armed, a pause_gate that belongs to no running job still returns at
    // once.
    EXPECT_TRUE(pause_gate(paused, stop, 1ms));
    recorder = std::make_shared<Recorder>();
    run(recorder, job);
    ASSERT_TRUE(held_with("own", 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(job->running.load());
    // Releasing lets the remaining gates pass, so the job still counts all 50 items.
    release_job("own");
    EXPECT_EQ(recorder->wait_for("own-done").raw, R"({"items":50})");
    EXPECT_FALSE(job_hold_state("own").armed);
}
#endif

// pause_gate blocks while paused and returns true once unpaused. With stop set it returns false
// right away, even while paused.
TEST(PauseGate, WaitsWhilePausedAndStopTakesPrecedence) {
    std::atomic<bool> paused{true};
    std::atomic<bool> stop{false};
    std::atomic<bool> answered{false};
    std::thread worker([&] {
        EXPECT_TRUE(pause_gate(paused, stop, 5ms));
        answered = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(answered.load());
    paused = false;
    worker.join();
    paused = true;
    stop = true;
    EXPECT_FALSE(pause_gate(paused, stop, 5ms));
}

} // namespace
} // namespace velmora

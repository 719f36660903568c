#include "platform/linux/file_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <vector>

#include "support/test_support.h"

namespace velmora {
namespace {

using testing::TempDir;

struct Reading {
    GInputStream* stream = nullptr;
    std::string body;
    bool done = false;
    bool failed = false;
    char buffer[7];
};

struct ReadContext {
    Reading* reading;
    GMainLoop* loop;
    std::size_t* open;
};

void read_next(ReadContext* ctx);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* c = static_cast<ReadContext*>(data);
    GError* error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n > 0) {
        c->reading->body.append(c->reading->buffer, static_cast<std::size_t>(n));
        read_next(c);
        return;
    }
    c->reading->failed = n < 0;
    if (error != nullptr)
        g_error_free(error);
    c->reading->done = true;
    if (--*c->open == 0)
        g_main_loop_quit(c->loop);
    delete c;
}

void read_next(ReadContext* ctx) {
    g_input_stream_read_async(ctx->reading->stream, ctx->reading->buffer, sizeof ctx->reading->buffer,
                              G_PRIORITY_DEFAULT, nullptr, on_read, ctx);
}

// Reads the streams to their end the way WebKit does (read_async with a small buffer) on a main loop.
void read_all_async(std::vector<Reading>& readings) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::size_t open = readings.size();
    for (Reading& r : readings)
        read_next(new ReadContext{&r, loop, &open});
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

int open_file(const std::filesystem::path& p) {
    return ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
}

TEST(FileSpanStream, ReadsExactlyTheSpan) {
    TempDir dir;
    testing::spit(dir / "f.bin", "0123456789abcdefghijklmnopqrstuvwxyz");
    struct Case {
        std::uint64_t offset, length;
        const char* body;
    };
    const Case cases[] = {
        {0, 36, "0123456789abcdefghijklmnopqrstuvwxyz"},
        {10, 6, "abcdef"},
        {30, 100, "uvwxyz"}, // the file is shorter than the span: ends at the file's end
        {40, 5, ""},
        {5, 0, ""},
    };
    std::vector<Reading> readings(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        readings[i].stream = file_span_stream_new(open_file(dir / "f.bin"), cases[i].offset, cases[i].length);
    read_all_async(readings);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(readings[i].done);
        EXPECT_FALSE(readings[i].failed);
        EXPECT_EQ(readings[i].body, cases[i].body) << i;
        g_object_unref(readings[i].stream);
    }
}

TEST(FileSpanStream, IsNeverPolledOnTheMainLoop) {
    // GIO runs the asynchronous reads of a stream that cannot poll on its worker threads; WebKit
    // reads answers asynchronously, so the file reads never block the window.
    TempDir dir;
    testing::spit(dir / "f.bin", "x");
    GInputStream* stream = file_span_stream_new(open_file(dir / "f.bin"), 0, 1);
    EXPECT_FALSE(G_IS_POLLABLE_INPUT_STREAM(stream));
    g_object_unref(stream);
}

TEST(FileSpanStream, ManyOpenAnswersHoldNoBuffers) {
    // 200 answers over one 8 MiB file read in parallel: each answer reads ahead no more than its
    // own 50-byte span, and each gets its own span.
    TempDir dir;
    std::string content(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    testing::spit(dir / "big.bin", content);
    std::vector<Reading> readings(200);
    for (std::size_t i = 0; i < readings.size(); ++i)
        readings[i].stream = file_span_stream_new(open_file(dir / "big.bin"), i * 1000, 50);
    read_all_async(readings);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        EXPECT_EQ(readings[i].body, content.substr(i * 1000, 50)) << i;
        g_object_unref(readings[i].stream);
    }
}

TEST(FileSpanStream, ClosingReleasesTheDescriptor) {
    TempDir dir;
    testing::spit(dir / "f.bin", "abc");
    const int fd = open_file(dir / "f.bin");
    GInputStream* stream = file_span_stream_new(fd, 0, 3);
    ASSERT_TRUE(g_input_stream_close(stream, nullptr, nullptr));
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // closed
    g_object_unref(stream);
}

TEST(FileSpanStream, AnswersWaitForTheirWindow) {
    // Ten answers of 1 MiB read at once through a 64 KiB window: no more than the window is handed
    // out before the page is known to have taken it, every answer still ends whole, and the probes'
    // answers are what lets them go on.
    TempDir dir;
    const std::string content = std::string(1024 * 1024, 'v');
    testing::spit(dir / "big.bin", content);
    std::vector<std::function<void()>> unanswered;
    std::size_t probes = 0;
    DeliveryWindow window(64 * 1024, [&](std::function<void()> done) {
        ++probes;
        unanswered.push_back(std::move(done));
    });
    std::vector<Reading> readings(10);
    for (Reading& r : readings)
        r.stream = file_span_stream_new(open_file(dir / "big.bin"), 0, content.size(), &window);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::size_t open = readings.size();
    for (Reading& r : readings)
        read_next(new ReadContext{&r, loop, &open});
    std::uint64_t most_in_flight = 0;
    // The page takes what it was given whenever the loop is idle; bounded: 10 MiB in 64 KiB windows
    // needs some 320 probes.
    for (int round = 0; round < 100000 && open > 0; ++round) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        most_in_flight = std::max(most_in_flight, window.in_flight());
        std::vector<std::function<void()>> answering;
        answering.swap(unanswered);
        for (auto& done : answering)
            done();
        if (answering.empty())
            g_main_context_iteration(nullptr, TRUE); // a refill on a worker thread
    }
    g_main_loop_unref(loop);
    EXPECT_EQ(open, 0u);
    EXPECT_LE(most_in_flight, 64u * 1024);
    EXPECT_GT(probes, 100u);
    for (Reading& r : readings) {
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.body.size(), content.size());
        g_object_unref(r.stream);
    }
}

TEST(FileSpanStream, AReadWaitingForItsWindowEndsWhenCancelled) {
    TempDir dir;
    testing::spit(dir / "f.bin", std::string(4096, 'x'));
    std::function<void()> pending;
    DeliveryWindow window(16, [&](std::function<void()> done) { pending = std::move(done); });
    Reading reading;
    reading.stream = file_span_stream_new(open_file(dir / "f.bin"), 0, 4096, &window);
    GCancellable* cancellable = g_cancellable_new();
    struct Outcome {
        bool done = false;
        bool cancelled = false;
    } outcome;
    // Two reads fill the 16-byte window (7 + 7), the third waits for the page.
    char buffer[7];
    const auto on_read = [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* error = nullptr;
        g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        o->done = true;
        o->cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error != nullptr)
            g_error_free(error);
    };
    for (int i = 0; i < 2; ++i) {
        Outcome first;
        g_input_stream_read_async(reading.stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr, on_read,
                                  &first);
        for (int k = 0; k < 1000 && !first.done; ++k)
            g_main_context_iteration(nullptr, TRUE);
        ASSERT_TRUE(first.done);
    }
    EXPECT_EQ(window.in_flight(), 14u);
    g_input_stream_read_async(reading.stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancellable, on_read,
                              &outcome);
    for (int k = 0; k < 10; ++k)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(outcome.done);
    g_cancellable_cancel(cancellable);
    ASSERT_TRUE(pending);
    pending(); // the page answers: the waiting read goes on, and finds itself cancelled
    for (int i = 0; i < 1000 && !outcome.done; ++i)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(outcome.done);
    EXPECT_TRUE(outcome.cancelled);
    g_object_unref(cancellable);
    g_object_unref(reading.stream);
}

} // namespace
} // namespace velmora

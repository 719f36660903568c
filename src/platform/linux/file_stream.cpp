#include "platform/linux/file_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace velmora {

namespace {

std::atomic<std::size_t> g_open_streams{0};

struct FileSpanStream {
    GInputStream parent;
    int fd;
    std::uint64_t offset;    // of the next byte to read from the file
    std::uint64_t remaining; // bytes of the span not yet read from the file
    char* block;             // read ahead, allocated at the first read
    std::size_t block_size;  // at most kFileSpanBlock
    std::size_t block_start; // the bytes of `block` not yet handed out: [block_start, block_end)
    std::size_t block_end;
    DeliveryWindow* window;
    bool counted; // in g_open_streams
};

struct FileSpanStreamClass {
    GInputStreamClass parent_class;
};

GType file_span_stream_get_type();

#define VELMORA_FILE_SPAN_STREAM(obj)                                                                        \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), file_span_stream_get_type(), FileSpanStream))

G_DEFINE_TYPE(FileSpanStream, file_span_stream, G_TYPE_INPUT_STREAM)

// Hands out up to `count` bytes of the block.
gsize take_from_block(FileSpanStream* self, void* buffer, gsize count) {
    const std::size_t n = std::min<std::size_t>(count, self->block_end - self->block_start);
    if (n == 0)
        return 0; // nothing held yet (an empty span has no block at all)
    std::memcpy(buffer, self->block + self->block_start, n);
    self->block_start += n;
    return n;
}

// Refills the empty block from the file: 1 when bytes came, 0 at the span's (or the file's) end,
// -1 with `error` set.
int fill_block(FileSpanStream* self, GError** error) {
    if (self->remaining == 0)
        return 0;
    // A block no larger than the span: a small answer (a thumbnail) holds only its own bytes.
    if (self->block == nullptr) {
        self->block_size = static_cast<std::size_t>(std::min<std::uint64_t>(kFileSpanBlock, self->remaining));
        self->block = static_cast<char*>(g_malloc(self->block_size));
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(self->block_size, self->remaining));
    ssize_t n;
    do {
        n = ::pread(self->fd, self->block, want, static_cast<off_t>(self->offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int code = errno;
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
        return -1;
    }
    if (n == 0) {
        self->remaining = 0; // the file became shorter: the answer ends here
        return 0;
    }
    self->offset += static_cast<std::uint64_t>(n);
    self->remaining -= static_cast<std::uint64_t>(n);
    self->block_start = 0;
    self->block_end = static_cast<std::size_t>(n);
    return 1;
}

gssize span_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto* self = VELMORA_FILE_SPAN_STREAM(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error))
        return -1;
    if (count == 0)
        return 0;
    if (self->block_start == self->block_end) {
        const int filled = fill_block(self, error);
        if (filled <= 0)
            return filled;
    }
    return static_cast<gssize>(take_from_block(self, buffer, count));
}

struct PendingRead {
    void* buffer;
    gsize count;
};

void read_in_thread(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
    const auto* pending = static_cast<PendingRead*>(data);
    GError* error = nullptr;
    const gssize n = span_read(G_INPUT_STREAM(source), pending->buffer, pending->count, cancellable, &error);
    if (n < 0)
        g_task_return_error(task, error);
    else
        g_task_return_int(task, n);
}

// Reads that the block can answer complete at once, on the caller's thread; only a refill (one
// pread of up to kFileSpanBlock bytes) goes to GIO's worker threads, so the disk is never read on
// the main loop and a large answer costs one thread hop per block, not per small read.
void read_admitted(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                   GAsyncReadyCallback callback, gpointer user_data) {
    auto* self = VELMORA_FILE_SPAN_STREAM(stream);
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(read_admitted));
    g_task_set_priority(task, priority);
    GError* error = nullptr;
    if (g_cancellable_set_error_if_cancelled(cancellable, &error)) {
        g_task_return_error(task, error);
    } else if (self->block_start < self->block_end || self->remaining == 0 || count == 0) {
        g_task_return_int(task, static_cast<gssize>(take_from_block(self, buffer, count)));
    } else {
        g_task_set_task_data(task, new PendingRead{buffer, count},
                             [](gpointer data) { delete static_cast<PendingRead*>(data); });
        g_task_run_in_thread(task, read_in_thread);
    }
    g_object_unref(task);
}

// A read that waits for its window keeps its stream and cancellable alive until it runs.
struct ParkedRead {
    GInputStream* stream;
    void* buffer;
    gsize count;
    int priority;
    GCancellable* cancellable;
    GAsyncReadyCallback callback;
    gpointer user_data;
    ~ParkedRead() {
        g_object_unref(stream);
        if (cancellable != nullptr)
            g_object_unref(cancellable);
    }
};

void span_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                     GAsyncReadyCallback callback, gpointer user_data) {
    auto* self = VELMORA_FILE_SPAN_STREAM(stream);
    const std::uint64_t left = (self->block_end - self->block_start) + self->remaining;
    const auto asked = static_cast<std::size_t>(std::min<std::uint64_t>(count, left));
    if (self->window != nullptr && asked > 0 && !g_cancellable_is_cancelled(cancellable)) {
        std::shared_ptr<ParkedRead> parked(
            new ParkedRead{G_INPUT_STREAM(g_object_ref(stream)), buffer, count, priority,
                           cancellable != nullptr ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr,
                           callback, user_data});
        if (!self->window->admit(asked, [parked] {
                span_read_async(parked->stream, parked->buffer, parked->count, parked->priority,
                                parked->cancellable, parked->callback, parked->user_data);
            }))
            return;
    }
    read_admitted(stream, buffer, count, priority, cancellable, callback, user_data);
}

gssize span_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

void release(FileSpanStream* self) {
    if (self->counted) {
        self->counted = false;
        g_open_streams.fetch_sub(1);
    }
    if (self->fd >= 0) {
        ::close(self->fd);
        self->fd = -1;
    }
    g_free(self->block);
    self->block = nullptr;
    self->block_start = self->block_end = 0;
    self->remaining = 0;
}

gboolean span_close(GInputStream* stream, GCancellable*, GError**) {
    release(VELMORA_FILE_SPAN_STREAM(stream));
    return TRUE;
}

void span_finalize(GObject* object) {
    release(VELMORA_FILE_SPAN_STREAM(object));
    G_OBJECT_CLASS(file_span_stream_parent_class)->finalize(object);
}

void file_span_stream_class_init(FileSpanStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = span_finalize;
    auto* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = span_read;
    input->read_async = span_read_async;
    input->read_finish = span_read_finish;
    input->close_fn = span_close;
}

void file_span_stream_init(FileSpanStream* self) {
    self->fd = -1;
    self->offset = 0;
    self->remaining = 0;
    self->block = nullptr;
    self->block_size = 0;
    self->block_start = 0;
    self->block_end = 0;
    self->window = nullptr;
    self->counted = false;
}

} // namespace

bool DeliveryWindow::admit(std::size_t bytes, std::function<void()> resume) {
    // A read larger than the window goes alone.
    if (m_waiting.empty() && (m_sent == m_taken || m_sent - m_taken + bytes <= m_window)) {
        m_sent += bytes;
        // Half a window on, a probe learns what was taken, so that a steady reader never waits.
        if (!m_probing && m_sent - m_probe_mark >= m_window / 2)
            send_probe();
        return true;
    }
    m_waiting.push_back(std::move(resume));
    if (!m_probing)
        send_probe();
    return false;
}

void DeliveryWindow::send_probe() {
    m_probing = true;
    m_probe_mark = m_sent;
    m_probe([this, mark = m_sent, alive = m_alive] {
        if (*alive)
            probe_answered(mark);
    });
}

void DeliveryWindow::probe_answered(std::uint64_t mark) {
    m_probing = false;
    m_taken = std::max(m_taken, mark);
    // Each waiting read asks again, in order; one that must wait again queues the ones behind it.
    std::deque<std::function<void()>> waiting;
    waiting.swap(m_waiting);
    for (auto& resume : waiting) {
        if (!m_waiting.empty()) {
            m_waiting.push_back(std::move(resume));
            continue;
        }
        resume();
    }
    if (!m_probing && (!m_waiting.empty() || m_sent - m_probe_mark >= m_window / 2))
        send_probe();
}

std::size_t file_span_streams_open() {
    return g_open_streams.load();
}

GInputStream* file_span_stream_new(int fd, std::uint64_t offset, std::uint64_t length,
                                   DeliveryWindow* window) {
    auto* self = VELMORA_FILE_SPAN_STREAM(g_object_new(file_span_stream_get_type(), nullptr));
    self->fd = fd;
    self->offset = offset;
    self->remaining = length;
    self->window = window;
    self->counted = true;
    g_open_streams.fetch_add(1);
    return G_INPUT_STREAM(self);
}

} // namespace velmora

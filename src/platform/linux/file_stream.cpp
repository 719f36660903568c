#include "platform/linux/file_stream.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace velmora {

namespace {

struct FileSpanStream {
    GInputStream parent;
    int fd;
    std::uint64_t offset;
    std::uint64_t remaining;
};

struct FileSpanStreamClass {
    GInputStreamClass parent_class;
};

GType file_span_stream_get_type();

#define VELMORA_FILE_SPAN_STREAM(obj)                                                                        \
    (G_TYPE_CHECK_INSTANCE_CAST((obj), file_span_stream_get_type(), FileSpanStream))

G_DEFINE_TYPE(FileSpanStream, file_span_stream, G_TYPE_INPUT_STREAM)

gssize span_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto* self = VELMORA_FILE_SPAN_STREAM(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error))
        return -1;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, self->remaining));
    if (want == 0)
        return 0;
    ssize_t n;
    do {
        n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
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
    return n;
}

gboolean span_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = VELMORA_FILE_SPAN_STREAM(stream);
    if (self->fd >= 0) {
        ::close(self->fd);
        self->fd = -1;
    }
    return TRUE;
}

void span_finalize(GObject* object) {
    auto* self = VELMORA_FILE_SPAN_STREAM(object);
    if (self->fd >= 0) {
        ::close(self->fd);
        self->fd = -1;
    }
    G_OBJECT_CLASS(file_span_stream_parent_class)->finalize(object);
}

void file_span_stream_class_init(FileSpanStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = span_finalize;
    auto* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = span_read;
    input->close_fn = span_close;
}

void file_span_stream_init(FileSpanStream* self) {
    self->fd = -1;
    self->offset = 0;
    self->remaining = 0;
}

} // namespace

GInputStream* file_span_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
    auto* self = VELMORA_FILE_SPAN_STREAM(g_object_new(file_span_stream_get_type(), nullptr));
    self->fd = fd;
    self->offset = offset;
    self->remaining = length;
    return G_INPUT_STREAM(self);
}

} // namespace velmora

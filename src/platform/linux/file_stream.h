// A GInputStream over one span of an open file, for the answers of the asset:// scheme.
//
// The stream keeps no buffer of its own: each read takes at most the caller's buffer size from the
// file with pread(), so any number of open answers costs one descriptor each and no memory beyond
// the readers' buffers. It is not pollable, so GIO runs its asynchronous reads (the ones WebKit
// makes) on its worker threads, never on the main loop.
#pragma once

#include <cstdint>

#include <gio/gio.h>

namespace velmora {

// Takes ownership of `fd` (closed with the stream, or at once when this fails). The stream reads
// `length` bytes from `offset`, then reports the end; a file that became shorter ends early.
// Returns a new reference. Any thread.
GInputStream* file_span_stream_new(int fd, std::uint64_t offset, std::uint64_t length);

} // namespace velmora

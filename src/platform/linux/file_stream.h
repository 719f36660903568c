// A GInputStream over one span of an open file, for the answers of the asset:// scheme.
//
// The stream reads ahead one block of at most kFileSpanBlock bytes with pread(), so an open answer
// costs one descriptor and one block (no larger than its span). WebKit reads an answer 8 KiB at a time: the
// asynchronous reads that the block can answer complete at once on the caller's thread, and only
// the refills run on GIO's worker threads, never on the main loop (the stream is not pollable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <gio/gio.h>

namespace velmora {

inline constexpr std::size_t kFileSpanBlock = 128 * 1024;

// The bytes that the answers of one web view may have handed out and that the page has not taken
// yet. WebKit reads an answer as fast as the stream gives it and queues what it read for the web
// process, with no limit: many large answers would fill the program's memory and put every later
// message to the page (the bridge's answers) behind them. Each answer asks its window before a read;
// past `window` bytes not known to be taken, its read waits. What was taken is learnt from a
// probe: `probe(done)` sends a message to the page that is delivered after everything handed out
// before it, and calls `done` once the page has handled it (or cannot). Main thread only.
class DeliveryWindow {
  public:
    using Probe = std::function<void(std::function<void()> done)>;
    DeliveryWindow(std::size_t window, Probe probe) : m_window(window), m_probe(std::move(probe)) {}
    ~DeliveryWindow() { *m_alive = false; }
    DeliveryWindow(const DeliveryWindow&) = delete;
    DeliveryWindow& operator=(const DeliveryWindow&) = delete;

    // True when `bytes` more may be handed out now (they are counted); otherwise `resume` runs once
    // they may, in the order of the asks (and must ask again).
    bool admit(std::size_t bytes, std::function<void()> resume);

    // Bytes handed out and not yet known to be taken.
    std::uint64_t in_flight() const { return m_sent - m_taken; }

  private:
    void send_probe();
    void probe_answered(std::uint64_t mark);

    std::size_t m_window;
    Probe m_probe;
    std::uint64_t m_sent = 0;       // bytes admitted since the start
    std::uint64_t m_taken = 0;      // of which the page is known to have taken
    std::uint64_t m_probe_mark = 0; // m_sent when the last probe was sent
    bool m_probing = false;
    std::deque<std::function<void()>> m_waiting;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // for the probes' answers
};

// Answers open at once (each holds a descriptor and at most one block).
std::size_t file_span_streams_open();

// Takes ownership of `fd` (closed with the stream, or at once when this fails). The stream reads
// `length` bytes from `offset`, then reports the end; a file that became shorter ends early. Its
// asynchronous reads ask `window` first when one is given (which must then outlive the stream's
// reads; they are made on the main thread). Returns a new reference. Any thread.
GInputStream* file_span_stream_new(int fd, std::uint64_t offset, std::uint64_t length,
                                   DeliveryWindow* window = nullptr);

} // namespace velmora

// Names the calling thread as system tools (top, gdb) show it.
#pragma once

namespace velmora {

// Sets the name of the calling thread, cut to what the system keeps (15 bytes on Linux); a failure
// is ignored. Any thread.
void set_current_thread_name(const char* name);

} // namespace velmora

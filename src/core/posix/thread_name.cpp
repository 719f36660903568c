/*
 * Names the calling thread for the OS, keeping at most the first 15 bytes of `name`.
 */
#include "core/thread_name.h"

#include <cstring>
#include <pthread.h>
#include <string>

namespace velmora {

void set_current_thread_name(const char* name) {
    // Linux takes at most 16 bytes with the terminator and rejects longer names.
    std::string cut(name, std::min<std::size_t>(std::strlen(name), 15));
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

} // namespace velmora

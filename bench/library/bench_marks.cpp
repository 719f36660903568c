// The windows-1252 properties reader (the coverage marks, the previous version's settings) over a
// large text made in memory, with its time and the memory the process took.
//
//   bench_marks [MIB] [marks|blank]   MIB of text (default 20): "marks" lines ("2023-07=complete",
//                                     some with \u escapes and comments), or "blank" (empty lines only)
//
// Prints the time of the read and the growth of the peak resident size over the text itself; the
// reader's own memory should stay near that of the map it answers.
#include "settings/properties.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

namespace {

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string make_text(std::size_t bytes, bool blank) {
    std::string text;
    text.reserve(bytes + 64);
    if (blank) {
        text.assign(bytes, '\n');
        return text;
    }
    text += "#Marques de couverture Velmora\n";
    char line[64];
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        const unsigned long year = 1000 + i / 12 % 9000;
        const unsigned long month = i % 12 + 1;
        const char* form = i % 7 == 0   ? "%04lu-%02lu\\u00e9=nothing\n"
                           : i % 5 == 0 ? "# %04lu-%02lu\n%04lu-%02lu : Complete\r\n"
                                        : "%04lu-%02lu=complete\n";
        const int n = i % 5 == 0 && i % 7 != 0
                          ? std::snprintf(line, sizeof line, form, year, month, year, month)
                          : std::snprintf(line, sizeof line, form, year, month);
        text.append(line, static_cast<std::size_t>(n));
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc >= 2 ? std::atol(argv[1]) : 20;
    const bool blank = argc >= 3 && std::string(argv[2]) == "blank";
    const std::string text = make_text(static_cast<std::size_t>(mib) << 20, blank);
    const long before = peak_kib();
    const auto start = std::chrono::steady_clock::now();
    const auto parsed = velmora::parse_properties_cp1252(text, velmora::Surrogates::refuse);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = peak_kib();
    std::printf("%ld MiB of %s lines: %.3f s, %zu entries, peak grew by %ld MiB (text %ld MiB)\n", mib,
                blank ? "blank" : "marks", seconds, parsed ? parsed->size() : 0, (after - before) / 1024,
                mib);
    return parsed ? 0 : 1;
}

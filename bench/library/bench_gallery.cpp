// The gallery list on a generated backup.
//
//   bench_gallery make BACKUP [COUNT]        a backup of COUNT media files (default 100,000) in year and
//                                            month folders, each with a thumbnail under `vignettes`
//   bench_gallery load BACKUP CONFIG DATA [ANSWER]
//                                            one load: the walk, the ratio cache in CONFIG and DATA, the
//                                            answer's JSON; prints the answer's size,
//                                            and writes the answer to the file ANSWER when given
//
// The load is timed from outside in paired runs against `find BACKUP -type f` on the same tree; see
// bench/README.md.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/gallery.h"

namespace fs = std::filesystem;

namespace {

std::string be16(unsigned v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The first bytes of a 320-pixel thumbnail as the thumbnail maker writes it: SOI, JFIF, a
// quantisation table and the frame header; the pixels do not matter to the gallery.
std::string thumbnail_bytes(unsigned width, unsigned height) {
    std::string out = "\xFF\xD8";
    out += "\xFF\xE0" + be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
    out += "\xFF\xDB" + be16(67) + std::string(65, '\x10');
    out += "\xFF\xC0" + be16(17) + std::string(1, 8) + be16(height) + be16(width) + std::string(10, '\x01');
    out += "\xFF\xD9";
    return out;
}

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

int make(const fs::path& backup, long count) {
    static const unsigned kSizes[][2] = {{320, 240}, {240, 320}, {320, 180},
                                         {320, 320}, {180, 320}, {320, 213}};
    long made = 0;
    for (int year = 2024; made < count; --year) {
        for (int month = 12; month >= 1 && made < count; --month) {
            char folder[16];
            std::snprintf(folder, sizeof folder, "%04d/%02d", year, month);
            fs::create_directories(backup / folder);
            fs::create_directories(backup / "vignettes" / folder);
            for (int i = 0; i < 700 && made < count; ++i, ++made) {
                const bool video = made % 20 == 0;
                char stem[32];
                std::snprintf(stem, sizeof stem, "IMG_%06ld", made);
                write(backup / folder / (std::string(stem) + (video ? ".mp4" : ".jpg")), "media");
                const auto* size = kSizes[made % 6];
                write(backup / "vignettes" / folder / (std::string(stem) + ".jpg"),
                      thumbnail_bytes(size[0], size[1]));
            }
        }
    }
    std::printf("%ld media files with thumbnails under %s\n", made, backup.c_str());
    return 0;
}

int load(const fs::path& backup, const fs::path& config, const fs::path& data, const char* answer_file) {
    const std::string answer = velmora::gallery_answer(backup, config, data);
    const bool empty = answer.ends_with("[]}");
    std::printf("answer %zu bytes\n", answer.size());
    if (answer_file)
        write(answer_file, answer);
    return empty ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc >= 3)
        return make(argv[2], argc > 3 ? std::atol(argv[3]) : 100000);
    if (mode == "load" && (argc == 5 || argc == 6))
        return load(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    std::fprintf(stderr, "usage: bench_gallery make BACKUP [COUNT] | load BACKUP CONFIG DATA [ANSWER]\n");
    return 2;
}

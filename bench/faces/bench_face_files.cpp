// The faces folder's own files at their size bound: each written by this benchmark, then read in a
// process of its own, with the time of the read and the peak resident size of the whole process.
//
//   bench_face_files make-index CONFIG [MIB]    CONFIG/faces/index.bin of MIB (default: the bound):
//                                               keys of 40 bytes, one and two faces in turn, signatures
//                                               drawn at random
//   bench_face_files make-people CONFIG [MIB]   CONFIG/faces/people.json of MIB (default: the bound):
//                                               persons of 1,000 member keys each, keys of the index above
//   bench_face_files read-index CONFIG          read_faces_index
//   bench_face_files write-index CONFIG         write_faces_index of the index read back (one save of
//                                               the scan)
//   bench_face_files read-people CONFIG         read_people
//   bench_face_files edits CONFIG               each People edit (rename, hide, remove, merge) with the
//                                               grouping cached; changes CONFIG's people.json
//   bench_face_files screen CONFIG              the People screen: its first list, then each edit
//                                               followed by the list again; changes people.json
//   bench_face_files people CONFIG              faces_people's blocking part (the index read, the
//                                               grouping, people.json, the list and the answer text)
//
// Writing goes through the files' own forms without holding the whole list, so the make steps stay
// small; a file larger than the bound is written all the same, to time its refusal.
#include "core/json.h"
#include "faces/index.h"
#include "faces/people.h"
#include "faces/scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

using namespace velmora;

namespace {

long peak_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

std::string photo_key(std::size_t i) {
    char key[64];
    // 40 bytes: a month folder and a camera-like name.
    std::snprintf(key, sizeof key, "%04zu/%02zu/IMG_20210704_%09zu_abcdefgh.jpg", 2000 + i / 100000 % 25,
                  i % 12 + 1, i);
    return key;
}

std::uint64_t mib_arg(int argc, char** argv, std::uint64_t fallback) {
    return argc >= 4 ? std::strtoull(argv[3], nullptr, 10) << 20 : fallback;
}

int make_index(const std::filesystem::path& config, std::uint64_t bytes) {
    std::filesystem::create_directories(config / "faces");
    std::ofstream out(config / "faces" / "index.bin", std::ios::binary | std::ios::trunc);
    std::mt19937 rng(7);
    std::string header = encode_faces_index({});
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::uint64_t written = header.size();
    std::size_t photos = 0;
    std::size_t faces = 0;
    for (std::size_t i = 0;; ++i) {
        PhotoFaces record;
        record.key = photo_key(i);
        record.size = 2'000'000 + i;
        record.tw = 320;
        record.th = 240;
        record.faces.resize(i % 2 + 1);
        for (Face& face : record.faces) {
            for (auto& value : face.signature)
                value = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
            face.x = 10;
            face.y = 20;
            face.w = 60;
            face.h = 60;
            face.score = 200;
        }
        const std::string one = encode_faces_index({record}).substr(header.size());
        if (written + one.size() > bytes)
            break;
        out.write(one.data(), static_cast<std::streamsize>(one.size()));
        written += one.size();
        ++photos;
        faces += record.faces.size();
    }
    std::printf("index.bin: %llu bytes, %zu photos, %zu faces\n", static_cast<unsigned long long>(written),
                photos, faces);
    return out ? 0 : 1;
}

int make_people(const std::filesystem::path& config, std::uint64_t bytes) {
    std::filesystem::create_directories(config / "faces");
    std::ofstream out(config / "faces" / "people.json", std::ios::binary | std::ios::trunc);
    std::string text = "{\"next\":0,\"people\":[";
    std::size_t key = 0;
    std::uint32_t id = 0;
    std::uint64_t written = 0;
    const std::string tail = "]}";
    for (;;) {
        std::string person = id == 0 ? "" : ",";
        person += "{\"id\":" + std::to_string(id + 1) + ",\"name\":\"Person " + std::to_string(id + 1) +
                  "\",\"hidden\":false,\"members\":[";
        // Each set in byte order, as the program writes it.
        std::vector<std::string> members;
        for (int m = 0; m < 1000; ++m, ++key)
            members.push_back(photo_key(key) + "#0");
        std::sort(members.begin(), members.end());
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (m > 0)
                person += ',';
            person += json_string(members[m]);
        }
        person += "],\"removed\":[]}";
        if (written + text.size() + person.size() + tail.size() > bytes)
            break;
        text += person;
        ++id;
        if (text.size() > (1u << 20)) {
            out << text;
            written += text.size();
            text.clear();
        }
    }
    text += tail;
    out << text;
    written += text.size();
    std::printf("people.json: %llu bytes, %u persons, %zu member keys\n",
                static_cast<unsigned long long>(written), id, key - 1000);
    return out ? 0 : 1;
}

template <class Work> int timed(const char* what, Work work) {
    const auto start = std::chrono::steady_clock::now();
    const std::string result = work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %.3f s, peak %ld MiB, %s\n", what, seconds, peak_mib(), result.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: bench_face_files make-index|make-people|read-index|read-people|people CONFIG [MIB]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path config = argv[2];
    ::setenv("VELMORA_CONFIG_DIR", config.c_str(), 1);
    if (mode == "make-index")
        return make_index(config, mib_arg(argc, argv, kMaxFacesIndexBytes));
    if (mode == "make-people")
        return make_people(config, mib_arg(argc, argv, kMaxPeopleFileBytes));
    if (mode == "read-index")
        return timed("read_faces_index", [] {
            const DecodedFacesIndex read = read_faces_index(faces_index_path());
            return std::to_string(read.records.size()) + " photos, " +
                   std::to_string(read.records.faces.size()) + " faces" + (read.clean ? "" : ", damaged");
        });
    if (mode == "write-index") {
        // One save of the scan: the whole index read back written again (to index.bin beside it).
        const DecodedFacesIndex read = read_faces_index(faces_index_path());
        return timed("write_faces_index", [&] {
            const auto written = write_faces_index(faces_index_path(), read.records);
            return std::string(written ? "written" : written.error().message);
        });
    }
    if (mode == "read-people")
        return timed("read_people", [] {
            const LoadedPeople read = read_people(people_path());
            std::size_t keys = 0;
            for (const Person& person : read.people.people)
                keys += person.members.size() + person.removed.size();
            return std::to_string(read.people.people.size()) + " persons, " + std::to_string(keys) + " keys" +
                   (read.damaged ? ", damaged" : "");
        });
    if (mode == "people")
        return timed("faces_people", [&] {
            Faces faces;
            // The answer as the command sends it; its entries counted without a parse.
            const std::string answer = faces_people_blocking(faces, config / "backup").value_or("");
            std::size_t entries = 0;
            for (std::size_t at = answer.find("{\"cover\":"); at != std::string::npos;
                 at = answer.find("{\"cover\":", at + 1))
                ++entries;
            const std::size_t analyzed =
                std::strtoull(answer.c_str() + std::strlen("{\"analyzed\":"), nullptr, 10);
            return std::to_string(analyzed) + " photos, " + std::to_string(entries) + " entries, answer " +
                   std::to_string(answer.size() >> 20) + " MiB";
        });
    if (mode == "edits") {
        // Each People edit once, the grouping already built and cached as the running program holds
        // it: the time is the edit's own (people.json read, list, change, written back).
        Faces faces;
        const auto groups_start = std::chrono::steady_clock::now();
        const SharedFaceGroups groups = group_faces(faces);
        std::printf("grouping (before the edits): %.3f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - groups_start).count());
        const std::string key = face_key(*groups, 0);
        timed("faces_rename p1",
              [&] { return faces_rename_blocking(faces, "p1", "Alice").value_or("failed"); });
        timed("faces_hide p1",
              [&] { return std::string(faces_hide_blocking(faces, "p1", true) ? "ok" : "failed"); });
        timed("faces_remove p1",
              [&] { return faces_remove_blocking(faces, "p1", {key}).value_or("failed"); });
        timed("faces_merge p2 p3", [&] {
            return faces_merge_blocking(faces, {"p2", "p3"}).value_or("failed");
        });
        return 0;
    }
    if (mode == "screen") {
        // The People screen: its first list, then each edit followed by the list again, as the page
        // loads the people after every change. The edit and the list are timed apart.
        Faces faces;
        const std::filesystem::path backup = config / "backup";
        const auto listed = [&] {
            return std::to_string(faces_people_blocking(faces, backup).value_or("").size() >> 20) + " MiB";
        };
        timed("faces_people (first)", listed);
        const std::string key = face_key(*group_faces(faces), 0);
        const std::pair<const char*, std::function<std::string()>> edits[] = {
            {"faces_rename p1",
             [&] { return faces_rename_blocking(faces, "p1", "Alice").value_or("failed"); }},
            {"faces_hide p1",
             [&] { return std::string(faces_hide_blocking(faces, "p1", true) ? "ok" : "failed"); }},
            {"faces_remove p1", [&] { return faces_remove_blocking(faces, "p1", {key}).value_or("failed"); }},
            {"faces_merge p2 p3",
             [&] {
                 return faces_merge_blocking(faces, {"p2", "p3"}).value_or("failed");
             }},
        };
        for (const auto& [name, edit] : edits) {
            timed(name, edit);
            timed("  faces_people after it", listed);
        }
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

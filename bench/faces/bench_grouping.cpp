// Face grouping: group_faces from the index file against a plain, literal grouping of the same file.
//
//   bench_grouping prepare FILE FACES [dense] [SEED]
//                          a seeded synthetic faces index of FACES faces in FILE: identities of Zipf-like
//                          sizes (the i-th identity weighs 1/i), 30 % single faces, photos of one to
//                          three faces; with `dense`, 65 % of the faces are one person's
//   bench_grouping ours FILE       group_faces over the file (the program's grouping, cache empty)
//   bench_grouping reference FILE  the plain literal grouping (scalar loops, every pair both ways, a map of
//                                  label weights) over the records of the same file
//   bench_grouping compare FILE    both, and whether their clusters are identical
//   bench_grouping people FILE     the People screen's first answer (faces_people's blocking part: the
//                                  grouping, the people list and the JSON text) with no people file
//
// Each timed mode prints its faces and clusters and its own seconds; time the whole processes against
// each other (farm-bench) for the ratio.
#include "faces/grouping.h"
#include "faces/people.h"
#include "faces/scan.h"
#include "support/grouping_reference.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>

using namespace velmora;
using velmora::testing::reference_grouping;

namespace {

// Identities of Zipf-like sizes plus single faces; each face its identity's direction plus noise of
// its own strength; boxes and scores from few values, so qualities often tie.
std::vector<PhotoFaces> synthetic_index(std::uint32_t seed, std::size_t faces, bool dense) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<float>> identities;
    std::vector<double> weights;
    for (std::size_t i = 0; i < 1 + faces / 20; ++i) {
        std::vector<float> base(128);
        for (auto& v : base)
            v = normal(rng);
        identities.push_back(base);
        weights.push_back(1.0 / static_cast<double>(i + 1));
    }
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::vector<PhotoFaces> photos;
    std::size_t made = 0;
    while (made < faces) {
        PhotoFaces photo;
        photo.key = std::to_string(2000 + photos.size() % 20) + "/0" + std::to_string(1 + photos.size() % 9) +
                    "/IMG_" + std::to_string(photos.size()) + ".jpg";
        photo.size = 1000000 + photos.size();
        photo.tw = 320;
        photo.th = 240;
        const std::size_t count = std::min<std::size_t>(faces - made, 1 + rng() % 3);
        for (std::size_t i = 0; i < count; ++i) {
            Face face;
            const float draw = unit(rng);
            const std::vector<float>* base = nullptr;
            if (dense && draw < 0.65f)
                base = &identities[0];
            else if (draw >= (dense ? 0.65f + 0.35f * 0.3f : 0.3f))
                base = &identities[pick(rng)];
            const float noise = 0.5f + 0.6f * unit(rng);
            for (int k = 0; k < 128; ++k) {
                const float v = (base ? (*base)[k] : normal(rng)) + noise * normal(rng);
                face.signature[k] = static_cast<std::int8_t>(std::clamp(std::lround(v * 30.0f), -127L, 127L));
            }
            face.x = static_cast<std::uint16_t>(rng() % 200);
            face.y = static_cast<std::uint16_t>(rng() % 100);
            face.w = static_cast<std::uint16_t>(20 + 10 * (rng() % 8));
            face.h = static_cast<std::uint16_t>(20 + 10 * (rng() % 8));
            face.score = static_cast<std::uint8_t>(150 + 25 * (rng() % 5));
            photo.faces.push_back(face);
        }
        made += count;
        photos.push_back(std::move(photo));
    }
    return photos;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t members(const std::vector<std::vector<std::uint32_t>>& clusters) {
    std::size_t count = 0;
    for (const auto& cluster : clusters)
        count += cluster.size();
    return count;
}

std::vector<std::vector<std::uint32_t>> ours(const std::string& file) {
    Faces faces;
    faces.load_index = [file] { return read_faces_index(file); };
    return group_faces(faces)->clusters;
}

std::vector<std::vector<std::uint32_t>> reference(const std::string& file) {
    return reference_grouping(photo_records(read_faces_index(file).records));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_grouping prepare FILE FACES [dense] [SEED] | ours FILE | "
                             "reference FILE | people FILE | "
                             "compare FILE\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string file = argv[2];
    if (mode == "prepare" && argc >= 4) {
        const std::size_t count = std::stoul(argv[3]);
        const bool dense = argc >= 5 && std::strcmp(argv[4], "dense") == 0;
        const std::uint32_t seed = argc >= 6 ? static_cast<std::uint32_t>(std::stoul(argv[5])) : 7;
        auto written = write_faces_index(file, synthetic_index(seed, count, dense));
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().message.c_str());
            return 1;
        }
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    if (mode == "ours" || mode == "reference") {
        const auto clusters = mode == "ours" ? ours(file) : reference(file);
        std::printf("%s: %zu clusters, %zu faces in them, %.3f s\n", mode.c_str(), clusters.size(),
                    members(clusters), seconds_since(start));
        return 0;
    }
    if (mode == "people") {
        Faces faces;
        faces.load_index = [file] { return read_faces_index(file); };
        const std::string answer = faces_people_blocking(faces, "/backup").value_or("");
        std::printf("people: %zu bytes of answer, %.3f s\n", answer.size(), seconds_since(start));
        return 0;
    }
    if (mode == "compare") {
        const auto a = ours(file);
        const double ours_seconds = seconds_since(start);
        const auto middle = std::chrono::steady_clock::now();
        const auto b = reference(file);
        std::printf("ours %zu clusters (%.3f s), reference %zu clusters (%.3f s): %s\n", a.size(),
                    ours_seconds, b.size(), seconds_since(middle), a == b ? "identical" : "DIFFERENT");
        return a == b ? 0 : 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

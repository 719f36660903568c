// The same staged grouping built from libraries, for timing only: OpenBLAS sgemm for the candidates'
// similarities and for the centre distances, dlib's chinese_whispers (25 iterations, its own random
// order) over the same edges. Its clusters are not expected to equal the program's.
//
//   library_grouping INDEX     INDEX: a faces index file (`bench_grouping prepare` makes them)
//
// Built and run by library_grouping.sh, which installs the two libraries.
#include <cblas.h>
#include <dlib/clustering.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: library_grouping INDEX\n");
        return 2;
    }
    // The timing covers the reading and parsing of the index as well as the grouping.
    const auto start = std::chrono::steady_clock::now();
    // The faces index as the program writes it: "VLMF1\n", then records of u16 key length, the key, u64
    // size, u16 tw, u16 th, u8 face count, and per face u16 x, y, w, h, u8 score, 128 signed bytes.
    std::ifstream in(argv[1], std::ios::binary);
    // Reads the whole file into memory; each offset below is a plain index into these bytes.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 6 || std::string(bytes.data(), 6) != "VLMF1\n") {
        std::fprintf(stderr, "not a faces index\n");
        return 1;
    }
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) |
                                     (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    std::vector<float> quality;
    std::vector<float> vectors;
    // Each pass consumes one record; the loop ends once the offset reaches or passes the end of
    // the bytes.
    for (std::size_t at = 6; at < bytes.size();) {
        at += 2 + u16(at);
        // Skips the u64 size, then tw and th.
        at += 8 + 4;
        const unsigned faces = static_cast<unsigned char>(bytes[at]);
        at += 1;
        // Each face takes 137 bytes: 8 for x, y, w, h, 1 for the score, 128 for the vector.
        for (unsigned i = 0; i < faces; ++i, at += 137) {
            // The quality is the smaller of w and h times the score, for example w 80, h 100,
            // score 200 gives 16000.
            quality.push_back(static_cast<float>(std::min(u16(at + 4), u16(at + 6))) *
                              static_cast<float>(static_cast<unsigned char>(bytes[at + 8])));
            float v[128];
            for (int k = 0; k < 128; ++k)
                v[k] = static_cast<float>(static_cast<signed char>(bytes[at + 9 + k])) / 127.0f;
            // The floor on the norm keeps an all-zero vector from dividing by zero; that vector
            // stays all zero.
            const float norm = std::max(cblas_snrm2(128, v, 1), 0.000001f);
            for (int k = 0; k < 128; ++k)
                vectors.push_back(v[k] / norm);
        }
    }
    const std::uint64_t n = quality.size();

    // Holds each face's index into clusters, or -1 while the face is unplaced.
    std::vector<long> cluster_of(n, -1);
    std::vector<std::vector<std::uint32_t>> clusters;
    // Each stage groups faces left unplaced by the earlier stages, for at most four stages.
    for (int stage = 0; stage < 4; ++stage) {
        std::vector<std::uint32_t> cand;
        for (std::uint32_t f = 0; f < n; ++f)
            if (cluster_of[f] < 0)
                cand.push_back(f);
        // Sorts the best faces first; the stable sort keeps ties in file order before the cut to
        // 6000.
        std::stable_sort(cand.begin(), cand.end(), [&](auto a, auto b) { return quality[a] > quality[b]; });
        if (cand.size() > 6000)
            cand.resize(6000);
        const int m = static_cast<int>(cand.size());
        if (m == 0)
            break;
        std::vector<float> a(static_cast<std::size_t>(m) * 128);
        for (int i = 0; i < m; ++i)
            std::copy_n(&vectors[cand[i] * 128ULL], 128, &a[i * 128ULL]);
        std::vector<float> s(static_cast<std::size_t>(m) * m);
        // Rows are unit length, so s holds every pair's cosine similarity, m by m.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, m, 128, 1.0f, a.data(), 128, a.data(), 128,
                    0.0f, s.data(), m);
        std::vector<dlib::sample_pair> edges;
        for (int i = 0; i < m; ++i)
            for (int j = i + 1; j < m; ++j)
                if (s[static_cast<std::size_t>(i) * m + j] > 0.47f)
                    edges.emplace_back(i, j, s[static_cast<std::size_t>(i) * m + j]);
        // Frees the matrix, which is 144 MB at m = 6000, before the clustering runs.
        std::vector<float>().swap(s);
        std::vector<unsigned long> labels;
        dlib::chinese_whispers(edges, labels, 25);
        // Nodes without edges get no label from dlib when they are past the last edge's index.
        labels.resize(static_cast<std::size_t>(m), static_cast<unsigned long>(-1));
        // The map orders the groups by label, so clusters are appended in label order.
        std::map<unsigned long, std::vector<std::uint32_t>> groups;
        for (int i = 0; i < m; ++i)
            if (labels[i] != static_cast<unsigned long>(-1))
                groups[labels[i]].push_back(cand[i]);
        const std::size_t first = clusters.size();
        for (auto& [label, members] : groups)
            if (members.size() >= 3) {
                for (auto f : members)
                    cluster_of[f] = static_cast<long>(clusters.size());
                clusters.push_back(members);
            }
        // A stage that forms no cluster of three ends all stages.
        if (clusters.size() == first)
            break;
        const int k = static_cast<int>(clusters.size() - first);
        std::vector<float> centres(static_cast<std::size_t>(k) * 128, 0.0f);
        // Each centre is the normalised sum of its cluster's members at this point; faces attached
        // below do not move it.
        for (int c = 0; c < k; ++c) {
            float* centre = &centres[c * 128ULL];
            for (auto f : clusters[first + c])
                for (int d = 0; d < 128; ++d)
                    centre[d] += vectors[f * 128ULL + d];
            const float norm = std::max(cblas_snrm2(128, centre, 1), 0.000001f);
            cblas_sscal(128, 1.0f / norm, centre, 1);
        }
        // Covers every unplaced face, including candidates past the 6000 cut and faces whose
        // groups were dropped.
        std::vector<std::uint32_t> rest;
        for (std::uint32_t f = 0; f < n; ++f)
            if (cluster_of[f] < 0)
                rest.push_back(f);
        constexpr std::size_t kChunk = 8192;
        std::vector<float> u(kChunk * 128);
        std::vector<float> d(kChunk * static_cast<std::size_t>(k));
        // Works in blocks of 8192 faces to bound the buffers; for example 20000 faces give blocks
        // of 8192, 8192 and 3616.
        for (std::size_t at = 0; at < rest.size(); at += kChunk) {
            const int rows = static_cast<int>(std::min(kChunk, rest.size() - at));
            for (int r = 0; r < rows; ++r)
                std::copy_n(&vectors[rest[at + r] * 128ULL], 128, &u[r * 128ULL]);
            // Gives each face's cosine to each of the k new centres, rows by k.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, k, 128, 1.0f, u.data(), 128,
                        centres.data(), 128, 0.0f, d.data(), k);
            for (int r = 0; r < rows; ++r) {
                const float* row = &d[static_cast<std::size_t>(r) * k];
                const int best = static_cast<int>(std::max_element(row, row + k) - row);
                // A face joins its nearest new centre only when the cosine is above 0.5; otherwise
                // it stays a candidate for the next stage.
                if (row[best] > 0.5f) {
                    cluster_of[rest[at + r]] = static_cast<long>(first + best);
                    clusters[first + best].push_back(rest[at + r]);
                }
            }
        }
    }
    // Counts the faces placed in clusters, including the faces attached to centres.
    std::size_t placed = 0;
    for (const auto& cluster : clusters)
        placed += cluster.size();
    std::printf("library: %zu clusters, %zu faces in them, %.3f s\n", clusters.size(), placed,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

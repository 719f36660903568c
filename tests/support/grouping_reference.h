// The face grouping written as plainly as it can be, for the tests and the benchmark to hold the
// program's grouping against. Whatever includes it is built without multiply-add contraction, as the
// grouping is, so both round alike.
#pragma once

#include "faces/scan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

namespace velmora::testing {

// The grouping written as plainly as it can be: scalar loops, a map of label weights, every pair
// computed both ways. The clusters of one stage are numbered by their first member, as the program does.
inline std::vector<std::vector<std::uint32_t>> reference_grouping(const std::vector<PhotoFaces>& photos) {
    // Faces are numbered in photo order, then face order, and that index is what `clusters` and
    // `mark` use. Each signature becomes a unit vector: each value is divided by 127, then the
    // vector is divided by its norm. The norm is floored at 0.000001 so a zero sum does not divide
    // by zero.
    std::vector<std::vector<float>> vec;
    std::vector<float> quality;
    for (const auto& photo : photos)
        for (const auto& face : photo.faces) {
            std::vector<float> v(128);
            for (int k = 0; k < 128; ++k)
                v[k] = static_cast<float>(face.signature[k]) / 127.0f;
            float sum = 0.0f;
            for (int k = 0; k < 128; ++k)
                sum += v[k] * v[k];
            const float n = std::max(std::sqrt(sum), 0.000001f);
            for (int k = 0; k < 128; ++k)
                v[k] = v[k] / n;
            vec.push_back(v);
            // Quality is the shorter side of the face box times its score. For example, w=40, h=60
            // and score 0.9 give 36. It only ranks the candidates of a stage.
            quality.push_back(static_cast<float>(std::min(face.w, face.h)) * static_cast<float>(face.score));
        }
    const auto dot = [](const std::vector<float>& a, const std::vector<float>& b) {
        float s = 0.0f;
        for (int k = 0; k < 128; ++k)
            s += a[k] * b[k];
        return s;
    };
    // Holds the index of the cluster a face joined, or -1 while the face is unassigned. Only
    // unassigned faces become candidates in later stages.
    std::vector<long> mark(vec.size(), -1);
    std::vector<std::vector<std::uint32_t>> clusters;
    for (int stage = 0; stage < 4; ++stage) {
        std::vector<std::uint32_t> cand;
        for (std::uint32_t f = 0; f < vec.size(); ++f)
            if (mark[f] < 0)
                cand.push_back(f);
        // The stable sort keeps face-index order among equal qualities, so ties always rank the
        // same way. The cap then drops the lowest-quality faces from this stage.
        if (cand.size() >= 2)
            std::stable_sort(cand.begin(), cand.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return quality[a] > quality[b]; });
        if (cand.size() > 6000)
            cand.resize(6000);
        const std::size_t n = cand.size();
        // Edges are indexed by position in `cand`, not by face index. Each ordered pair is
        // computed separately, and only similarities above 0.47 are kept.
        std::vector<std::vector<std::pair<std::uint32_t, float>>> edges(n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                if (j == i)
                    continue;
                const float s = dot(vec[cand[i]], vec[cand[j]]);
                if (s > 0.47f)
                    edges[i].emplace_back(static_cast<std::uint32_t>(j), s);
            }
        std::vector<std::size_t> label(n);
        std::iota(label.begin(), label.end(), 0);
        // The xorshift state is reset to the same constant at every stage, so the visiting orders
        // repeat from run to run.
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (int it = 0; it < 25; ++it) {
            std::vector<std::size_t> order(n);
            std::iota(order.begin(), order.end(), 0);
            // Without this guard, n=0 would make n-1 wrap to a huge unsigned start for the
            // shuffle.
            if (n >= 2)
                for (std::size_t w = n - 1; w >= 1; --w) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    std::swap(order[w], order[x % (w + 1)]);
                }
            for (std::size_t p = 0; p < n; ++p) {
                const std::size_t node = order[p];
                if (edges[node].empty())
                    continue;
                // `std::map` visits labels in ascending order, and only a strictly greater weight
                // replaces `best`, so a tie goes to the smallest label. For example, {2: 0.9, 5:
                // 0.9} gives 2. Labels set earlier in this pass already count.
                std::map<std::size_t, float> weight;
                for (const auto& [j, s] : edges[node])
                    weight[label[j]] += s;
                std::size_t best = weight.begin()->first;
                for (const auto& [l, w] : weight)
                    if (w > weight[best])
                        best = l;
                label[node] = best;
            }
        }
        std::map<std::size_t, std::vector<std::size_t>> by_label;
        for (std::size_t i = 0; i < n; ++i)
            by_label[label[i]].push_back(i);
        std::vector<std::vector<std::size_t>> groups;
        for (auto& [l, members] : by_label)
            groups.push_back(members);
        // Groups are ordered by their smallest candidate position, that is, by their best-ranked
        // member.
        std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
        const std::size_t first = clusters.size();
        for (const auto& group : groups) {
            // Smaller groups are dropped, and their faces stay unmarked for the next stage.
            if (group.size() < 3)
                continue;
            std::vector<std::uint32_t> members;
            for (std::size_t i : group) {
                members.push_back(cand[i]);
                mark[cand[i]] = static_cast<long>(clusters.size());
            }
            clusters.push_back(members);
        }
        // When a stage forms no cluster, the marks are unchanged. The next stage would then see
        // the same candidates with the same seed and repeat the same result.
        if (clusters.size() == first)
            break;
        // Each centre is the normalised sum of the member unit vectors of one cluster from this
        // stage.
        std::vector<std::vector<float>> centres;
        for (std::size_t c = first; c < clusters.size(); ++c) {
            std::vector<float> centre(128, 0.0f);
            for (std::uint32_t m : clusters[c])
                for (int k = 0; k < 128; ++k)
                    centre[k] = centre[k] + vec[m][k];
            float sum = 0.0f;
            for (int k = 0; k < 128; ++k)
                sum += centre[k] * centre[k];
            const float norm = std::max(std::sqrt(sum), 0.000001f);
            for (int k = 0; k < 128; ++k)
                centre[k] = centre[k] / norm;
            centres.push_back(centre);
        }
        // Every face still unmarked is compared only with this stage's centres, including faces
        // cut by the 6000 cap. With `>=`, a tie goes to the later centre. The face joins only
        // above 0.5 and is appended after the propagated members, so a cluster's list is not
        // sorted.
        for (std::uint32_t f = 0; f < vec.size(); ++f) {
            if (mark[f] >= 0)
                continue;
            float best = -std::numeric_limits<float>::infinity();
            long best_cluster = -1;
            for (std::size_t c = 0; c < centres.size(); ++c) {
                const float s = dot(vec[f], centres[c]);
                if (s >= best) {
                    best = s;
                    best_cluster = static_cast<long>(first + c);
                }
            }
            if (best_cluster >= 0 && best > 0.5f) {
                mark[f] = best_cluster;
                clusters[static_cast<std::size_t>(best_cluster)].push_back(f);
            }
        }
    }
    return clusters;
}

} // namespace velmora::testing

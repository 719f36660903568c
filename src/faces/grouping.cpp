#include "faces/grouping.h"

#include "faces/scan.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

namespace velmora {

namespace {

constexpr std::size_t kDims = 128;
// Faces side by side in one packed block: the similarity kernels work on a whole block at once, one
// sum per face, each sum still taken in index order.
constexpr std::size_t kLanes = 16;
constexpr std::size_t kBlockFloats = kDims * kLanes;
// Rows computed together against each block, so a block is read once for all of them.
constexpr std::size_t kRows = 4;

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// Vectors packed by blocks of kLanes: value k of vector v at [(v / kLanes) * kBlockFloats + k * kLanes +
// v % kLanes]. The last block is padded with zero vectors.
struct Packed {
    std::vector<float> values;
    std::size_t count = 0;

    std::size_t blocks() const { return (count + kLanes - 1) / kLanes; }
    float* slot(std::size_t v, std::size_t k) {
        return &values[(v / kLanes) * kBlockFloats + k * kLanes + v % kLanes];
    }
    float at(std::size_t v, std::size_t k) const {
        return values[(v / kLanes) * kBlockFloats + k * kLanes + v % kLanes];
    }
    void resize(std::size_t n) {
        count = n;
        values.assign(blocks() * kBlockFloats, 0.0f);
    }
    void copy_out(std::size_t v, float* out) const {
        for (std::size_t k = 0; k < kDims; ++k)
            out[k] = at(v, k);
    }
};

// out[r * stride + b * kLanes + lane] = sum over k in order of rows[r][k] x (vector lane of block b),
// for the blocks [first, last). Each lane keeps its own sum, multiplied then added (no contraction),
// so every value equals the plain loop's bit for bit whatever the vector width.
__attribute__((target_clones("avx2", "default"))) void similarity_rows(const float* const* rows,
                                                                       const float* packed, std::size_t first,
                                                                       std::size_t last, float* out,
                                                                       std::size_t stride) {
    const float* r0 = rows[0];
    const float* r1 = rows[1];
    const float* r2 = rows[2];
    const float* r3 = rows[3];
    for (std::size_t b = first; b < last; ++b) {
        const float* block = packed + b * kBlockFloats;
        Lanes acc0 = {};
        Lanes acc1 = {};
        Lanes acc2 = {};
        Lanes acc3 = {};
        for (std::size_t k = 0; k < kDims; ++k) {
            Lanes column;
            std::memcpy(&column, block + k * kLanes, sizeof column);
            acc0 += column * r0[k];
            acc1 += column * r1[k];
            acc2 += column * r2[k];
            acc3 += column * r3[k];
        }
        std::memcpy(out + 0 * stride + b * kLanes, &acc0, sizeof acc0);
        std::memcpy(out + 1 * stride + b * kLanes, &acc1, sizeof acc1);
        std::memcpy(out + 2 * stride + b * kLanes, &acc2, sizeof acc2);
        std::memcpy(out + 3 * stride + b * kLanes, &acc3, sizeof acc3);
    }
}

void normalise(float* v) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < kDims; ++k)
        sum += v[k] * v[k];
    const float n = std::max(std::sqrt(sum), 0.000001f);
    for (std::size_t k = 0; k < kDims; ++k)
        v[k] = v[k] / n;
}

// The edge lists of one stage, all in one array: the edges of position i are [start[i], start[i + 1]),
// in ascending neighbour. Positions fit 16 bits (at most 6000 candidates).
struct Graph {
    std::vector<std::size_t> start;
    std::vector<std::uint16_t> to;
    std::vector<float> weight;
};

struct Edge {
    std::uint16_t to;
    float weight;
};

// collect_similar_faces: the similarity of each pair is computed once (a x b and b x a give the same
// products, summed in the same order), above the diagonal, rows in parallel; the lists below the
// diagonal are filled from them in ascending row, so every list comes out in ascending neighbour.
Graph collect_similar_faces(const Packed& candidates) {
    const std::size_t n = candidates.count;
    std::vector<std::vector<Edge>> upper(n);
    const std::size_t row_groups = (n + kRows - 1) / kRows;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, row_groups, 1), [&](const auto& range) {
        std::vector<float> rows(kRows * kDims);
        std::vector<float> sims(kRows * candidates.blocks() * kLanes);
        const std::size_t stride = candidates.blocks() * kLanes;
        for (std::size_t g = range.begin(); g != range.end(); ++g) {
            const std::size_t i0 = g * kRows;
            const std::size_t count = std::min(kRows, n - i0);
            const float* pointers[kRows];
            for (std::size_t r = 0; r < kRows; ++r) {
                const std::size_t i = i0 + std::min(r, count - 1);
                candidates.copy_out(i, &rows[r * kDims]);
                pointers[r] = &rows[r * kDims];
            }
            const std::size_t first_block = (i0 + 1) / kLanes;
            similarity_rows(pointers, candidates.values.data(), first_block, candidates.blocks(), sims.data(),
                            stride);
            for (std::size_t r = 0; r < count; ++r) {
                const std::size_t i = i0 + r;
                std::vector<Edge>& list = upper[i];
                const float* row = &sims[r * stride];
                for (std::size_t j = i + 1; j < n; ++j)
                    if (row[j] > grouping::kEdgeMin)
                        list.push_back({static_cast<std::uint16_t>(j), row[j]});
            }
        }
    });

    Graph graph;
    graph.start.assign(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        graph.start[i + 1] += upper[i].size();
        for (const Edge& edge : upper[i])
            graph.start[edge.to + 1] += 1;
    }
    for (std::size_t i = 0; i < n; ++i)
        graph.start[i + 1] += graph.start[i];
    graph.to.resize(graph.start[n]);
    graph.weight.resize(graph.start[n]);
    std::vector<std::size_t> fill(graph.start.begin(), graph.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        // Everything below i reached i's list from smaller rows already; now i's own upper part.
        for (const Edge& edge : upper[i]) {
            graph.to[fill[i]] = edge.to;
            graph.weight[fill[i]] = edge.weight;
            ++fill[i];
            graph.to[fill[edge.to]] = static_cast<std::uint16_t>(i);
            graph.weight[fill[edge.to]] = edge.weight;
            ++fill[edge.to];
        }
        std::vector<Edge>().swap(upper[i]);
    }
    return graph;
}

// Weighted label propagation over the graph: 25 passes in shuffled order, labels replaced at once.
std::vector<std::uint32_t> propagate_labels(const Graph& graph, std::size_t n) {
    std::vector<std::uint32_t> label(n);
    std::iota(label.begin(), label.end(), 0u);
    std::uint64_t state = grouping::kSeed;
    std::vector<float> weight(n, 0.0f);
    std::vector<std::uint32_t> touched;
    for (int pass = 0; pass < 25; ++pass) {
        const std::vector<std::uint32_t> order = grouping::visiting_order(n, state);
        for (std::uint32_t node : order) {
            const std::size_t begin = graph.start[node];
            const std::size_t end = graph.start[node + 1];
            if (begin == end)
                continue;
            for (std::size_t e = begin; e < end; ++e) {
                const std::uint32_t l = label[graph.to[e]];
                // Every edge weighs more than 0.47: a label at zero has not been met at this node yet.
                if (weight[l] == 0.0f)
                    touched.push_back(l);
                weight[l] += graph.weight[e];
            }
            std::uint32_t best = touched.front();
            for (std::uint32_t l : touched)
                if (weight[l] > weight[best] || (weight[l] == weight[best] && l < best))
                    best = l;
            for (std::uint32_t l : touched)
                weight[l] = 0.0f;
            touched.clear();
            label[node] = best;
        }
    }
    return label;
}

// assign_to_centroids: every unassigned face against the stage's new centres, in cluster order (the
// later wins a tie); the faces whose best similarity is above 0.5 join, in ascending face number.
void assign_to_centroids(const Packed& all, const std::vector<std::vector<float>>& centres,
                         std::size_t first_cluster, std::vector<std::int64_t>& cluster_of,
                         std::vector<std::vector<std::uint32_t>>& clusters) {
    const std::size_t faces = all.count;
    const std::size_t blocks = all.blocks();
    std::vector<std::int64_t> joins(faces, -1);
    constexpr std::size_t kChunkBlocks = 16;
    const std::size_t chunks = (blocks + kChunkBlocks - 1) / kChunkBlocks;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const auto& range) {
        const std::size_t stride = kChunkBlocks * kLanes;
        std::vector<float> sims(kRows * stride);
        std::vector<float> best(stride);
        std::vector<std::int64_t> winner(stride);
        for (std::size_t chunk = range.begin(); chunk != range.end(); ++chunk) {
            const std::size_t first = chunk * kChunkBlocks;
            const std::size_t last = std::min(blocks, first + kChunkBlocks);
            const std::size_t face0 = first * kLanes;
            const std::size_t face_end = std::min(faces, last * kLanes);
            bool any = false;
            for (std::size_t f = face0; f < face_end && !any; ++f)
                any = cluster_of[f] < 0;
            if (!any)
                continue;
            std::fill(best.begin(), best.end(), -std::numeric_limits<float>::infinity());
            std::fill(winner.begin(), winner.end(), -1);
            for (std::size_t c0 = 0; c0 < centres.size(); c0 += kRows) {
                const std::size_t count = std::min(kRows, centres.size() - c0);
                const float* pointers[kRows];
                for (std::size_t r = 0; r < kRows; ++r)
                    pointers[r] = centres[c0 + std::min(r, count - 1)].data();
                // The output is indexed from the chunk's first block.
                similarity_rows(pointers, all.values.data() + first * kBlockFloats, 0, last - first,
                                sims.data(), stride);
                for (std::size_t r = 0; r < count; ++r)
                    for (std::size_t f = face0; f < face_end; ++f) {
                        const float s = sims[r * stride + (f - face0)];
                        if (s >= best[f - face0]) {
                            best[f - face0] = s;
                            winner[f - face0] = static_cast<std::int64_t>(c0 + r);
                        }
                    }
            }
            for (std::size_t f = face0; f < face_end; ++f)
                if (cluster_of[f] < 0 && winner[f - face0] >= 0 && best[f - face0] > grouping::kJoinMin)
                    joins[f] = winner[f - face0];
        }
    });
    for (std::size_t f = 0; f < faces; ++f) {
        if (joins[f] < 0)
            continue;
        const std::size_t cluster = first_cluster + static_cast<std::size_t>(joins[f]);
        cluster_of[f] = static_cast<std::int64_t>(cluster);
        clusters[cluster].push_back(static_cast<std::uint32_t>(f));
    }
}

// sort_by_quality: highest first; equal qualities keep ascending face number.
void sort_by_quality(std::vector<std::uint32_t>& candidates, const std::vector<float>& quality) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return quality[a] > quality[b]; });
}

// One stage; false when it made no cluster (the grouping then ends).
bool run_stage(const Packed& all, const std::vector<float>& quality, std::vector<std::int64_t>& cluster_of,
               std::vector<std::vector<std::uint32_t>>& clusters) {
    std::vector<std::uint32_t> candidates;
    for (std::size_t f = 0; f < cluster_of.size(); ++f)
        if (cluster_of[f] < 0)
            candidates.push_back(static_cast<std::uint32_t>(f));
    if (candidates.size() >= 2)
        sort_by_quality(candidates, quality);
    if (candidates.size() > grouping::kMaxCandidates)
        candidates.resize(grouping::kMaxCandidates);
    const std::size_t n = candidates.size();

    Packed packed;
    packed.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < kDims; ++k)
            *packed.slot(i, k) = all.at(candidates[i], k);
    std::vector<std::uint32_t> label;
    {
        const Graph graph = collect_similar_faces(packed);
        label = propagate_labels(graph, n);
    }

    // Groups numbered by their first member (their best face).
    std::vector<std::int64_t> group_of_label(n, -1);
    std::vector<std::vector<std::uint32_t>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t& group = group_of_label[label[i]];
        if (group < 0) {
            group = static_cast<std::int64_t>(groups.size());
            groups.emplace_back();
        }
        groups[static_cast<std::size_t>(group)].push_back(static_cast<std::uint32_t>(i));
    }
    const std::size_t first_cluster = clusters.size();
    for (const auto& group : groups) {
        if (group.size() < 3)
            continue;
        std::vector<std::uint32_t> members;
        members.reserve(group.size());
        for (std::uint32_t position : group) {
            members.push_back(candidates[position]);
            cluster_of[candidates[position]] = static_cast<std::int64_t>(clusters.size());
        }
        clusters.push_back(std::move(members));
    }
    if (clusters.size() == first_cluster)
        return false;

    std::vector<std::vector<float>> centres;
    for (std::size_t c = first_cluster; c < clusters.size(); ++c) {
        std::vector<float> centre(kDims, 0.0f);
        for (std::uint32_t member : clusters[c])
            for (std::size_t k = 0; k < kDims; ++k)
                centre[k] = centre[k] + all.at(member, k);
        normalise(centre.data());
        centres.push_back(std::move(centre));
    }
    assign_to_centroids(all, centres, first_cluster, cluster_of, clusters);
    return true;
}

bool current(const Faces& faces, const SharedFaceGroups& groups) {
    return groups && groups->generation == faces.index_generation.load();
}

} // namespace

namespace grouping {

void unit_vector(const std::array<std::int8_t, 128>& signature, float* out) {
    for (std::size_t k = 0; k < kDims; ++k)
        out[k] = static_cast<float>(signature[k]) / 127.0f;
    normalise(out);
}

float face_quality(const Face& face) {
    return static_cast<float>(std::min(face.w, face.h)) * static_cast<float>(face.score);
}

std::vector<std::uint32_t> visiting_order(std::size_t n, std::uint64_t& state) {
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    for (std::size_t w = n > 0 ? n - 1 : 0; w >= 1; --w) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const std::size_t r = static_cast<std::size_t>(state % (w + 1));
        std::swap(order[w], order[r]);
    }
    return order;
}

} // namespace grouping

std::string face_key(const FaceGroups& groups, std::uint32_t face_number) {
    const FaceRef ref = groups.faces[face_number];
    return groups.photos[ref.photo].key + "#" + std::to_string(ref.face);
}

FaceGroups build_face_groups(std::vector<PhotoFaces> photos) {
    FaceGroups groups;
    groups.photos = std::move(photos);
    for (std::size_t p = 0; p < groups.photos.size(); ++p)
        for (std::size_t f = 0; f < groups.photos[p].faces.size(); ++f)
            groups.faces.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(f)});

    const std::size_t count = groups.faces.size();
    Packed all;
    all.resize(count);
    std::vector<float> quality(count);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 256), [&](const auto& range) {
        float vector[kDims];
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const FaceRef ref = groups.faces[i];
            const Face& face = groups.photos[ref.photo].faces[ref.face];
            grouping::unit_vector(face.signature, vector);
            for (std::size_t k = 0; k < kDims; ++k)
                *all.slot(i, k) = vector[k];
            quality[i] = grouping::face_quality(face);
        }
    });

    std::vector<std::int64_t> cluster_of(count, -1);
    for (int stage = 0; stage < 4; ++stage)
        if (!run_stage(all, quality, cluster_of, groups.clusters))
            break;
    return groups;
}

SharedFaceGroups peek_face_groups(Faces& faces) {
    std::lock_guard lock(faces.groups_mutex);
    return current(faces, faces.groups) ? faces.groups : nullptr;
}

SharedFaceGroups group_faces(Faces& faces) {
    return group_faces(faces, [] { return load_faces_index(); });
}

SharedFaceGroups group_faces(Faces& faces, const IndexLoader& load) {
    for (;;) {
        if (SharedFaceGroups cached = peek_face_groups(faces))
            return cached;
        std::lock_guard build(faces.build_mutex);
        // Another caller may have built while this one waited.
        if (SharedFaceGroups cached = peek_face_groups(faces))
            return cached;
        const std::uint64_t generation = faces.index_generation.load();
        auto built = std::make_shared<FaceGroups>(build_face_groups(load()));
        built->generation = generation;
        std::lock_guard lock(faces.groups_mutex);
        // The index changed during the build: what was read may already be gone; build again.
        if (faces.index_generation.load() != generation)
            continue;
        faces.groups = built;
        return built;
    }
}

} // namespace velmora

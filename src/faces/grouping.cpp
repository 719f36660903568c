#include "faces/grouping.h"

#include "faces/index.h"
#include "faces/scan.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>

namespace velmora {

namespace {

constexpr std::size_t kDims = 128;
// Faces side by side in one packed block: the similarity kernels work on a whole block at once, one
// sum per face, each sum still taken in index order.
constexpr std::size_t kLanes = 16;
constexpr std::size_t kBlockFloats = kDims * kLanes;
// Rows computed together against each block, so a block is read once for all of them.
constexpr std::size_t kRows = 4;

constexpr std::size_t kHalf = kLanes / 2;
using Half = float __attribute__((vector_size(kHalf * sizeof(float))));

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
// so every value equals the plain loop's bit for bit whatever the vector width. A block's 16 lanes are
// two halves of 8, each with one sum per row: 8 sums in flight.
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
        Half a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
        for (std::size_t k = 0; k < kDims; ++k) {
            Half low;
            Half high;
            std::memcpy(&low, block + k * kLanes, sizeof low);
            std::memcpy(&high, block + k * kLanes + kHalf, sizeof high);
            a0 += low * r0[k];
            b0 += high * r0[k];
            a1 += low * r1[k];
            b1 += high * r1[k];
            a2 += low * r2[k];
            b2 += high * r2[k];
            a3 += low * r3[k];
            b3 += high * r3[k];
        }
        float* at = out + b * kLanes;
        std::memcpy(at, &a0, sizeof a0);
        std::memcpy(at + kHalf, &b0, sizeof b0);
        std::memcpy(at + stride, &a1, sizeof a1);
        std::memcpy(at + stride + kHalf, &b1, sizeof b1);
        std::memcpy(at + 2 * stride, &a2, sizeof a2);
        std::memcpy(at + 2 * stride + kHalf, &b2, sizeof b2);
        std::memcpy(at + 3 * stride, &a3, sizeof a3);
        std::memcpy(at + 3 * stride + kHalf, &b3, sizeof b3);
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

struct Edge {
    std::uint16_t to; // positions fit 16 bits: at most 6000 candidates
    float weight;
};

// The edge list of every position of one stage, in ascending neighbour.
using Graph = std::vector<std::vector<Edge>>;

// collect_similar_faces: the similarity of each pair is computed once (a x b and b x a give the same
// products, summed in the same order), above the diagonal, rows in parallel. Each list is then made
// at its final size by the workers (its memory first touched in parallel): the part below the
// diagonal, filled from the rows above in ascending row, then the row's own part above it.
Graph collect_similar_faces(const Packed& candidates) {
    const std::size_t n = candidates.count;
    Graph upper(n);
    const std::size_t row_groups = (n + kRows - 1) / kRows;
    const std::size_t stride = candidates.blocks() * kLanes;
    // Each worker's buffers, made once per build step rather than once per range.
    struct Scratch {
        std::vector<float> rows;
        std::vector<float> sims;
        std::vector<Edge> found;
    };
    tbb::enumerable_thread_specific<Scratch> scratch([&] {
        return Scratch{std::vector<float>(kRows * kDims), std::vector<float>(kRows * stride), {}};
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, row_groups, 1), [&](const auto& range) {
        Scratch& mine = scratch.local();
        std::vector<float>& rows = mine.rows;
        std::vector<float>& sims = mine.sims;
        std::vector<Edge>& found = mine.found;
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
                const float* row = &sims[r * stride];
                found.clear();
                for (std::size_t j = i + 1; j < n; ++j)
                    if (row[j] > grouping::kEdgeMin)
                        found.push_back({static_cast<std::uint16_t>(j), row[j]});
                upper[i].assign(found.begin(), found.end());
            }
        }
    });

    std::vector<std::size_t> below(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (const Edge& edge : upper[i])
            ++below[edge.to];
    Graph graph(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i)
            graph[i].resize(below[i] + upper[i].size());
    });
    std::vector<std::size_t> fill(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (const Edge& edge : upper[i])
            graph[edge.to][fill[edge.to]++] = {static_cast<std::uint16_t>(i), edge.weight};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            std::copy(upper[i].begin(), upper[i].end(),
                      graph[i].begin() + static_cast<std::ptrdiff_t>(below[i]));
            std::vector<Edge>().swap(upper[i]);
        }
    });
    return graph;
}

// Weighted label propagation over the graph: 25 passes in shuffled order, labels replaced at once.
// A node's choice depends only on its neighbours' labels, so a node none of whose neighbours changed
// label since it last chose would choose the same again: it is skipped (the draws of the order are
// made all the same). Once the labels settle, the remaining passes cost next to nothing.
std::vector<std::uint32_t> propagate_labels(const Graph& graph) {
    const std::size_t n = graph.size();
    std::vector<std::uint32_t> label(n);
    std::iota(label.begin(), label.end(), 0u);
    std::vector<std::uint8_t> stale(n, 1);
    std::uint64_t state = grouping::kSeed;
    std::vector<float> weight(n, 0.0f);
    std::vector<std::uint32_t> touched;
    for (int pass = 0; pass < 25; ++pass) {
        const std::vector<std::uint32_t> order = grouping::visiting_order(n, state);
        for (std::uint32_t node : order) {
            const std::vector<Edge>& edges = graph[node];
            if (edges.empty() || !stale[node])
                continue;
            stale[node] = 0;
            for (const Edge& edge : edges) {
                const std::uint32_t l = label[edge.to];
                // Every edge weighs more than 0.47: a label at zero has not been met at this node yet.
                if (weight[l] == 0.0f)
                    touched.push_back(l);
                weight[l] += edge.weight;
            }
            std::uint32_t best = touched.front();
            for (std::uint32_t l : touched)
                if (weight[l] > weight[best] || (weight[l] == weight[best] && l < best))
                    best = l;
            for (std::uint32_t l : touched)
                weight[l] = 0.0f;
            touched.clear();
            if (label[node] != best) {
                label[node] = best;
                for (const Edge& edge : edges)
                    stale[edge.to] = 1;
            }
        }
    }
    return label;
}

// The unit vector of a face by its number (grouping::unit_vector of its signature), made when it is
// needed: the vectors of all the faces are never held at once (512 bytes a face, four times the
// signatures they come from).
using UnitVectorOf = std::function<void(std::size_t face, float* out)>;

// assign_to_centroids: every unassigned face against the stage's new centres, in cluster order (the
// later wins a tie); the faces whose best similarity is above 0.5 join, in ascending face number. The
// faces' vectors are packed a chunk at a time, as the whole packed list would hold them.
void assign_to_centroids(std::size_t faces, const UnitVectorOf& unit,
                         const std::vector<std::vector<float>>& centres, std::size_t first_cluster,
                         std::vector<std::int64_t>& cluster_of,
                         std::vector<std::vector<std::uint32_t>>& clusters) {
    const std::size_t blocks = (faces + kLanes - 1) / kLanes;
    std::vector<std::int64_t> joins(faces, -1);
    constexpr std::size_t kChunkBlocks = 16;
    const std::size_t chunks = (blocks + kChunkBlocks - 1) / kChunkBlocks;
    const std::size_t stride = kChunkBlocks * kLanes;
    struct Scratch {
        std::vector<float> sims;
        std::vector<float> best;
        std::vector<std::int64_t> winner;
        Packed packed;
    };
    tbb::enumerable_thread_specific<Scratch> scratch([&] {
        return Scratch{std::vector<float>(kRows * stride), std::vector<float>(stride),
                       std::vector<std::int64_t>(stride), Packed{}};
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const auto& range) {
        Scratch& mine = scratch.local();
        std::vector<float>& sims = mine.sims;
        std::vector<float>& best = mine.best;
        std::vector<std::int64_t>& winner = mine.winner;
        Packed& packed = mine.packed;
        float vector[kDims];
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
            packed.resize(face_end - face0);
            for (std::size_t f = face0; f < face_end; ++f) {
                unit(f, vector);
                for (std::size_t k = 0; k < kDims; ++k)
                    *packed.slot(f - face0, k) = vector[k];
            }
            std::fill(best.begin(), best.end(), -std::numeric_limits<float>::infinity());
            std::fill(winner.begin(), winner.end(), -1);
            for (std::size_t c0 = 0; c0 < centres.size(); c0 += kRows) {
                const std::size_t count = std::min(kRows, centres.size() - c0);
                const float* pointers[kRows];
                for (std::size_t r = 0; r < kRows; ++r)
                    pointers[r] = centres[c0 + std::min(r, count - 1)].data();
                // The output is indexed from the chunk's first block.
                similarity_rows(pointers, packed.values.data(), 0, last - first, sims.data(), stride);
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
bool run_stage(const UnitVectorOf& unit, const std::vector<float>& quality,
               std::vector<std::int64_t>& cluster_of, std::vector<std::vector<std::uint32_t>>& clusters) {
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
    float vector[kDims];
    for (std::size_t i = 0; i < n; ++i) {
        unit(candidates[i], vector);
        for (std::size_t k = 0; k < kDims; ++k)
            *packed.slot(i, k) = vector[k];
    }
    std::vector<std::uint32_t> label;
    {
        const Graph graph = collect_similar_faces(packed);
        label = propagate_labels(graph);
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
        for (std::uint32_t member : clusters[c]) {
            unit(member, vector);
            for (std::size_t k = 0; k < kDims; ++k)
                centre[k] = centre[k] + vector[k];
        }
        normalise(centre.data());
        centres.push_back(std::move(centre));
    }
    assign_to_centroids(cluster_of.size(), unit, centres, first_cluster, cluster_of, clusters);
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

namespace {

Packed pack(const std::vector<Vector>& vectors) {
    Packed packed;
    packed.resize(vectors.size());
    for (std::size_t v = 0; v < vectors.size(); ++v)
        for (std::size_t k = 0; k < kDims; ++k)
            *packed.slot(v, k) = vectors[v][k];
    return packed;
}

} // namespace

std::vector<std::vector<std::pair<std::uint32_t, float>>> similar_faces(const std::vector<Vector>& vectors) {
    const Graph graph = collect_similar_faces(pack(vectors));
    std::vector<std::vector<std::pair<std::uint32_t, float>>> lists(vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i)
        for (const Edge& edge : graph[i])
            lists[i].emplace_back(edge.to, edge.weight);
    return lists;
}

std::vector<std::int64_t> joined_centres(const std::vector<Vector>& vectors,
                                         const std::vector<Vector>& centres) {
    std::vector<std::vector<float>> centre_values;
    for (const Vector& centre : centres)
        centre_values.emplace_back(centre.begin(), centre.end());
    std::vector<std::int64_t> cluster_of(vectors.size(), -1);
    std::vector<std::vector<std::uint32_t>> clusters(centres.size());
    const UnitVectorOf unit = [&](std::size_t v, float* out) {
        std::copy(vectors[v].begin(), vectors[v].end(), out);
    };
    assign_to_centroids(vectors.size(), unit, centre_values, 0, cluster_of, clusters);
    return cluster_of;
}

} // namespace grouping

std::string face_key(const FaceGroups& groups, std::uint32_t face_number) {
    const FaceRef ref = groups.faces[face_number];
    std::string key(groups.photos[ref.photo].key);
    key += '#';
    key += std::to_string(ref.face);
    return key;
}

FaceGroups build_face_groups(FacesIndex photos) {
    FaceGroups groups;
    groups.photos = std::move(photos);
    groups.faces.reserve(groups.photos.faces.size());
    for (std::size_t p = 0; p < groups.photos.records.size(); ++p)
        for (std::size_t f = 0; f < groups.photos.records[p].face_count; ++f)
            groups.faces.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(f)});

    // The faces lie in the index's one list in face-number order.
    const auto& all_faces = groups.photos.faces;
    const std::size_t count = groups.faces.size();
    std::vector<float> quality(count);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 256), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i)
            quality[i] = grouping::face_quality(all_faces[i]);
    });
    const UnitVectorOf unit = [&all_faces](std::size_t f, float* out) {
        grouping::unit_vector(all_faces[f].signature, out);
    };

    std::vector<std::int64_t> cluster_of(count, -1);
    for (int stage = 0; stage < 4; ++stage)
        if (!run_stage(unit, quality, cluster_of, groups.clusters))
            break;
    return groups;
}

SharedFaceGroups peek_face_groups(Faces& faces) {
    std::lock_guard lock(faces.groups_mutex);
    return current(faces, faces.groups) ? faces.groups : nullptr;
}

SharedFaceGroups group_faces(Faces& faces) {
    for (int build_number = 1;; ++build_number) {
        if (SharedFaceGroups cached = peek_face_groups(faces))
            return cached;
        std::lock_guard build(faces.build_mutex);
        // Another caller may have built while this one waited.
        if (SharedFaceGroups cached = peek_face_groups(faces))
            return cached;
        const std::uint64_t generation = faces.index_generation.load();
        DecodedFacesIndex loaded = faces.load_index();
        auto built = std::make_shared<FaceGroups>(build_face_groups(std::move(loaded.records)));
        built->generation = generation;
        if (loaded.error) {
            // Not kept: the next call reads the index again.
            built->read_error = faces_index_read_error(*loaded.error);
            return built;
        }
        std::lock_guard lock(faces.groups_mutex);
        if (faces.index_generation.load() != generation) {
            // The index changed during the build: what was read may already be gone; build again.
            // A running scan saves every few hundred photos, and on a large index a build can take
            // longer than that: past kGroupingBuilds the last build is answered as it was read (its
            // generation tells it is stale), and the cache is left empty.
            if (build_number < kGroupingBuilds)
                continue;
            return built;
        }
        faces.groups = built;
        return built;
    }
}

} // namespace velmora

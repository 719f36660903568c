// Face grouping: the faces of the faces index gathered into clusters of one person each, without any
// user input, and the process-wide cache of the last grouping.
//
// The method: at most four stages; in each, the (at most 6000) best faces not yet placed are linked when
// their signatures are similar (dot product above 0.47), the graph is clustered by weighted label
// propagation (25 passes in a fixed pseudo-random order), groups of three faces or more become clusters
// and every face still unplaced may join the nearest new cluster centre (dot product above 0.5). All
// arithmetic is single precision, every sum is taken in index order and the data-parallel steps only
// spread whole sums over the faces, so the same index always gives the same clusters, bit for bit, on
// any machine. The clusters of one stage are numbered in the order of their first member.
#pragma once

#include "faces/index.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

struct Faces;

// One face of the index: its photo record's position and its position in that record's face list.
struct FaceRef {
    std::uint32_t photo = 0;
    std::uint32_t face = 0;
    bool operator==(const FaceRef&) const = default;
};

// Immutable once built; shared by every caller that obtained it, and kept alive by them after the
// cache forgets it. A face number is a position in `faces`; a cluster number a position in `clusters`.
struct FaceGroups {
    // Every face of the index: photos in record order, faces in stored order.
    std::vector<FaceRef> faces;
    // Face numbers; each cluster holds at least 3 faces, a face is in at most one cluster. Members:
    // the graph group's faces highest quality first, then the faces that joined its centre.
    std::vector<std::vector<std::uint32_t>> clusters;
    // The records as the index gave them; face number f is photos.faces[f].
    FacesIndex photos;
    // Faces::index_generation as read before the index was: the grouping is current while it is equal.
    std::uint64_t generation = 0;
    // Set when a passing failure (too many open files, an I/O error) kept the index from being read:
    // the user's text. Such a grouping holds nothing, is never kept, and the People commands answer
    // the error rather than an empty list.
    std::optional<std::string> read_error;
};

using SharedFaceGroups = std::shared_ptr<const FaceGroups>;

// The face key: the photo's key, "#" and the face's position in its photo in decimal ("a.jpg#1").
std::string face_key(const FaceGroups& groups, std::uint32_t face_number);

// The grouping of the records (the whole build, on the calling thread and the shared data-parallel
// worker pool). Pure: the same records give the same result. `generation` is left 0.
FaceGroups build_face_groups(FacesIndex photos);

// The current grouping: the cached one while the index generation has not moved since it was read,
// else a new build (one at a time; callers arriving meanwhile wait and share it) from
// Faces::load_index. A build during which the index changed is thrown away and made again, so a stale
// grouping is never cached; after kGroupingBuilds such builds in a row (a scan saving faster than a
// build ends) the last one is returned all the same, its generation older than the index's. Never
// fails: an unreadable index gives an empty grouping. Blocks on the disk and the computation: never on
// the main thread.
inline constexpr int kGroupingBuilds = 4;
SharedFaceGroups group_faces(Faces& faces);

// The cached grouping when it is current, else null; never builds. Any thread.
SharedFaceGroups peek_face_groups(Faces& faces);

// The steps of the build that the tests check on their own.
namespace grouping {

inline constexpr std::size_t kMaxCandidates = 6000;
inline constexpr float kEdgeMin = 0.47f;
inline constexpr float kJoinMin = 0.5f;
inline constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ULL;

// The signature as a unit vector: each byte / 127, divided by max(norm, 0.000001).
void unit_vector(const std::array<std::int8_t, 128>& signature, float* out);

// min(w, h) x score in single precision.
float face_quality(const Face& face);

// One visiting order of `n` positions: the identity shuffled from the end with xorshift64 draws from
// `state` (n - 1 draws; none below 2 positions).
std::vector<std::uint32_t> visiting_order(std::size_t n, std::uint64_t& state);

using Vector = std::array<float, 128>;

// collect_similar_faces over these vectors: for each one, every other one whose similarity is above
// 0.47, as (position, similarity) in ascending position.
std::vector<std::vector<std::pair<std::uint32_t, float>>> similar_faces(const std::vector<Vector>& vectors);

// assign_to_centroids over these vectors, none placed yet: for each, the centre it joins (the best
// similarity, the later centre on a tie, above 0.5), or -1.
std::vector<std::int64_t> joined_centres(const std::vector<Vector>& vectors,
                                         const std::vector<Vector>& centres);

} // namespace grouping

} // namespace velmora

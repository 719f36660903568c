// The face grouping: the shuffle's known draws, the boundaries of its rules, and the grouping against a
// plain, literal reference on seeded random indexes.
#include "faces/grouping.h"

#include "faces/scan.h"
#include "support/grouping_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>

namespace velmora {
namespace {

using grouping::Vector;

using testing::reference_grouping;

// A seeded index: identities of Zipf-like sizes and single faces, each face its identity's direction
// plus noise of its own strength, boxes and scores from few values so that qualities tie often.
std::vector<PhotoFaces> random_index(std::uint32_t seed, std::size_t faces, double singles) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<float>> identities;
    std::vector<double> weights;
    for (int i = 0; i < 1 + static_cast<int>(faces / 12); ++i) {
        std::vector<float> base(128);
        for (auto& v : base)
            v = normal(rng);
        identities.push_back(base);
        weights.push_back(1.0 / (i + 1));
    }
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::vector<PhotoFaces> photos;
    std::size_t made = 0;
    while (made < faces) {
        PhotoFaces photo;
        photo.key = "p/" + std::to_string(photos.size()) + ".jpg";
        photo.tw = 320;
        photo.th = 240;
        const std::size_t count = std::min<std::size_t>(faces - made, 1 + rng() % 3);
        for (std::size_t i = 0; i < count; ++i) {
            Face face;
            const bool single = unit(rng) < singles;
            const std::vector<float>* base = single ? nullptr : &identities[pick(rng)];
            const float noise = 0.5f + 0.7f * unit(rng);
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

Face face_with(std::initializer_list<std::pair<int, int>> values, std::uint16_t side,
               std::uint8_t score = 200) {
    Face face;
    for (const auto& [k, v] : values)
        face.signature[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(v);
    face.w = side;
    face.h = side;
    face.score = score;
    return face;
}

std::vector<PhotoFaces> one_photo_each(const std::vector<Face>& faces) {
    std::vector<PhotoFaces> photos;
    for (const Face& face : faces) {
        PhotoFaces photo;
        photo.key = "f" + std::to_string(photos.size()) + ".jpg";
        photo.faces.push_back(face);
        photos.push_back(photo);
    }
    return photos;
}

TEST(FaceGrouping, TheShuffleDrawsTheKnownOrdersAndNothingBelowTwoPositions) {
    std::uint64_t state = grouping::kSeed;
    EXPECT_EQ(grouping::visiting_order(5, state), (std::vector<std::uint32_t>{1, 3, 0, 2, 4}));
    EXPECT_EQ(grouping::visiting_order(5, state), (std::vector<std::uint32_t>{2, 0, 4, 1, 3}));
    for (std::size_t n : {0u, 1u}) {
        std::uint64_t untouched = grouping::kSeed;
        EXPECT_EQ(grouping::visiting_order(n, untouched).size(), n);
        EXPECT_EQ(untouched, grouping::kSeed);
    }
}

TEST(FaceGrouping, UnitVectorsAndQualities) {
    Face face = face_with({{0, 127}, {1, -127}}, 0);
    face.w = 40;
    face.h = 60;
    face.score = 200;
    Vector v{};
    grouping::unit_vector(face.signature, v.data());
    EXPECT_FLOAT_EQ(v[0], 1.0f / std::sqrt(2.0f));
    EXPECT_EQ(v[0], -v[1]);
    EXPECT_EQ(grouping::face_quality(face), 8000.0f);
    Vector zero{};
    grouping::unit_vector(Face{}.signature, zero.data());
    EXPECT_EQ(zero, Vector{});
}

// The boundaries of the two thresholds: equal is not enough, the next float up is.
TEST(FaceGrouping, AnEdgeNeedsMoreThanPoint47AndAJoinMoreThanPointFive) {
    struct Case {
        const char* name;
        float value;
        bool edge;
        bool join;
    };
    const Case cases[] = {
        {"0.47 exactly", 0.47f, false, false},
        {"just above 0.47", std::nextafter(0.47f, 1.0f), true, false},
        {"0.5 exactly", 0.5f, true, false},
        {"just above 0.5", std::nextafter(0.5f, 1.0f), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector a{};
        a[0] = 1.0f;
        Vector b{};
        b[0] = c.value;
        const auto lists = grouping::similar_faces({a, b});
        EXPECT_EQ(lists[0].size(), c.edge ? 1u : 0u);
        EXPECT_EQ(lists[1].size(), c.edge ? 1u : 0u);
        if (c.edge) {
            EXPECT_EQ(lists[0][0], (std::pair<std::uint32_t, float>{1, c.value}));
            EXPECT_EQ(lists[1][0], (std::pair<std::uint32_t, float>{0, c.value}));
        }
        EXPECT_EQ(grouping::joined_centres({b}, {a}), (std::vector<std::int64_t>{c.join ? 0 : -1}));
    }
    // Equal similarities to two centres: the later centre wins.
    Vector face{};
    face[0] = 0.8f;
    face[1] = 0.8f;
    Vector first{};
    first[0] = 1.0f;
    Vector second{};
    second[1] = 1.0f;
    EXPECT_EQ(grouping::joined_centres({face}, {first, second}), (std::vector<std::int64_t>{1}));
}

TEST(FaceGrouping, EdgeListsAreSymmetricAndAscendingAcrossBlocks) {
    // 40 vectors (more than two blocks of the kernels): all equal but every fifth, which is alone.
    std::vector<Vector> vectors(40);
    for (std::size_t i = 0; i < vectors.size(); ++i)
        vectors[i][i % 5 == 0 ? 1 + i % 100 : 0] = 1.0f;
    const auto lists = grouping::similar_faces(vectors);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        std::vector<std::pair<std::uint32_t, float>> expected;
        if (i % 5 != 0)
            for (std::uint32_t j = 0; j < vectors.size(); ++j)
                if (j != i && j % 5 != 0)
                    expected.emplace_back(j, 1.0f);
        EXPECT_EQ(lists[i], expected) << i;
    }
}

TEST(FaceGrouping, SmallIndexes) {
    EXPECT_TRUE(build_face_groups({}).faces.empty());
    EXPECT_TRUE(build_face_groups({}).clusters.empty());
    const Face a = face_with({{0, 100}}, 50);
    EXPECT_TRUE(build_face_groups(one_photo_each({a, a})).clusters.empty());

    // Three identical faces: one cluster, highest quality first, equal qualities by face number.
    PhotoFaces photo;
    photo.key = "2021/07/a.jpg";
    photo.faces = {face_with({{0, 100}}, 40), face_with({{0, 90}}, 80), face_with({{0, 50}}, 40)};
    PhotoFaces empty;
    empty.key = "2021/07/none.jpg";
    const FaceGroups groups = build_face_groups({empty, photo});
    EXPECT_EQ(groups.faces, (std::vector<FaceRef>{{1, 0}, {1, 1}, {1, 2}}));
    EXPECT_EQ(groups.clusters, (std::vector<std::vector<std::uint32_t>>{{1, 0, 2}}));
    EXPECT_EQ(face_key(groups, 1), "2021/07/a.jpg#1");
    EXPECT_EQ(groups.photos.size(), 2u);
}

TEST(FaceGrouping, StageBoundaries) {
    struct Case {
        const char* name;
        std::vector<PhotoFaces> photos;
        std::vector<std::vector<std::uint32_t>> clusters;
    };
    std::vector<Case> cases;
    {
        // No two faces alike: the first stage makes no group and the grouping ends.
        std::vector<Face> faces;
        for (int k = 0; k < 6; ++k)
            faces.push_back(face_with({{k, 100}}, 50));
        cases.push_back({"a stage with no group", one_photo_each(faces), {}});
    }
    {
        // Three alike and one other: the second stage has one candidate, draws nothing, makes nothing.
        const Face a = face_with({{0, 100}}, 50);
        cases.push_back({"one candidate", one_photo_each({a, face_with({{1, 100}}, 90), a, a}), {{0, 2, 3}}});
    }
    {
        // A zero signature never links or joins.
        const Face a = face_with({{0, 100}}, 50);
        cases.push_back({"zero signatures",
                         one_photo_each({face_with({}, 90), a, a, a, face_with({}, 10)}),
                         {{1, 2, 3}}});
    }
    {
        // 6000 good faces of one person fill the first stage; a weaker face of that person joins its
        // centre; three weak faces of another person are left out of the first graph and make the
        // second stage's cluster.
        std::vector<Face> faces;
        faces.push_back(face_with({{1, 100}}, 20));
        faces.push_back(face_with({{0, 100}}, 20));
        for (int i = 0; i < 6000; ++i)
            faces.push_back(face_with({{0, 100}, {2, i % 7}}, static_cast<std::uint16_t>(100 + i % 50)));
        faces.push_back(face_with({{1, 100}}, 20));
        faces.push_back(face_with({{1, 100}}, 20));
        std::vector<std::uint32_t> big(6000);
        std::iota(big.begin(), big.end(), 2u);
        std::stable_sort(big.begin(), big.end(),
                         [&](std::uint32_t x, std::uint32_t y) { return faces[x].w > faces[y].w; });
        big.push_back(1);
        cases.push_back({"more than 6000 unassigned faces", one_photo_each(faces), {big, {0, 6002, 6003}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FaceGroups groups = build_face_groups(c.photos);
        EXPECT_EQ(groups.clusters, c.clusters);
        // The reference would hold 36 million edges for the dense case: the small cases only.
        if (c.photos.size() < 100) {
            EXPECT_EQ(groups.clusters, reference_grouping(c.photos));
        }
    }
}

TEST(FaceGrouping, MatchesThePlainReferenceOnSeededIndexes) {
    struct Case {
        std::uint32_t seed;
        std::size_t faces;
        double singles;
    };
    std::vector<Case> cases = {{1, 300, 0.3}, {2, 1200, 0.3}, {3, 2000, 0.1}};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Past the 6000 candidates of a stage. The reference's 36 million scalar products take over a
    // minute once instrumented: the sanitizer builds check the smaller indexes only.
    cases.push_back({4, 6300, 0.3});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const auto photos = random_index(c.seed, c.faces, c.singles);
        const FaceGroups groups = build_face_groups(photos);
        const auto expected = reference_grouping(photos);
        EXPECT_GT(expected.size(), 2u);
        EXPECT_EQ(groups.clusters, expected);
        // The same index gives the same grouping again.
        EXPECT_EQ(build_face_groups(photos).clusters, groups.clusters);
    }
}

TEST(FaceGrouping, TheCacheServesOneBuildAndABuildThatSawADropIsThrownAway) {
    Faces faces;
    const Face a = face_with({{0, 100}}, 50);
    const auto old_index = one_photo_each({a, a, a});
    const auto new_index = one_photo_each({a, a, a, a});
    int loads = 0;
    faces.load_index = [&] {
        ++loads;
        if (loads == 1) {
            // The scan saves a new index while this build reads the old one.
            drop_face_groups(faces);
            return DecodedFacesIndex{.records = old_index};
        }
        return DecodedFacesIndex{.records = new_index};
    };
    const SharedFaceGroups first = group_faces(faces);
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(first->faces.size(), 4u);
    EXPECT_EQ(group_faces(faces), first);
    EXPECT_EQ(peek_face_groups(faces), first);
    EXPECT_EQ(loads, 2);

    drop_face_groups(faces);
    EXPECT_EQ(peek_face_groups(faces), nullptr);
    const SharedFaceGroups second = group_faces(faces);
    EXPECT_NE(second, first);
    EXPECT_EQ(loads, 3);
    // The holder of the earlier grouping keeps it whole.
    EXPECT_EQ(first->clusters, (std::vector<std::vector<std::uint32_t>>{{0, 1, 2, 3}}));
}

TEST(FaceGrouping, BuildsThatEachSawASaveStopAtTheLimitWithTheLastOneUncached) {
    Faces faces;
    const Face a = face_with({{0, 100}}, 50);
    int loads = 0;
    faces.load_index = [&] {
        // A scan saving faster than a build ends: every build sees a save.
        if (++loads > 100)
            throw std::runtime_error("the builds never stop");
        drop_face_groups(faces);
        return DecodedFacesIndex{.records =
                                     one_photo_each(std::vector<Face>(static_cast<std::size_t>(loads), a))};
    };
    const SharedFaceGroups groups = group_faces(faces);
    EXPECT_EQ(loads, kGroupingBuilds);
    EXPECT_EQ(groups->faces.size(), static_cast<std::size_t>(kGroupingBuilds));
    EXPECT_NE(groups->generation, faces.index_generation.load());
    EXPECT_EQ(peek_face_groups(faces), nullptr);

    // Once the saves stop, the next call builds a current grouping and keeps it.
    faces.load_index = [&] { return DecodedFacesIndex{.records = one_photo_each({a, a})}; };
    const SharedFaceGroups current = group_faces(faces);
    EXPECT_EQ(current->generation, faces.index_generation.load());
    EXPECT_EQ(peek_face_groups(faces), current);
}

} // namespace
} // namespace velmora

// Alignment and signature steps against hand-computed values.
#include "faces/align.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora {
namespace {

// Applies a scale, a turn by angle and a shift to five landmarks stored as x0, y0, …, x4, y4. For
// example, scale 2, angle 0 and shift (10, 20) send a point at (30, 50) to (70, 120).
std::array<float, 10> mapped(const std::array<float, 10>& points, float scale, float angle, float dx,
                             float dy) {
    std::array<float, 10> out{};
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    for (int k = 0; k < 5; ++k) {
        const float x = points[2 * k];
        const float y = points[2 * k + 1];
        out[2 * k] = scale * (c * x - s * y) + dx;
        out[2 * k + 1] = scale * (s * x + c * y) + dy;
    }
    return out;
}

TEST(SimilarityFit, LandmarksOnTheReferencePointsGiveTheIdentity) {
    // The reference points mapped onto themselves must give a pure identity. The shift gets a
    // looser tolerance than a and b.
    const auto t = fit_similarity(kReferencePoints);
    EXPECT_NEAR(t.a, 1.0f, 1e-5);
    EXPECT_NEAR(t.b, 0.0f, 1e-5);
    EXPECT_NEAR(t.tx, 0.0f, 1e-3);
    EXPECT_NEAR(t.ty, 0.0f, 1e-3);
}

TEST(SimilarityFit, ScaledShiftedAndTurnedLandmarksMapBackOntoTheReference) {
    // Source = reference doubled and shifted by (10, 20): a = 0.5, b = 0, tx = -5, ty = -10.
    auto t = fit_similarity(mapped(kReferencePoints, 2.0f, 0.0f, 10.0f, 20.0f));
    // The fit maps the source back onto the reference, so it undoes the doubling and the shift:
    // 1/2 for the scale and -(10, 20)/2 for the shift.
    EXPECT_NEAR(t.a, 0.5f, 1e-6);
    EXPECT_NEAR(t.b, 0.0f, 1e-6);
    EXPECT_NEAR(t.tx, -5.0f, 1e-3);
    EXPECT_NEAR(t.ty, -10.0f, 1e-3);
    // Turned a quarter to the right: the fit turns it back, a = 0, b = -1.
    t = fit_similarity(mapped(kReferencePoints, 1.0f, static_cast<float>(M_PI / 2), 300.0f, 0.0f));
    EXPECT_NEAR(t.a, 0.0f, 1e-5);
    EXPECT_NEAR(t.b, -1.0f, 1e-5);
    const auto source = mapped(kReferencePoints, 1.0f, static_cast<float>(M_PI / 2), 300.0f, 0.0f);
    // Each landmark, sent through x' = aX - bY + tx and y' = bX + aY + ty, must land back on its
    // reference point. This checks the turned case end to end, not just the a and b terms.
    for (int k = 0; k < 5; ++k) {
        const float X = source[2 * k];
        const float Y = source[2 * k + 1];
        EXPECT_NEAR(t.a * X - t.b * Y + t.tx, kReferencePoints[2 * k], 1e-3);
        EXPECT_NEAR(t.b * X + t.a * Y + t.ty, kReferencePoints[2 * k + 1], 1e-3);
    }
}

// All ten coordinates equal means the landmarks have no spread at all. The fit must still return
// finite numbers rather than divide by zero.
TEST(SimilarityFit, CoincidentPointsUseTheFloorOfTheSpread) {
    std::array<float, 10> same{};
    same.fill(7.0f);
    const auto t = fit_similarity(same);
    EXPECT_TRUE(std::isfinite(t.a));
    EXPECT_TRUE(std::isfinite(t.tx));
}

// Red holds x and green holds y, so a sampled value shows which source column or row it came from.
// Blue is 200 everywhere, so any pixel the warp wrote is non-zero there.
RgbImage gradient(int width, int height) {
    RgbImage image{width, height, {}};
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &image.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(x)) *
                                    3];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = 200;
        }
    return image;
}

TEST(Warp, TheIdentityCopiesTheTopLeftAndLeavesTheLastRowAndColumnOfA112SourceBlack) {
    const auto source = gradient(112, 112);
    const auto crop = warp_crop(source, Similarity{1, 0, 0, 0});
    // Blue 200 shows the pixel was written. Red 110 and green 110 show that coordinates pass
    // through the identity unchanged.
    EXPECT_EQ(crop.at(0, 0, 2), 200);
    EXPECT_EQ(crop.at(110, 50, 0), 110);
    EXPECT_EQ(crop.at(50, 110, 1), 110);
    for (int i = 0; i < 112; ++i) {
        EXPECT_EQ(crop.at(111, i, 2), 0);
        EXPECT_EQ(crop.at(i, 111, 2), 0);
    }
}

TEST(Warp, AHalfPixelShiftAveragesNeighboursAndRoundsHalvesUp) {
    const auto source = gradient(200, 200);
    // Crop (i, j) samples the source at (j + 10.5, i + 20).
    const auto crop = warp_crop(source, Similarity{1, 0, -10.5f, -20.0f});
    // Red is sampled half-way between columns 10 and 11 and rounded: 10.5 becomes 11. Likewise,
    // at(7, 3) reads red 17.5, which becomes 18, and green 3 + 20 = 23.
    EXPECT_EQ(crop.at(0, 0, 0), 11); // (10 + 11) / 2 = 10.5 -> 11
    EXPECT_EQ(crop.at(7, 3, 0), 18); // 17.5 -> 18
    EXPECT_EQ(crop.at(7, 3, 1), 23);
    // Half the size: crop (i, j) samples (2j, 2i); beyond the source the crop stays black.
    const auto small = gradient(100, 100);
    // A scale of 0.5 reads the source at twice the crop coordinate. So at(10, 20) reads red 20 and
    // green 40, while at(60, 20) would read column 120 of a 100-wide source and stays 0.
    const auto zoomed = warp_crop(small, Similarity{0.5f, 0, 0, 0});
    EXPECT_EQ(zoomed.at(10, 20, 0), 20);
    EXPECT_EQ(zoomed.at(10, 20, 1), 40);
    EXPECT_EQ(zoomed.at(60, 20, 2), 0);
}

TEST(Warp, ReadsNothingOutsideItsSourceBox) {
    // Turned, enlarged, reduced, reaching past the source's edges, and a transform with no scale.
    struct Case {
        const char* name;
        float scale, degrees, tx, ty;
    };
    const Case cases[] = {
        {"straight", 1.0f, 0.0f, -200.0f, -150.0f},    {"turned", 0.35f, 30.0f, -40.0f, -80.0f},
        {"turned back", 2.5f, -50.0f, 300.0f, 20.0f},  {"past the edge", 0.5f, 10.0f, 40.0f, 30.0f},
        {"upside down", 0.4f, 180.0f, 150.0f, 170.0f}, {"no scale", 0.0f, 0.0f, 5.0f, 5.0f}};
    // The bytes come from a multiplicative hash, so nearly every pixel differs and any read of a
    // changed pixel would alter the crop.
    RgbImage source{640, 480, std::vector<std::uint8_t>(640 * 480 * 3)};
    for (std::size_t i = 0; i < source.pixels.size(); ++i)
        source.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Degrees are turned into radians. The similarity then holds a = scale·cos and b =
        // scale·sin.
        const float turn = c.degrees * 3.14159265f / 180.0f;
        const Similarity t{c.scale * std::cos(turn), c.scale * std::sin(turn), c.tx, c.ty};
        const PixelBox box = warp_source_box(t);
        // Every pixel outside warp_source_box is flipped with 0x5A. Identical crops from both
        // images prove warp_crop reads only inside that box.
        RgbImage poisoned = source;
        for (int y = 0; y < source.height; ++y)
            for (int x = 0; x < source.width; ++x)
                if (x < box.left || x >= box.right || y < box.top || y >= box.bottom)
                    for (int ch = 0; ch < 3; ++ch)
                        poisoned
                            .pixels[(static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x)) * 3 +
                                    static_cast<std::size_t>(ch)] ^= 0x5A;
        EXPECT_EQ(warp_crop(poisoned, t).pixels, warp_crop(source, t).pixels);
    }
}

TEST(BlurGate, AUniformCropHasNoVarianceAndACheckerboardAHugeOne) {
    RgbImage flat{112, 112, std::vector<std::uint8_t>(112 * 112 * 3, 90)};
    // A uniform crop has a Laplacian of 0 everywhere, so its variance is exactly 0.
    EXPECT_EQ(blur_variance(flat), 0.0f);
    RgbImage board{112, 112, std::vector<std::uint8_t>(112 * 112 * 3, 0)};
    for (int y = 0; y < 112; ++y)
        for (int x = 0; x < 112; ++x)
            if ((x + y) % 2 == 0)
                for (int c = 0; c < 3; ++c)
                    board.pixels[(static_cast<std::size_t>(y) * 112 + static_cast<std::size_t>(x)) * 3 +
                                 static_cast<std::size_t>(c)] = 255;
    // The Laplacian is +-1020 everywhere inside, half each way: the variance is 1020 squared.
    EXPECT_NEAR(blur_variance(board), 1020.0f * 1020.0f, 1020.0f * 1020.0f * 1e-3);
    // A single bright pixel: L is -4v at it and v at its four neighbours.
    RgbImage dot{112, 112, std::vector<std::uint8_t>(112 * 112 * 3, 0)};
    for (int c = 0; c < 3; ++c)
        dot.pixels[(50 * 112 + 50) * 3 + static_cast<std::size_t>(c)] = 100;
    // The luma weights sum to 1, so grey 100 gives v = 100.
    const float v = 100.0f * (0.299f + 0.587f + 0.114f);
    const float s1 = 0.0f;
    // The Laplacian terms sum to -4v + 4v = 0, and their squares to 16v² + 4v² = 20v². Divided by
    // the 12100 interior pixels (110 × 110), the variance is about 16.5, below the threshold.
    const float s2 = 16 * v * v + 4 * v * v;
    EXPECT_NEAR(blur_variance(dot), s2 / 12100 - (s1 / 12100) * (s1 / 12100), 1e-2);
    EXPECT_LT(blur_variance(dot), kBlurThreshold);
    EXPECT_FALSE(sharp_enough(blur_variance(dot)));
    EXPECT_TRUE(sharp_enough(blur_variance(board)));
}

TEST(BlurGate, AFaceExactlyAtTheThresholdIsKeptAndOneJustBelowIsLeftOut) {
    // The threshold is inclusive: exactly 60 passes and the next float below it fails.
    EXPECT_TRUE(sharp_enough(kBlurThreshold));
    EXPECT_TRUE(sharp_enough(std::nextafter(kBlurThreshold, 1e9f)));
    EXPECT_FALSE(sharp_enough(std::nextafter(kBlurThreshold, 0.0f)));
    EXPECT_FALSE(sharp_enough(0.0f));
    EXPECT_EQ(kBlurThreshold, 60.0f);
}

TEST(Signature, NormalisesAndQuantisesWithHalvesAwayFromZero) {
    // The input already has unit length, so each entry becomes ±0.5 × 127 = ±63.5, which rounds
    // away from zero to ±64. The output is longer than the input, and index 4 is filled with 0.
    auto q = quantise_signature({0.5f, -0.5f, 0.5f, -0.5f});
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[0], 64);
    EXPECT_EQ((*q)[1], -64);
    EXPECT_EQ((*q)[4], 0);
    // An all-zero vector cannot be normalised, yet it still yields all zeros rather than a
    // failure.
    q = quantise_signature(std::vector<float>(128, 0.0f));
    ASSERT_TRUE(q);
    for (auto value : *q)
        EXPECT_EQ(value, 0);
    // A single non-zero entry normalises to -1 and maps to -127. Any NaN or infinity is refused.
    std::vector<float> one_hot(200, 0.0f);
    one_hot[3] = -42.0f;
    q = quantise_signature(one_hot);
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[3], -127);
    EXPECT_FALSE(quantise_signature({1.0f, NAN}));
    EXPECT_FALSE(quantise_signature({1.0f, INFINITY}));
}

TEST(StoredFace, BoxesRoundHalvesAwayFromZeroAndScoresAreCut) {
    Detection d;
    d.x = -3.4f;
    d.y = 2.5f;
    d.w = 70000.0f;
    d.h = 19.49f;
    d.score = 0.8f;
    auto face = make_face(d, {});
    // Rounding and clamping: x -3.4 clamps to 0, y 2.5 rounds to 3, w 70000 clamps to 65535 and h
    // 19.49 rounds to 19. A score of 0.8 × 255 gives 204.
    EXPECT_EQ(face.x, 0);
    EXPECT_EQ(face.y, 3);
    EXPECT_EQ(face.w, 65535);
    EXPECT_EQ(face.h, 19);
    EXPECT_EQ(face.score, 204);
    d.score = 1.0f;
    EXPECT_EQ(make_face(d, {}).score, 255);
}

TEST(SecondSizeRule, TheFaceIsJudgedAgainstTheRealSizeOfThePhoto) {
    Detection d;
    d.w = 16;
    d.h = 20;
    // Detection ran on a 320×240 copy of a 1280×960 photo, so sizes scale by 4. A width of 16
    // means 64 source pixels and passes, while 15 means 60 and fails.
    float f = source_scale(1280, 960, 320, 240);
    EXPECT_EQ(f, 4.0f);
    EXPECT_TRUE(large_enough_in_source(d, f));
    d.w = 15;
    EXPECT_FALSE(large_enough_in_source(d, f));
    f = source_scale(1000, 750, 320, 240);
    EXPECT_EQ(f, 3.125f);
    d.w = 20;
    EXPECT_FALSE(large_enough_in_source(d, f)); // 62.5
    // 20 × 3.2 = 64 passes where 20 × 3.125 = 62.5 failed. Landmark 3 is scaled too: 2.5 × 4 = 10.
    EXPECT_TRUE(large_enough_in_source(d, source_scale(320, 240, 320, 240) * 3.2f));
    d.landmarks[3] = 2.5f;
    EXPECT_EQ(source_points(d, 4.0f)[3], 10.0f);
}

} // namespace
} // namespace velmora

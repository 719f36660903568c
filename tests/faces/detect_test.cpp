// Detection steps on fixed inputs: the input scale, the resize, the input tensor, the decoding of the
// detector's outputs and the suppression of overlaps.
#include "faces/detect.h"

#include "core/lang.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora {
namespace {

// Pixels are packed row by row as red, green, blue bytes, so the vector should hold width × height
// × 3 values; the 2 × 1 pictures below pass six.
RgbImage image_of(int width, int height, std::vector<std::uint8_t> pixels) {
    return RgbImage{width, height, std::move(pixels)};
}

TEST(DetectorScale, TheLongerSideBecomes640) {
    struct Case {
        int w, h;
        float s;
        int nw, nh;
    };
    // Each case gives the input size (w, h), the expected factor s and the expected new size (nw,
    // nh). The factor is 640 over the longer side: 1 × 5000 gives 0.128, and its one-pixel side
    // still comes out as 1 rather than vanishing.
    for (const auto& c : std::vector<Case>{{320, 240, 2.0f, 640, 480},
                                           {640, 640, 1.0f, 640, 640},
                                           {240, 320, 2.0f, 480, 640},
                                           {1, 5000, 0.128f, 1, 640},
                                           {1, 1, 640.0f, 640, 640},
                                           {1280, 960, 0.5f, 640, 480}}) {
        // All cases share one test, so the trace labels a failure with the input size it came
        // from.
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const auto scale = detector_scale(c.w, c.h);
        // FLOAT_EQ allows a few units in the last place, so a factor such as 640 / 5000, which has
        // no exact float, still matches.
        EXPECT_FLOAT_EQ(scale.s, c.s);
        EXPECT_EQ(scale.width, c.nw);
        EXPECT_EQ(scale.height, c.nh);
    }
}

TEST(TriangleResize, TheSameSizeCopiesAndAnEnlargementInterpolatesByHand) {
    const auto source = image_of(2, 1, {0, 0, 0, 100, 200, 255});
    // At the same size the bytes must come back unchanged.
    EXPECT_EQ(resize_triangle(source, 2, 1).pixels, source.pixels);
    // ratio 0.5, radius 1: the centres 0.25, 0.75, 1.25, 1.75 weigh the two samples 1:0, 3:1, 1:3, 0:1.
    const auto wide = resize_triangle(source, 4, 1);
    // Asserted rather than expected so that the indexing below cannot run past a short result.
    ASSERT_EQ(wide.pixels.size(), 12u);
    // Red is every third byte from 0. The 3:1 centre gives 0 × 3/4 + 100 × 1/4 = 25, and the 1:3
    // centre gives 75.
    const std::vector<std::uint8_t> red{wide.pixels[0], wide.pixels[3], wide.pixels[6], wide.pixels[9]};
    EXPECT_EQ(red, (std::vector<std::uint8_t>{0, 25, 75, 100}));
    const std::vector<std::uint8_t> blue{wide.pixels[2], wide.pixels[5], wide.pixels[8], wide.pixels[11]};
    // 255 / 4 = 63.75 and 191.25 round to 64 and 191.
    EXPECT_EQ(blue, (std::vector<std::uint8_t>{0, 64, 191, 255}));
}

// A flat colour must survive enlargement (640 × 457), reduction (3 × 2) and collapse to one pixel,
// which holds only if every output's weights sum to one.
TEST(TriangleResize, AUniformPictureStaysUniformAtAnySize) {
    std::vector<std::uint8_t> pixels(7 * 5 * 3);
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = 10;
        pixels[i + 1] = 128;
        pixels[i + 2] = 255;
    }
    const auto source = image_of(7, 5, pixels);
    for (auto [w, h] : std::vector<std::pair<int, int>>{{640, 457}, {3, 2}, {1, 1}}) {
        const auto out = resize_triangle(source, w, h);
        for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
            // ASSERT stops at the first wrong byte instead of reporting thousands.
            ASSERT_EQ(out.pixels[i], 10);
            ASSERT_EQ(out.pixels[i + 1], 128);
            ASSERT_EQ(out.pixels[i + 2], 255);
        }
    }
}

// The resize written straight from its description: every tap of every sample, zeros included, summed
// in order from 0 in single precision.
RgbImage reference_resize(const RgbImage& source, int width, int height) {
    // One source sample along an axis: its index k and its normalised weight.
    struct Tap {
        int k;
        float weight;
    };
    // For output i along one axis, returns the source indices to blend and their weights. With
    // length 2, target 4 and i = 1: ratio 0.5, radius 1, centre 0.75, left = clamp(−1) = 0, right
    // = clamp(2) = 1, giving weights 0.75 and 0.25.
    auto taps = [](int length, int target, int i) {
        const float ratio = static_cast<float>(length) / static_cast<float>(target);
        const float radius = std::max(1.0f, ratio);
        const float centre = (static_cast<float>(i) + 0.5f) * ratio;
        // The radius is at least 1, so an enlargement still reaches both neighbours. Clamping
        // keeps the taps inside the source, and the right end's lower bound of left keeps the
        // range from being empty.
        const int left = std::clamp(static_cast<int>(std::floor(centre - radius)), 0, length - 1);
        const int right = std::clamp(static_cast<int>(std::ceil(centre + radius)), left, length - 1);
        std::vector<Tap> out;
        float sum = 0;
        for (int k = left; k <= right; ++k) {
            out.push_back(
                {k, std::max(0.0f, 1.0f - std::fabs(static_cast<float>(k) - (centre - 0.5f)) / radius)});
            sum += out.back().weight;
        }
        // Weights are divided by their sum. If the sum is zero or not a number, every weight
        // becomes 0 and the first tap alone takes weight 1, copying that sample.
        for (Tap& tap : out)
            tap.weight = sum > 0 ? tap.weight / sum : 0.0f;
        if (!(sum > 0))
            out.front().weight = 1.0f;
        return out;
    };
    // The vertical pass runs first into an unrounded float buffer, source width × target height.
    // Rounding happens only once, after the horizontal pass, and the order of passes and taps is
    // kept because float sums depend on it.
    std::vector<float> middle(static_cast<std::size_t>(source.width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < source.width; ++x)
            for (int c = 0; c < 3; ++c) {
                float value = 0;
                for (const Tap& tap : taps(source.height, height, y))
                    value += static_cast<float>(source.at(x, tap.k, c)) * tap.weight;
                middle[(static_cast<std::size_t>(y) * static_cast<std::size_t>(source.width) +
                        static_cast<std::size_t>(x)) *
                           3 +
                       static_cast<std::size_t>(c)] = value;
            }
    RgbImage out{
        width, height,
        std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                float value = 0;
                for (const Tap& tap : taps(source.width, width, x))
                    value += middle[(static_cast<std::size_t>(y) * static_cast<std::size_t>(source.width) +
                                     static_cast<std::size_t>(tap.k)) *
                                        3 +
                                    static_cast<std::size_t>(c)] *
                             tap.weight;
                // round_to_byte rounds halves away from zero and clamps to 0..255, as the last
                // test checks.
                out.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                               3 +
                           static_cast<std::size_t>(c)] = round_to_byte(value);
            }
    return out;
}

// Declared here so the test below can use it; the definition follows further down.
RgbImage pattern(int width, int height, unsigned seed);

// The bytes must be identical, not close: any change in tap range, weight order or precision
// changes some pixel.
TEST(TriangleResize, GivesExactlyThePixelsOfTheResizeAsDescribed) {
    // Enlargements by 2 and by odd ratios, reductions, one-pixel sides, a picture of one pixel.
    const std::pair<std::pair<int, int>, std::pair<int, int>> cases[] = {
        {{320, 240}, {640, 480}}, {{213, 320}, {426, 640}}, {{7, 5}, {640, 457}}, {{1000, 700}, {640, 448}},
        {{1, 50}, {1, 640}},      {{50, 1}, {640, 12}},     {{1, 1}, {640, 640}}, {{3, 2}, {5, 7}},
    };
    // The seed rises per case, so each size gets a different picture.
    unsigned seed = 11;
    for (const auto& [from, to] : cases) {
        SCOPED_TRACE(std::to_string(from.first) + "x" + std::to_string(from.second) + " to " +
                     std::to_string(to.first) + "x" + std::to_string(to.second));
        const RgbImage source = pattern(from.first, from.second, seed++);
        EXPECT_EQ(resize_triangle(source, to.first, to.second).pixels,
                  reference_resize(source, to.first, to.second).pixels);
    }
}

// The input is three 640 × 640 planes in blue, green, red order, holding raw byte values. Index =
// plane × channel + 640y + x, so input[1] is pixel 1's blue (6) and input[2·plane + 1] is its red
// (4).
TEST(DetectorInput, BlueGreenRedPlanesWithThePictureTopLeftAndZerosElsewhere) {
    const auto picture = image_of(2, 1, {1, 2, 3, 4, 5, 6});
    const auto input = detector_input(picture);
    constexpr std::size_t plane = 640 * 640;
    ASSERT_EQ(input.size(), 3 * plane);
    EXPECT_EQ(input[0], 3.0f);
    EXPECT_EQ(input[plane], 2.0f);
    EXPECT_EQ(input[2 * plane], 1.0f);
    EXPECT_EQ(input[1], 6.0f);
    EXPECT_EQ(input[2 * plane + 1], 4.0f);
    // Index 2 lies past the two-pixel width and index 640 starts row 1; both must be padding.
    EXPECT_EQ(input[2], 0.0f);
    EXPECT_EQ(input[640], 0.0f);
}

// A picture whose every byte differs from its neighbours, so a misplaced or stale value shows.
RgbImage pattern(int width, int height, unsigned seed) {
    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3))};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 7);
    return image;
}

TEST(ReusedBuffers, AResizeIntoBuffersThatHeldLargerOrSmallerPicturesGivesAFreshResizesPixels) {
    // Down, up, wider, taller, back: the taps, the intermediate and the result are all reused.
    struct Case {
        int sw, sh, w, h;
    };
    const Case cases[] = {{320, 240, 640, 480}, {1000, 700, 640, 448}, {7, 5, 3, 2},
                          {240, 320, 480, 640}, {320, 240, 640, 480},  {1, 50, 1, 640}};
    // One set of buffers serves every case, so each resize runs on buffers left sized by the one
    // before.
    ResizeBuffers buffers;
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
        const RgbImage source = pattern(c.sw, c.sh, seed++);
        // A resize with its own buffers is the expected result.
        RgbImage fresh = resize_triangle(source, c.w, c.h);
        const RgbImage& reused = resize_triangle_into(source, c.w, c.h, buffers);
        EXPECT_EQ(reused.width, c.w);
        EXPECT_EQ(reused.height, c.h);
        EXPECT_EQ(reused.pixels, fresh.pixels);
    }
    const RgbImage same = pattern(4, 3, 9);
    // At an unchanged size the call hands back the source object itself: the addresses must match.
    EXPECT_EQ(&resize_triangle_into(same, 4, 3, buffers), &same);
}

TEST(ReusedBuffers, AnInputThatHeldAFullPictureHasZerosAroundASmallerOne) {
    std::vector<float> input;
    // The first fill leaves every value of the vector set by a full picture, so a fill that only
    // wrote the small picture would leave stale values.
    fill_detector_input(pattern(640, 640, 3), input);
    const RgbImage small = pattern(5, 3, 4);
    fill_detector_input(small, input);
    EXPECT_EQ(input, detector_input(small));
    constexpr std::size_t plane = 640 * 640;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        EXPECT_EQ(input[channel * plane + 5], 0.0f);       // right of the first row
        EXPECT_EQ(input[channel * plane + 3 * 640], 0.0f); // below the picture
        EXPECT_EQ(input[channel * plane + plane - 1], 0.0f);
    }
}

// Outputs of all zeros for the three strides, with cells to fill in.
DetectorOutputs empty_outputs() {
    DetectorOutputs outputs;
    for (int stride : {8, 16, 32}) {
        // Grid cells per stride: 80 × 80 = 6400 at 8, 1600 at 16 and 400 at 32. Each cell has 4
        // box values and 10 landmark values, five (x, y) pairs.
        const std::size_t cells = static_cast<std::size_t>((640 / stride) * (640 / stride));
        outputs["cls_" + std::to_string(stride)].assign(cells, 0.0f);
        outputs["obj_" + std::to_string(stride)].assign(cells, 0.0f);
        outputs["bbox_" + std::to_string(stride)].assign(cells * 4, 0.0f);
        outputs["kps_" + std::to_string(stride)].assign(cells * 10, 0.0f);
    }
    return outputs;
}

void set_cell(DetectorOutputs& outputs, int stride, std::size_t j, float cls, float obj,
              std::array<float, 4> bbox = {0, 0, 0, 0}) {
    const std::string s = std::to_string(stride);
    outputs["cls_" + s][j] = cls;
    outputs["obj_" + s][j] = obj;
    for (std::size_t i = 0; i < 4; ++i)
        outputs["bbox_" + s][4 * j + i] = bbox[i];
    for (std::size_t k = 0; k < 10; ++k)
        outputs["kps_" + s][10 * j + k] = 0.1f * static_cast<float>(k);
}

TEST(DetectorDecoding, ACellBecomesABoxWithLandmarksInInputPixels) {
    auto outputs = empty_outputs();
    // Stride 8, row 2, column 3 of the 80 x 80 grid.
    set_cell(outputs, 8, 2 * 80 + 3, 0.81f, 0.81f, {0.5f, 0.25f, std::log(2.0f), std::log(3.0f)});
    auto decoded = decode_detections(outputs);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    const Detection& d = decoded->front();
    EXPECT_NEAR(d.score, 0.81f, 1e-6);
    EXPECT_NEAR(d.w, 16.0f, 1e-4);
    EXPECT_NEAR(d.h, 24.0f, 1e-4);
    EXPECT_NEAR(d.x, 3.5f * 8 - 8, 1e-4);
    EXPECT_NEAR(d.y, 2.25f * 8 - 12, 1e-4);
    // Landmark k: ((0.2k + 3) x 8, (0.2k + 0.1 + 2) x 8).
    for (int k = 0; k < 5; ++k) {
        EXPECT_NEAR(d.landmarks[2 * k], (0.2f * k + 3) * 8, 1e-4);
        EXPECT_NEAR(d.landmarks[2 * k + 1], (0.2f * k + 0.1f + 2) * 8, 1e-4);
    }
}

TEST(DetectorDecoding, TheThresholdKeepsExactly08AndClampsOutOfRangeValues) {
    const float exact = 0.8f * 0.8f;
    // Guards the premise: the float product 0.8 × 0.8 must give back exactly 0.8, or the boundary
    // case would test nothing.
    ASSERT_EQ(std::sqrt(exact), 0.8f);
    // The largest product whose root falls below 0.8.
    float below = exact;
    // Steps down one float at a time to the first product whose root drops below 0.8.
    while (std::sqrt(below) >= 0.8f)
        below = std::nextafter(below, 0.0f);
    auto outputs = empty_outputs();
    set_cell(outputs, 16, 0, 1.0f, exact);                     // kept: exactly 0.8
    set_cell(outputs, 16, 1, 1.0f, below);                     // dropped
    set_cell(outputs, 16, 2, 1.7f, 0.81f);                     // clamped to 1: sqrt(0.81) = 0.9
    // A negative obj clamps to 0, giving score 0, which is dropped.
    set_cell(outputs, 16, 3, 0.95f, -0.5f);                    // clamped to 0
    set_cell(outputs, 16, 4, NAN, 1.0f);                       // not a number: dropped
    set_cell(outputs, 16, 5, 1.0f, 1.0f, {0, 0, INFINITY, 0}); // an infinite box: dropped
    auto decoded = decode_detections(outputs);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);
    // A root of exactly 0.8 is kept, so the threshold is inclusive; cls 1.7 clamps to 1 and 1 ×
    // 0.81 gives 0.9.
    EXPECT_EQ((*decoded)[0].score, 0.8f);
    EXPECT_NEAR((*decoded)[1].score, 0.9f, 1e-6);
}

TEST(DetectorDecoding, CandidatesComeByStrideThenCell) {
    auto outputs = empty_outputs();
    // The cells are set out of order, yet the results come in stride order and, within a stride,
    // ascending cell order. With a zero box a cell is one stride square: cell 5 at stride 8 has x
    // = 40 − 4, cell 6399 sits at row 79, and stride 32 gives width 32.
    set_cell(outputs, 32, 0, 1.0f, 1.0f);
    set_cell(outputs, 8, 6399, 1.0f, 1.0f);
    set_cell(outputs, 8, 5, 1.0f, 1.0f);
    auto decoded = decode_detections(outputs);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 3u);
    EXPECT_NEAR((*decoded)[0].x, 5 * 8 - 4, 1e-4);  // stride 8, cell 5
    EXPECT_NEAR((*decoded)[1].y, 79 * 8 - 4, 1e-4); // stride 8, cell 6399
    EXPECT_NEAR((*decoded)[2].w, 32, 1e-4);         // stride 32
}

TEST(DetectorDecoding, AMissingOutputIsAnError) {
    // Selects English messages so the text compared below is fixed.
    UI_ENGLISH = true;
    auto outputs = empty_outputs();
    outputs.erase("kps_16");
    auto decoded = decode_detections(outputs);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "output kps_16 missing");
    outputs = empty_outputs();
    // A box output of the wrong length (10 instead of 1600) also fails.
    outputs["bbox_32"].resize(10);
    EXPECT_FALSE(decode_detections(outputs));
}

// Landmarks keep their defaults; only the box and score matter for suppression.
Detection box(float x, float y, float w, float h, float score) {
    Detection d;
    d.x = x;
    d.y = y;
    d.w = w;
    d.h = h;
    d.score = score;
    return d;
}

TEST(OverlapSuppression, AnOverlapOfExactly03SuppressesAnd029Keeps) {
    // Intersection 3 × 10 = 30 over union 100 gives exactly 0.3f; with width 2.9 it is 29 / 100,
    // which stays.
    EXPECT_EQ(box_overlap(box(0, 0, 10, 10, 1), box(0, 0, 3, 10, 1)), 0.3f);
    auto kept = suppress_overlaps({box(0, 0, 10, 10, 0.9f), box(0, 0, 3, 10, 0.85f)});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].w, 10);
    kept = suppress_overlaps({box(0, 0, 10, 10, 0.9f), box(0, 0, 2.9f, 10, 0.85f)});
    EXPECT_EQ(kept.size(), 2u);
}

TEST(OverlapSuppression, HigherScoresComeFirstAndEqualScoresKeepTheirDecodingOrder) {
    // Boxes at x = 0 and x = 1 overlap by 90 / 110 ≈ 0.82, so the later one of the 0.85 pair is
    // suppressed. The sort by score is stable on ties.
    auto kept = suppress_overlaps({box(0, 0, 10, 10, 0.85f), box(1, 0, 10, 10, 0.85f),
                                   box(100, 100, 5, 5, 0.95f), box(50, 50, 10, 10, 0.85f)});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].x, 100);
    EXPECT_EQ(kept[1].x, 0); // the first of the equal pair wins
    EXPECT_EQ(kept[2].x, 50);
}

TEST(OverlapSuppression, EdgeBoxesAreNotClipped) {
    auto kept = suppress_overlaps({box(-5, -3, 700, 20, 0.9f)});
    // Dividing by the factor 2 maps −5 to −2.5 and 700 to 350; the box reaching past 640 is
    // neither clipped nor dropped.
    to_thumbnail_pixels(kept, 2.0f);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].x, -2.5f);
    EXPECT_EQ(kept[0].w, 350.0f);
}

TEST(SizeRule, A320PixelThumbnailNeeds16PixelsOnTheShorterSide) {
    std::vector<Detection> faces{box(0, 0, 16, 40, 0.9f)};
    EXPECT_TRUE(any_face_large_enough(faces, 320));
    faces[0].w = 15.9f;
    EXPECT_FALSE(any_face_large_enough(faces, 320));
    EXPECT_FALSE(any_face_large_enough({}, 320));
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

TEST(RoundToByte, AgreesWithRoundingHalvesAwayFromZeroNearEveryHalf) {
    for (int i = 0; i <= 2 * 256; ++i) {
        const float half = static_cast<float>(i) / 2.0f;
        // Checks each half-step from 0 to 256 and the floats just below and above it.
        for (float v : {std::nextafter(half, -1.0f), half, std::nextafter(half, 1000.0f)}) {
            const float expected = std::clamp(std::round(v), 0.0f, 255.0f);
            ASSERT_EQ(round_to_byte(v), static_cast<int>(expected)) << v;
        }
    }
    // 0.49999997f is the float just under 0.5, and adding 0.5 to it rounds to 1.0 in float, so
    // rounding done as floor(v + 0.5) would give 1 here.
    EXPECT_EQ(round_to_byte(0.49999997f), 0);
    EXPECT_EQ(round_to_byte(-3.0f), 0);
    // Not a number gives 0, and values beyond range clamp to 255.
    EXPECT_EQ(round_to_byte(NAN), 0);
    EXPECT_EQ(round_to_byte(1e9f), 255);
}

} // namespace
} // namespace velmora

// The photo's reduction to fit 1280 x 1280 (each new pixel the average of the old pixels it covers)
// and the turning by the EXIF orientation.
#include "faces/reduce.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <numeric>
#include <random>

namespace velmora {
namespace {

// The longer side becomes 1280 and the other is scaled and rounded, but never below 1. For
// example, 1280 x 5000 gives 1280 × 1280 / 5000 = 327.68, so 328, and 100000 x 10 gives 0.128,
// which is kept at 1.
TEST(AlignmentSize, FitsTheLongerSideTo1280AndNeverEnlarges) {
    struct Case {
        int width, height;
        Size expected;
    };
    const Case cases[] = {
        {4000, 3000, {1280, 960}}, {3000, 2000, {1280, 853}},  {1280, 5000, {328, 1280}},
        {1000, 750, {1000, 750}},  {1280, 1280, {1280, 1280}}, {1281, 1, {1280, 1}},
        {100000, 10, {1280, 1}},   {2000, 2001, {1279, 1280}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(alignment_size(c.width, c.height), c.expected);
    }
}

// From 3 samples to 2, each target sample covers 1.5 source samples. Target 0 takes all of source
// 0 (1 / 1.5 = 2/3) and half of source 1 (1/3); target 1 is the mirror of that.
TEST(AreaAxis, EachTargetSampleWeighsTheSourceSamplesByTheirCoveredPart) {
    // first holds the first source index of each target, and start holds each target's offset into
    // weights, one entry more than the targets.
    const AxisTaps thirds = area_axis(3, 2);
    EXPECT_EQ(thirds.first, (std::vector<int>{0, 1}));
    EXPECT_EQ(thirds.start, (std::vector<int>{0, 2, 4}));
    ASSERT_EQ(thirds.weights.size(), 4u);
    EXPECT_FLOAT_EQ(thirds.weights[0], 2.0f / 3);
    EXPECT_FLOAT_EQ(thirds.weights[1], 1.0f / 3);
    EXPECT_FLOAT_EQ(thirds.weights[2], 1.0f / 3);
    EXPECT_FLOAT_EQ(thirds.weights[3], 2.0f / 3);

    const AxisTaps same = area_axis(5, 5);
    EXPECT_EQ(same.first, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(same.weights, std::vector<float>(5, 1.0f));

    // The ratios tested here include the largest reduction (5000 to 1) and one barely below 1
    // (1281 to 1280).
    for (const auto& [source, target] : {std::pair{4000, 1280}, {1281, 1280}, {5000, 1}, {7, 3}}) {
        const AxisTaps axis = area_axis(source, target);
        ASSERT_EQ(axis.first.size(), static_cast<std::size_t>(target));
        EXPECT_EQ(axis.first.front(), 0);
        const int last = target - 1;
        // The last target's first index plus its number of taps reaches exactly the source's end,
        // so no source sample is left out.
        EXPECT_EQ(axis.first[last] + axis.start[last + 1] - axis.start[last], source);
        for (int i = 0; i < target; ++i) {
            const double sum = std::accumulate(axis.weights.begin() + axis.start[i],
                                               axis.weights.begin() + axis.start[i + 1], 0.0);
            EXPECT_NEAR(sum, 1.0, 1e-6) << source << " to " << target << ", sample " << i;
        }
    }
}

// The same seed always gives the same pixels, so a failure can be repeated.
RgbImage random_image(int width, int height, unsigned seed) {
    RgbImage image{width, height, {}};
    std::mt19937 random(seed);
    image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (auto& p : image.pixels)
        p = static_cast<std::uint8_t>(random() & 0xFF);
    return image;
}

// The average over each target pixel's rectangle, integrated in two dimensions at once.
std::uint8_t covered_average(const RgbImage& source, Size target, int x, int y, int channel) {
    const double sx = static_cast<double>(source.width) / target.width;
    const double sy = static_cast<double>(source.height) / target.height;
    // The target pixel's span in source coordinates, with fractional edges.
    const double left = x * sx, right = (x + 1) * sx, top = y * sy, bottom = (y + 1) * sy;
    double sum = 0;
    // Each source pixel touched by the span, including those only partly covered at either end.
    for (int v = static_cast<int>(top); v < std::ceil(bottom); ++v)
        for (int u = static_cast<int>(left); u < std::ceil(right); ++u) {
            // The covered area is the overlap of the unit source pixel with the span on both axes.
            const double area = (std::min(right, u + 1.0) - std::max(left, double(u))) *
                                (std::min(bottom, v + 1.0) - std::max(top, double(v)));
            sum += area * source.at(u, v, channel);
        }
    // The weighted sum is divided by the target pixel's area (sx × sy) and rounded half up.
    return static_cast<std::uint8_t>(std::floor(sum / (sx * sy) + 0.5));
}

TEST(ReduceArea, EveryNewPixelIsTheAverageOfTheOldPixelsItCovers) {
    // Whole blocks, and a half that rounds up.
    RgbImage blocks{4, 2, {0, 0, 0, 10, 20, 30, 100, 100, 100, 7, 7, 7, //
                           0, 0, 0, 10, 20, 30, 101, 101, 101, 6, 6, 6}};
    // Each new pixel averages a 2 x 2 block. The second gives (100 + 7 + 101 + 6) / 4 = 53.5,
    // which rounds to 54.
    const RgbImage halved = reduce_area(blocks, {2, 1});
    EXPECT_EQ(halved.pixels, (std::vector<std::uint8_t>{5, 10, 15, 54, 54, 54}));

    // These sizes use ratios that are not whole numbers on one or both axes, including a reduction
    // to a single column.
    for (const auto& [source, target] : {std::pair{Size{37, 23}, Size{10, 7}},
                                         {Size{1281, 3}, Size{1280, 3}},
                                         {Size{9, 40}, Size{1, 13}},
                                         {Size{50, 50}, Size{3, 3}}}) {
        SCOPED_TRACE(std::to_string(source.width) + " x " + std::to_string(source.height));
        const RgbImage image = random_image(source.width, source.height, 7);
        const RgbImage reduced = reduce_area(image, target);
        ASSERT_EQ(reduced.width, target.width);
        ASSERT_EQ(reduced.height, target.height);
        int off_by_one = 0;
        for (int y = 0; y < target.height; ++y)
            for (int x = 0; x < target.width; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int difference = reduced.at(x, y, c) - covered_average(image, target, x, y, c);
                    // Sums in single precision may land on the other side of a half.
                    ASSERT_LE(std::abs(difference), 1) << x << ", " << y;
                    off_by_one += difference != 0;
                }
        // Values one off are allowed, but only in about one percent of the samples.
        EXPECT_LE(off_by_one, target.width * target.height * 3 / 100 + 1);
    }
}

TEST(ApplyOrientation, TurnsThePictureAsTheExifOrientationSays) {
    ASSERT_EQ(VIPS_INIT("velmora-test"), 0);
    const RgbImage image = random_image(5, 3, 11);
    std::vector<std::uint8_t> scratch;
    // Orientations 0 and 9 lie outside EXIF's 1 to 8 and must leave the picture as it is.
    for (int orientation = 0; orientation <= 9; ++orientation) {
        SCOPED_TRACE(orientation);
        // A fresh copy each time while scratch is reused, so leftovers from an earlier orientation
        // would show up as a mismatch.
        RgbImage turned = image;
        apply_orientation(turned, orientation, scratch);
        // libvips' own turning of the same pixels.
        vips::VImage source = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()),
                                                            image.pixels.size(), 5, 3, 3, VIPS_FORMAT_UCHAR)
                                  .copy();
        source.set("orientation", orientation);
        // libvips' autorot is applied only for 1 to 8; other values are compared with the unturned
        // source.
        const vips::VImage upright = orientation >= 1 && orientation <= 8 ? source.autorot() : source;
        std::size_t length = 0;
        void* memory = upright.write_to_memory(&length);
        const auto* bytes = static_cast<const std::uint8_t*>(memory);
        const std::vector<std::uint8_t> expected(bytes, bytes + length);
        g_free(memory);
        // Orientations 5 to 8 swap width and height, which these checks catch along with the
        // pixels.
        EXPECT_EQ(turned.width, upright.width());
        EXPECT_EQ(turned.height, upright.height());
        EXPECT_EQ(turned.pixels, expected);
    }
}

} // namespace
} // namespace velmora

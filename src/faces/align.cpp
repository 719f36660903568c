/*
 * Maps a detected face onto a fixed 112 × 112 crop and turns the signature model's output into a
 * stored Face. fit_similarity gives the transform from source landmarks to the reference points.
 * warp_crop samples the source through the inverse of that transform, and warp_source_box bounds
 * what that sampling reads, so a caller can decode just that part. The scale helpers at the end
 * convert thumbnail detections into source pixels.
 */
#include "faces/align.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

std::uint16_t to_u16(float value) {
    const float rounded = std::round(value);
    // The negated test also sends NaN to 0.
    if (!(rounded >= 0.0f))
        return 0;
    if (rounded > 65535.0f)
        return 65535;
    return static_cast<std::uint16_t>(rounded);
}

} // namespace

Similarity fit_similarity(const std::array<float, 10>& points) {
    // Both point sets are centred on their means, so only rotation and scale are left to fit. The
    // translation then carries the source mean onto the reference mean.
    float mx = 0;
    float my = 0;
    for (int k = 0; k < 5; ++k) {
        mx += points[2 * k];
        my += points[2 * k + 1];
    }
    mx /= 5.0f;
    my /= 5.0f;
    float spread = 0;
    float dot = 0;
    float cross = 0;
    for (int k = 0; k < 5; ++k) {
        const float qx = points[2 * k] - mx;
        const float qy = points[2 * k + 1] - my;
        const float rx = kReferencePoints[2 * k] - kReferenceMeanX;
        const float ry = kReferencePoints[2 * k + 1] - kReferenceMeanY;
        // For centred points q and r, the least-squares a is Σ q·r / Σ |q|², and b is Σ q × r / Σ
        // |q|². Source points equal to the reference points give dot = spread and cross = 0, so a
        // = 1 and b = 0.
        spread += qx * qx + qy * qy;
        dot += qx * rx + qy * ry;
        cross += qx * ry - qy * rx;
    }
    // Five identical points give spread 0. The floor keeps the division finite, and a and b come
    // out 0.
    spread = std::max(spread, 0.000001f);
    Similarity t;
    t.a = dot / spread;
    t.b = cross / spread;
    t.tx = kReferenceMeanX - (t.a * mx - t.b * my);
    t.ty = kReferenceMeanY - (t.b * mx + t.a * my);
    return t;
}

RgbImage warp_crop(const RgbImage& source, const Similarity& t) {
    RgbImage crop;
    crop.width = kCropSide;
    crop.height = kCropSide;
    crop.pixels.assign(static_cast<std::size_t>(kCropSide) * kCropSide * 3, 0);
    // The inverse of the matrix [[a, -b], [b, a]] is [[a, b], [-b, a]] / (a² + b²). The floor on n
    // avoids dividing by 0.
    const float n = std::max(t.a * t.a + t.b * t.b, 0.000000001f);
    const float limit_x = static_cast<float>(source.width - 1);
    const float limit_y = static_cast<float>(source.height - 1);
    for (int i = 0; i < kCropSide; ++i) {
        for (int j = 0; j < kCropSide; ++j) {
            const float u = static_cast<float>(j) - t.tx;
            const float v = static_cast<float>(i) - t.ty;
            const float sx = (t.a * u + t.b * v) / n;
            const float sy = (t.a * v - t.b * u) / n;
            // Keeping sx below width - 1 keeps x0 + 1 inside the source, and the same holds for
            // rows. The negated form also skips NaN positions.
            if (!(sx >= 0.0f && sx < limit_x && sy >= 0.0f && sy < limit_y))
                continue;
            const int x0 = static_cast<int>(std::floor(sx));
            const int y0 = static_cast<int>(std::floor(sy));
            const float fx = sx - static_cast<float>(x0);
            const float fy = sy - static_cast<float>(y0);
            std::uint8_t* out =
                &crop.pixels[(static_cast<std::size_t>(i) * kCropSide + static_cast<std::size_t>(j)) * 3];
            for (int c = 0; c < 3; ++c) {
                // With fx = 0.25 and fy = 0, the value is three quarters of (x0, y0) plus one
                // quarter of (x0 + 1, y0).
                const float value = static_cast<float>(source.at(x0, y0, c)) * (1 - fx) * (1 - fy) +
                                    static_cast<float>(source.at(x0 + 1, y0, c)) * fx * (1 - fy) +
                                    static_cast<float>(source.at(x0, y0 + 1, c)) * (1 - fx) * fy +
                                    static_cast<float>(source.at(x0 + 1, y0 + 1, c)) * fx * fy;
                out[c] = round_to_byte(value);
            }
        }
    }
    return crop;
}

PixelBox warp_source_box(const Similarity& t) {
    constexpr float kFar = 1e9f;
    constexpr int kSpare = 2;
    const float n = std::max(t.a * t.a + t.b * t.b, 0.000000001f);
    float min_x = kFar, max_x = -kFar, min_y = kFar, max_y = -kFar;
    // The map is affine, so the extremes of all crop positions lie at the four corners.
    for (int i : {0, kCropSide - 1})
        for (int j : {0, kCropSide - 1}) {
            // The positions as warp_crop computes them; the others lie between these four.
            const float u = static_cast<float>(j) - t.tx;
            const float v = static_cast<float>(i) - t.ty;
            const float sx = (t.a * u + t.b * v) / n;
            const float sy = (t.a * v - t.b * u) / n;
            if (!std::isfinite(sx) || !std::isfinite(sy))
                return {-(1 << 30), -(1 << 30), 1 << 30, 1 << 30};
            min_x = std::min(min_x, sx);
            max_x = std::max(max_x, sx);
            min_y = std::min(min_y, sy);
            max_y = std::max(max_y, sy);
        }
    // Clamping before the cast stops a huge float from overflowing int. The ends add 2 because
    // floor(max) + 1 is the last column or row read, and one more makes the end exclusive.
    auto whole = [&](float value) { return static_cast<int>(std::floor(std::clamp(value, -kFar, kFar))); };
    // A sample at x reads columns floor(x) and floor(x) + 1.
    return {whole(min_x) - kSpare, whole(min_y) - kSpare, whole(max_x) + 2 + kSpare,
            whole(max_y) + 2 + kSpare};
}

float blur_variance(const RgbImage& crop) {
    std::vector<float> gray(static_cast<std::size_t>(crop.width) * static_cast<std::size_t>(crop.height));
    for (int y = 0; y < crop.height; ++y)
        for (int x = 0; x < crop.width; ++x)
            gray[static_cast<std::size_t>(y) * static_cast<std::size_t>(crop.width) +
                 static_cast<std::size_t>(x)] = 0.299f * static_cast<float>(crop.at(x, y, 0)) +
                                                0.587f * static_cast<float>(crop.at(x, y, 1)) +
                                                0.114f * static_cast<float>(crop.at(x, y, 2));
    auto g = [&](int x, int y) {
        return gray[static_cast<std::size_t>(y) * static_cast<std::size_t>(crop.width) +
                    static_cast<std::size_t>(x)];
    };
    float s1 = 0;
    float s2 = 0;
    float count = 0;
    // The Laplacian needs four neighbours, so the border is left out. A crop with fewer than 3
    // rows or columns gives count 0 and a variance of 0.
    for (int y = 1; y < crop.height - 1; ++y) {
        for (int x = 1; x < crop.width - 1; ++x) {
            const float l = g(x - 1, y) + g(x + 1, y) + g(x, y - 1) + g(x, y + 1) - 4.0f * g(x, y);
            s1 += l;
            s2 += l * l;
            count += 1;
        }
    }
    if (count == 0)
        return 0;
    const float mean = s1 / count;
    return s2 / count - mean * mean;
}

std::vector<float> signature_input(const RgbImage& crop) {
    constexpr std::size_t plane = static_cast<std::size_t>(kCropSide) * kCropSide;
    std::vector<float> input(plane * 3);
    // Planar layout: channel c, pixel (x, y) sits at c × 12544 + y × 112 + x.
    for (int y = 0; y < kCropSide; ++y)
        for (int x = 0; x < kCropSide; ++x)
            for (int c = 0; c < 3; ++c)
                input[static_cast<std::size_t>(c) * plane + static_cast<std::size_t>(y) * kCropSide +
                      static_cast<std::size_t>(x)] = crop.at(x, y, c);
    return input;
}

std::optional<std::array<std::int8_t, 128>> quantise_signature(const std::vector<float>& output) {
    float squares = 0;
    for (float value : output) {
        if (!std::isfinite(value))
            return std::nullopt;
        squares += value * value;
    }
    const float length = std::max(std::sqrt(squares), 0.000001f);
    // A sum of squares that overflows to infinity is refused here.
    if (!std::isfinite(length))
        return std::nullopt;
    std::array<std::int8_t, 128> signature{};
    // Values past 128 still count in the length. A shorter output leaves the rest of the signature
    // at 0.
    const std::size_t count = std::min<std::size_t>(output.size(), 128);
    for (std::size_t i = 0; i < count; ++i) {
        // A normalised 0.5 gives 63.5, which rounds away from zero to 64.
        const float scaled = std::round(127.0f * (output[i] / length));
        signature[i] = static_cast<std::int8_t>(std::clamp(scaled, -127.0f, 127.0f));
    }
    return signature;
}

Face make_face(const Detection& detection, const std::array<std::int8_t, 128>& signature) {
    Face face;
    face.signature = signature;
    face.x = to_u16(std::max(detection.x, 0.0f));
    face.y = to_u16(std::max(detection.y, 0.0f));
    face.w = to_u16(detection.w);
    face.h = to_u16(detection.h);
    // A score of 0.9 gives 229.5, which the conversion truncates to 229.
    const float score = std::clamp(detection.score * 255.0f, 0.0f, 255.0f);
    face.score = static_cast<std::uint8_t>(score);
    return face;
}

float source_scale(int source_width, int source_height, int tw, int th) {
    // A 4000 × 3000 source with a 400 × 300 thumbnail gives f = 10.
    return static_cast<float>(std::max(source_width, source_height)) / static_cast<float>(std::max(tw, th));
}

bool large_enough_in_source(const Detection& detection, float f) {
    // With f = 10, a shorter side of 6.4 thumbnail pixels gives exactly 64 and is kept.
    return !(std::min(detection.w, detection.h) * f < 64.0f);
}

std::array<float, 10> source_points(const Detection& detection, float f) {
    std::array<float, 10> points{};
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = detection.landmarks[i] * f;
    return points;
}

} // namespace velmora

// Face alignment and signature: the similarity fit of a detection's five landmarks onto the reference
// points of a 112 x 112 crop, the inverse-mapped bilinear warp, the blur gate, and the turning of the
// signature model's output into a stored Face. Pure functions (any thread), compiled without
// floating-point contraction.
#pragma once

#include "faces/detect.h"
#include "faces/index.h"

#include <array>
#include <optional>
#include <vector>

namespace velmora {

inline constexpr int kCropSide = 112;
inline constexpr float kBlurThreshold = 60.0f;

// The reference points of the aligned crop (x, y) for landmarks 0 to 4, and their means.
inline constexpr std::array<float, 10> kReferencePoints{38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                                        71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};
inline constexpr float kReferenceMeanX = 56.0261612f;
inline constexpr float kReferenceMeanY = 71.9007797f;

// (X, Y) maps to (a X - b Y + tx, b X + a Y + ty).
struct Similarity {
    float a = 1;
    float b = 0;
    float tx = 0;
    float ty = 0;
};

// Least-squares similarity from five source points (x, y pairs) onto the reference points.
Similarity fit_similarity(const std::array<float, 10>& points);

// The 112 x 112 crop: each crop pixel is the bilinear sample of the source at the inverse-mapped
// position, black where that position falls outside the source or on its last row or column.
RgbImage warp_crop(const RgbImage& source, const Similarity& transform);

// A part of a picture in its pixels: columns [left, right), rows [top, bottom).
struct PixelBox {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
};

// The source pixels that warp_crop may read for `transform`, with two pixels to spare on every side:
// the box of the positions its four corner pixels map to, widened by the bilinear sample's neighbour.
// It may reach beyond the source; a transform that maps to no finite position gives a box covering
// every picture.
PixelBox warp_source_box(const Similarity& transform);

// Variance of the Laplacian of the crop's luma over its 110 x 110 interior.
float blur_variance(const RgbImage& crop);

// The blur gate: a face whose crop has a Laplacian variance below kBlurThreshold is too blurred to
// be recognised and is left out; one at the threshold or above is kept.
inline bool sharp_enough(float laplacian_variance) {
    return laplacian_variance >= kBlurThreshold;
}

// The signature model's input, float 1 x 3 x 112 x 112, channels red, green, blue, values 0 to 255.
std::vector<float> signature_input(const RgbImage& crop);

// Normalises the output to unit length (a floor of 0.000001 on the length) and quantises its first
// 128 values to 127 × value rounded, within -127 to 127. Nothing when a value is not finite.
std::optional<std::array<std::int8_t, 128>> quantise_signature(const std::vector<float>& output);

// The stored face of a detection (thumbnail pixels) with its signature.
Face make_face(const Detection& detection, const std::array<std::int8_t, 128>& signature);

// The scale between thumbnail and source: longer side of the source / longer side of the thumbnail.
float source_scale(int source_width, int source_height, int tw, int th);

// The second size rule: the detection's shorter side times f reaches 64 pixels.
bool large_enough_in_source(const Detection& detection, float f);

// The detection's landmarks multiplied by f (source pixels).
std::array<float, 10> source_points(const Detection& detection, float f);

} // namespace velmora

// Face detection on a photo's thumbnail: the resize into the detector's 640 x 640 input, the decoding
// of the detector's outputs into candidate faces, the non-maximum suppression and the first size
// rule. Pure functions of their arguments (any thread); this component is compiled without
// floating-point contraction so that results repeat across machines.
#pragma once

#include "core/result.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora {

// An 8-bit RGB picture, rows top to bottom, 3 bytes per pixel.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t at(int x, int y, int channel) const {
        return pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(x)) *
                          3 +
                      static_cast<std::size_t>(channel)];
    }
};

struct Detection {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    float score = 0;
    std::array<float, 10> landmarks{};
};

inline constexpr int kDetectorSide = 640;
inline constexpr float kScoreThreshold = 0.8f;
inline constexpr float kOverlapThreshold = 0.3f;

// The size the thumbnail takes in the detector input: each side × (640 / longer side), cut towards
// zero, kept within 1 to 640; s is the scale itself.
struct DetectorScale {
    float s = 1;
    int width = 1;
    int height = 1;
};
DetectorScale detector_scale(int width, int height);

// The separable triangle-filter resize (vertical pass into floats, then horizontal); the same size
// copies the pixels unchanged.
RgbImage resize_triangle(const RgbImage& source, int width, int height);

// The taps of every output sample along one axis: sample i reads the source from first[i] on, with
// the weights from start[i] to start[i + 1] (start has one entry more than there are samples).
struct AxisTaps {
    std::vector<int> first;
    std::vector<int> start;
    std::vector<float> weights;
};

// The same taps laid out for summing across a row of RGB floats: every output pixel gets `taps`
// weights (the largest count of the axis), its own padded with zeros, which change no sum, and
// reads the row from float `offset[i]` on.
struct AcrossTaps {
    int taps = 0;
    std::vector<int> offset;
    std::vector<float> weights;
};

// Lays out `axis` (over a source of `source_length` pixels) for sum_across.
void across_taps(const AxisTaps& axis, int source_length, AcrossTaps& out);

// One row summed across: output pixel i, channel by channel, is the sum over its taps of weight × the
// row's pixel, taken tap by tap from 0, rounded as round_to_byte does. `row` holds RGB floats and must
// be readable one float past its last pixel; `out` gets 3 bytes per output pixel.
void sum_across(const float* row, const AcrossTaps& taps, std::uint8_t* out);

// The memory a resize keeps from one call to the next: each output sample's taps, the vertical pass's
// floats (one spare float at the end, see sum_across) and the result.
struct ResizeBuffers {
    AxisTaps rows;
    AxisTaps columns;
    AcrossTaps across;
    std::vector<float> middle;
    RgbImage result;
};

// resize_triangle without allocating once the buffers have grown: gives `source` itself when the size
// is unchanged, otherwise `buffers.result`. The pixels are exactly those of resize_triangle.
const RgbImage& resize_triangle_into(const RgbImage& source, int width, int height, ResizeBuffers& buffers);

// The detector input, float 1 x 3 x 640 x 640, channels blue, green, red, values 0 to 255, the
// picture in the top-left corner and zeros elsewhere.
std::vector<float> detector_input(const RgbImage& resized);

// The same into `input`, whose memory is reused from call to call.
void fill_detector_input(const RgbImage& resized, std::vector<float>& input);

// out += in × weight over `length` values. The bytes could alias the floats as far as the compiler
// knows; they never do, and saying so (restrict) lets the loop run on vectors.
void add_weighted_row(float* __restrict out, const std::uint8_t* __restrict in, std::size_t length,
                      float weight);

// out = in × weight over `length` values: a sum's first term (0 + x is x for these products).
void weigh_row(float* __restrict out, const std::uint8_t* __restrict in, std::size_t length, float weight);

// A value rounded to the nearest integer, halves away from zero, kept within 0 to 255 (not a number
// gives 0). Exact without a call into the maths library.
inline std::uint8_t round_to_byte(float value) {
    if (!(value > 0.0f))
        return 0;
    if (value >= 255.0f)
        return 255;
    const int whole = static_cast<int>(value);
    return static_cast<std::uint8_t>(whole + (value - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// The detector outputs by name, each a flat row-major list of floats.
using DetectorOutputs = std::map<std::string, std::vector<float>>;

// The candidates of strides 8, 16 and 32 in that order and, within a stride, by cell, in input
// pixels. A cell whose score is below 0.8 or not a number, or whose box or landmarks are not finite,
// is passed over. Fails with "sortie {} absente" when an output is missing, and when an output is
// shorter than its cls output announces.
Result<std::vector<Detection>> decode_detections(const DetectorOutputs& outputs);

// Intersection over union of two boxes.
float box_overlap(const Detection& a, const Detection& b);

// Stable sort by score (highest first, total order), then greedy suppression: a candidate is dropped
// at the first kept one it overlaps by 0.3 or more.
std::vector<Detection> suppress_overlaps(std::vector<Detection> candidates);

// Divides the boxes and landmarks by s (back to thumbnail pixels).
void to_thumbnail_pixels(std::vector<Detection>& detections, float s);

// The first size rule: true when some detection measures at least 64 pixels on its shorter side once
// the thumbnail's longer side `longer` is taken as 1280.
bool any_face_large_enough(const std::vector<Detection>& detections, int longer);

} // namespace velmora

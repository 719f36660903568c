/*
 * Finds faces on a thumbnail and gives their boxes, scores and five landmark points in thumbnail
 * pixels. detector_scale picks the size that fits the detector side, and resize_triangle_into
 * shrinks or enlarges the picture to it. It does this in two passes: a vertical pass of float rows
 * built by weigh_row and add_weighted_row, then a horizontal pass by sum_across over taps padded
 * by across_taps. fill_detector_input lays the result out as three float planes. decode_detections
 * turns the named model outputs into candidates, suppress_overlaps drops the weaker of overlapping
 * boxes, and to_thumbnail_pixels divides by the scale's s to return to thumbnail pixels.
 */
#include "faces/detect.h"

#include "core/lang.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The row sums run on the widest vectors the processor has, chosen once when the program loads; every
// kind makes the same products and sums in the same order, so the results do not change.
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define VELMORA_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VELMORA_WIDE_VECTORS
#endif

namespace velmora {

namespace {

// The grid steps of the detector outputs: each stride has its own outputs named with it, over a
// grid of kDetectorSide / stride cells per side.
constexpr std::array<int, 3> kStrides{8, 16, 32};

// The triangle-filter taps of every output sample along an axis of `source_length` samples. Taps of
// weight 0 at either end are left out: they add nothing to a sum.
void triangle_taps(int source_length, int target_length, AxisTaps& taps) {
    // first[i] is the first source sample of output i; start[i]..start[i+1] is the range of its
    // weights in the flat weights vector, so start has one more entry than there are outputs.
    taps.first.assign(static_cast<std::size_t>(target_length), 0);
    taps.start.assign(static_cast<std::size_t>(target_length) + 1, 0);
    std::vector<float>& weights = taps.weights;
    weights.clear();
    // When shrinking, the radius grows with the ratio so every source sample is covered; when
    // enlarging it stays 1, which is plain linear interpolation.
    const float ratio = static_cast<float>(source_length) / static_cast<float>(target_length);
    const float radius = std::max(1.0f, ratio);
    for (int i = 0; i < target_length; ++i) {
        // Example: source 8, target 4 gives ratio 2, radius 2; output 0 has centre 1, window -1..3
        // clamped to 0..3, and raw weights 0.75, 0.75, 0.25, 0 for samples 0 to 3.
        const float centre = (static_cast<float>(i) + 0.5f) * ratio;
        int left = static_cast<int>(std::floor(centre - radius));
        int right = static_cast<int>(std::ceil(centre + radius));
        left = std::clamp(left, 0, source_length - 1);
        right = std::clamp(right, left, source_length - 1);
        const std::size_t begin = weights.size();
        float sum = 0;
        for (int k = left; k <= right; ++k) {
            const float weight =
                std::max(0.0f, 1.0f - std::fabs(static_cast<float>(k) - (centre - 0.5f)) / radius);
            weights.push_back(weight);
            sum += weight;
        }
        // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value. In
        // the example they become 3/7, 3/7, 1/7 and 0, and the trailing 0 is then popped.
        if (sum > 0) {
            for (std::size_t t = begin; t < weights.size(); ++t)
                weights[t] /= sum;
            while (weights.size() - begin > 1 && weights.back() == 0.0f)
                weights.pop_back();
            // At least one weight is always kept, so every output has a non-empty range; left
            // moves past the dropped leading zeros so first still names the sample of the first
            // weight.
            std::size_t leading = 0;
            while (weights.size() - begin - leading > 1 && weights[begin + leading] == 0.0f)
                ++leading;
            weights.erase(weights.begin() + static_cast<std::ptrdiff_t>(begin),
                          weights.begin() + static_cast<std::ptrdiff_t>(begin + leading));
            left += static_cast<int>(leading);
        } else {
            // No weight above 0: the output takes the single sample at left unchanged.
            weights.resize(begin + 1);
            weights[begin] = 1.0f;
        }
        taps.first[static_cast<std::size_t>(i)] = left;
        taps.start[static_cast<std::size_t>(i) + 1] = static_cast<int>(weights.size());
    }
}

// Gives a pointer into the map itself, or null when no output has that name.
const std::vector<float>* find_output(const DetectorOutputs& outputs, const std::string& name) {
    auto found = outputs.find(name);
    return found == outputs.end() ? nullptr : &found->second;
}

} // namespace

// The first tap of a row overwrites rather than adds, so the reused middle buffer needs no
// clearing.
VELMORA_WIDE_VECTORS void weigh_row(float* __restrict out, const std::uint8_t* __restrict in,
                                    std::size_t length, float weight) {
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<float>(in[i]) * weight;
}

VELMORA_WIDE_VECTORS void add_weighted_row(float* __restrict out, const std::uint8_t* __restrict in,
                                           std::size_t length, float weight) {
    for (std::size_t i = 0; i < length; ++i)
        out[i] += static_cast<float>(in[i]) * weight;
}

// s maps the longer side onto kDetectorSide; each side is truncated, and a product at or above the
// side gives the side itself. The clamp keeps at least 1 pixel for a very thin picture. Example: a
// 1000 × 500 thumbnail gives s = kDetectorSide / 1000 and a height of half the side, truncated.
DetectorScale detector_scale(int width, int height) {
    DetectorScale scale;
    const int longer = std::max(width, height);
    scale.s = static_cast<float>(kDetectorSide) / static_cast<float>(longer);
    auto side = [&](int length) {
        const float scaled = static_cast<float>(length) * scale.s;
        const int cut =
            scaled >= static_cast<float>(kDetectorSide) ? kDetectorSide : static_cast<int>(scaled);
        return std::clamp(cut, 1, kDetectorSide);
    };
    scale.width = side(width);
    scale.height = side(height);
    return scale;
}

// The same size gives a copy of the source; otherwise fresh buffers are used and their result
// moved out.
RgbImage resize_triangle(const RgbImage& source, int width, int height) {
    if (width == source.width && height == source.height)
        return source;
    ResizeBuffers buffers;
    resize_triangle_into(source, width, height, buffers);
    return std::move(buffers.result);
}

// Pads every output pixel's horizontal taps to the widest count, so sum_across runs one
// fixed-length loop per pixel. offset is in floats, three per pixel.
void across_taps(const AxisTaps& axis, int source_length, AcrossTaps& out) {
    const std::size_t count = axis.first.size();
    int taps = 1;
    for (std::size_t i = 0; i < count; ++i)
        taps = std::max(taps, axis.start[i + 1] - axis.start[i]);
    // Capping at the row length keeps base = min(first, source_length - taps) at 0 or above.
    // Example: row 10, taps 3, a pixel with first 9 and one tap gets base 7 and its weight in slot
    // 2.
    taps = std::min(taps, std::max(source_length, 1));
    out.taps = taps;
    out.offset.resize(count);
    out.weights.assign(count * static_cast<std::size_t>(taps), 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        const int own = axis.start[i + 1] - axis.start[i];
        // The zeros go after the pixel's own taps, or before them where the row ends too soon.
        const int base = std::min(axis.first[i], source_length - taps);
        out.offset[i] = base * 3;
        for (int t = 0; t < own; ++t)
            out.weights[i * static_cast<std::size_t>(taps) +
                        static_cast<std::size_t>(axis.first[i] - base + t)] =
                axis.weights[static_cast<std::size_t>(axis.start[i] + t)];
    }
}

namespace {

#if defined(__SSE2__)
// The three channels of a pixel (and one float beyond, ignored) in one vector; lane by lane the same
// products and sums, in the same order, as the plain form below. Taps is a constant where it can be.
template <int kTaps> void sum_across_sse(const float* row, const AcrossTaps& across, std::uint8_t* out) {
    const std::size_t count = across.offset.size();
    const int taps = kTaps > 0 ? kTaps : across.taps;
    const __m128 zero = _mm_setzero_ps();
    const __m128 top = _mm_set1_ps(255.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i one = _mm_set1_epi32(1);
    const float* weights = across.weights.data();
    for (std::size_t i = 0; i < count; ++i, weights += taps) {
        const float* pixel = row + across.offset[i];
        __m128 sum = zero;
        for (int t = 0; t < taps; ++t)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(pixel + 3 * t), _mm_set1_ps(weights[t])));
        // round_to_byte on each lane: not above 0 (or not a number) gives 0, 255 and above 255, then
        // the whole part plus one when the rest is a half or more.
        const __m128 kept = _mm_min_ps(_mm_and_ps(sum, _mm_cmpgt_ps(sum, zero)), top);
        // kept is already in 0..255, so truncation gives its whole part.
        const __m128i whole = _mm_cvttps_epi32(kept);
        const __m128 rest = _mm_sub_ps(kept, _mm_cvtepi32_ps(whole));
        const __m128i rounded =
            _mm_add_epi32(whole, _mm_and_si128(_mm_castps_si128(_mm_cmpge_ps(rest, half)), one));
        // 32-bit lanes to 16 with signed saturation, then to 8 unsigned; values 0..255 pass
        // through, so the low four bytes are red, green, blue and the ignored lane.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(rounded, rounded), rounded);
        const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
        // Four bytes where the next pixel follows (its first byte is written again next), three at the end.
        if (i + 1 < count)
            std::memcpy(out + i * 3, &packed, 4);
        else
            std::memcpy(out + i * 3, &packed, 3);
    }
}
#endif

} // namespace

// Tap counts 1 to 4 get a version with a constant count whose inner loop the compiler can unroll;
// any other count uses the count read at run time.
void sum_across(const float* row, const AcrossTaps& across, std::uint8_t* out) {
#if defined(__SSE2__)
    switch (across.taps) {
    case 1:
        return sum_across_sse<1>(row, across, out);
    case 2:
        return sum_across_sse<2>(row, across, out);
    case 3:
        return sum_across_sse<3>(row, across, out);
    case 4:
        return sum_across_sse<4>(row, across, out);
    default:
        return sum_across_sse<0>(row, across, out);
    }
#else
    // Without SSE2 the same sums run channel by channel, with round_to_byte per channel.
    const std::size_t count = across.offset.size();
    const auto taps = static_cast<std::size_t>(across.taps);
    for (std::size_t i = 0; i < count; ++i) {
        const float* pixel = row + across.offset[i];
        const float* weights = &across.weights[i * taps];
        float red = 0;
        float green = 0;
        float blue = 0;
        for (std::size_t t = 0; t < taps; ++t, pixel += 3) {
            red += pixel[0] * weights[t];
            green += pixel[1] * weights[t];
            blue += pixel[2] * weights[t];
        }
        out[i * 3] = round_to_byte(red);
        out[i * 3 + 1] = round_to_byte(green);
        out[i * 3 + 2] = round_to_byte(blue);
    }
#endif
}

// The same size returns the source itself, not buffers.result, so the caller must keep the source
// alive. Otherwise the result lives in buffers and stays valid until their next use.
const RgbImage& resize_triangle_into(const RgbImage& source, int width, int height, ResizeBuffers& buffers) {
    if (width == source.width && height == source.height)
        return source;
    triangle_taps(source.height, height, buffers.rows);
    triangle_taps(source.width, width, buffers.columns);
    across_taps(buffers.columns, source.width, buffers.across);
    const std::size_t line = static_cast<std::size_t>(source.width) * 3;
    // Vertical pass: source width x target height, floats. Every value is summed tap after tap, the
    // first tap giving the start value (0 + x is x for these non-negative products).
    buffers.middle.resize(line * static_cast<std::size_t>(height) + 1);
    const AxisTaps& rows = buffers.rows;
    for (int y = 0; y < height; ++y) {
        const auto row = static_cast<std::size_t>(y);
        float* out = &buffers.middle[row * line];
        const int first = rows.first[row];
        const int begin = rows.start[row];
        const int end = rows.start[row + 1];
        for (int t = begin; t < end; ++t) {
            const float weight = rows.weights[static_cast<std::size_t>(t)];
            // An output row's taps cover consecutive source rows, starting at first.
            const std::uint8_t* in = &source.pixels[static_cast<std::size_t>(first + t - begin) * line];
            if (t == begin)
                weigh_row(out, in, line, weight);
            else
                add_weighted_row(out, in, line, weight);
        }
    }
    RgbImage& result = buffers.result;
    result.width = width;
    result.height = height;
    const std::size_t out_line = static_cast<std::size_t>(width) * 3;
    // resize keeps the allocation when buffers are reused for a picture of the same or smaller
    // size.
    result.pixels.resize(out_line * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        sum_across(&buffers.middle[static_cast<std::size_t>(y) * line], buffers.across,
                   &result.pixels[static_cast<std::size_t>(y) * out_line]);
    return result;
}

std::vector<float> detector_input(const RgbImage& resized) {
    std::vector<float> input;
    fill_detector_input(resized, input);
    return input;
}

// The picture sits at the top-left of side × side planes and everything beyond its width and
// height is 0. A picture larger than the side is cut to it, while line still steps by its own
// width.
void fill_detector_input(const RgbImage& resized, std::vector<float>& input) {
    constexpr std::size_t side = kDetectorSide;
    constexpr std::size_t plane = side * side;
    // Every value is written below, so a reused buffer needs no clearing first.
    input.resize(plane * 3);
    const std::size_t width = static_cast<std::size_t>(std::clamp(resized.width, 0, kDetectorSide));
    const std::size_t height = static_cast<std::size_t>(std::clamp(resized.height, 0, kDetectorSide));
    const std::size_t line = static_cast<std::size_t>(resized.width) * 3;
    // Plane 0 is blue (byte 2 of a pixel), plane 1 green, plane 2 red; each row of the picture is read
    // once for the three planes.
    float* blue = input.data();
    float* green = blue + plane;
    float* red = green + plane;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* in = &resized.pixels[y * line];
        const std::size_t at = y * side;
        for (std::size_t x = 0; x < width; ++x, in += 3) {
            red[at + x] = in[0];
            green[at + x] = in[1];
            blue[at + x] = in[2];
        }
        for (float* out : {blue, green, red})
            std::fill(out + at + width, out + at + side, 0.0f);
    }
    for (float* out : {blue, green, red})
        std::fill(out + height * side, out + plane, 0.0f);
}

// Each stride needs four outputs; cell j of the grid is column j % grid, row j / grid. Results are
// in detector-input pixels and may repeat across cells and strides, which suppress_overlaps
// resolves.
Result<std::vector<Detection>> decode_detections(const DetectorOutputs& outputs) {
    std::vector<Detection> candidates;
    for (int stride : kStrides) {
        const std::vector<float>* parts[4];
        const char* prefixes[4] = {"cls_", "obj_", "bbox_", "kps_"};
        for (int p = 0; p < 4; ++p) {
            const std::string name = prefixes[p] + std::to_string(stride);
            parts[p] = find_output(outputs, name);
            if (!parts[p])
                return fail(msgf("sortie {} absente", "output {} missing", name));
        }
        const auto& cls = *parts[0];
        const auto& obj = *parts[1];
        const auto& bbox = *parts[2];
        const auto& kps = *parts[3];
        const std::size_t cells = cls.size();
        // Per cell, obj needs one value, bbox four and kps ten (five x, y pairs); shorter outputs
        // fail the whole decode.
        if (obj.size() < cells || bbox.size() / 4 < cells || kps.size() / 10 < cells)
            return fail(
                msgf("sortie {} absente", "output {} missing", "obj/bbox/kps_" + std::to_string(stride)));
        const std::size_t grid = static_cast<std::size_t>(kDetectorSide / stride);
        const float step = static_cast<float>(stride);
        for (std::size_t j = 0; j < cells; ++j) {
            const float c = std::clamp(cls[j], 0.0f, 1.0f);
            const float o = std::clamp(obj[j], 0.0f, 1.0f);
            // The geometric mean of the two clamped values: cls 0.81 with obj 1 gives 0.9.
            const float score = std::sqrt(c * o);
            // Written so that a score that is not a number is passed over as well.
            if (!(score >= kScoreThreshold))
                continue;
            const float col = static_cast<float>(j % grid);
            const float row = static_cast<float>(j / grid);
            Detection d;
            d.score = score;
            // Sizes are exp of the output times the stride; the centre is offset plus cell times
            // stride. Example: stride 8, column 3, offset 0.5 and size output 0 give centre 28,
            // width 8, so x = 24.
            d.w = std::exp(bbox[4 * j + 2]) * step;
            d.h = std::exp(bbox[4 * j + 3]) * step;
            d.x = (bbox[4 * j] + col) * step - d.w * 0.5f;
            d.y = (bbox[4 * j + 1] + row) * step - d.h * 0.5f;
            bool finite =
                std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.w) && std::isfinite(d.h);
            for (int k = 0; k < 5; ++k) {
                d.landmarks[2 * k] = (kps[10 * j + 2 * k] + col) * step;
                d.landmarks[2 * k + 1] = (kps[10 * j + 2 * k + 1] + row) * step;
                finite = finite && std::isfinite(d.landmarks[2 * k]) && std::isfinite(d.landmarks[2 * k + 1]);
            }
            // A candidate with any non-finite coordinate is dropped whole.
            if (finite)
                candidates.push_back(d);
        }
    }
    return candidates;
}

// Intersection over union. Two 10 × 10 boxes shifted 5 apart overlap 50 of a 150 union, giving
// 1/3; disjoint boxes give 0 through the max with 0.
float box_overlap(const Detection& a, const Detection& b) {
    const float left = std::max(a.x, b.x);
    const float top = std::max(a.y, b.y);
    const float right = std::min(a.x + a.w, b.x + b.w);
    const float bottom = std::min(a.y + a.h, b.y + b.h);
    const float intersection = std::max(right - left, 0.0f) * std::max(bottom - top, 0.0f);
    const float union_area = a.w * a.h + b.w * b.h - intersection;
    return intersection / union_area;
}

std::vector<Detection> suppress_overlaps(std::vector<Detection> candidates) {
    // A stable sort keeps equal scores in stride then cell order, so the kept set does not depend
    // on the sort implementation.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Detection& a, const Detection& b) { return a.score > b.score; });
    std::vector<Detection> kept;
    // Greedy: a candidate is kept only when it overlaps no already kept, stronger box at
    // kOverlapThreshold or more. The result is in descending score.
    for (const Detection& candidate : candidates) {
        bool drop = false;
        for (const Detection& other : kept) {
            if (box_overlap(other, candidate) >= kOverlapThreshold) {
                drop = true;
                break;
            }
        }
        if (!drop)
            kept.push_back(candidate);
    }
    return kept;
}

// s is the detector_scale factor, so dividing maps detector pixels back to the thumbnail.
void to_thumbnail_pixels(std::vector<Detection>& detections, float s) {
    for (Detection& d : detections) {
        d.x /= s;
        d.y /= s;
        d.w /= s;
        d.h /= s;
        for (float& value : d.landmarks)
            value /= s;
    }
}

bool any_face_large_enough(const std::vector<Detection>& detections, int longer) {
    // Scales the thumbnail as if its longer side were 1280, the bound decode_photo reduces to.
    // Example: longer side 320 gives factor 4, so a face whose shorter side is 16 reaches 64 and
    // passes. An empty list gives false.
    const float factor = 1280.0f / static_cast<float>(longer);
    return std::any_of(detections.begin(), detections.end(),
                       [&](const Detection& d) { return std::min(d.w, d.h) * factor >= 64.0f; });
}

} // namespace velmora

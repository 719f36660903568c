#include "faces/detect.h"

#include "core/lang.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

constexpr std::array<int, 3> kStrides{8, 16, 32};

// The weights of every output sample along an axis of `source_length` samples, flat: sample i reads
// the source from first[i] with the weights from start[i] to start[i + 1].
void triangle_taps(int source_length, int target_length, std::vector<int>& first, std::vector<int>& start,
                   std::vector<float>& weights) {
    first.assign(static_cast<std::size_t>(target_length), 0);
    start.assign(static_cast<std::size_t>(target_length) + 1, 0);
    weights.clear();
    const float ratio = static_cast<float>(source_length) / static_cast<float>(target_length);
    const float radius = std::max(1.0f, ratio);
    for (int i = 0; i < target_length; ++i) {
        const float centre = (static_cast<float>(i) + 0.5f) * ratio;
        int left = static_cast<int>(std::floor(centre - radius));
        int right = static_cast<int>(std::ceil(centre + radius));
        left = std::clamp(left, 0, source_length - 1);
        right = std::clamp(right, left, source_length - 1);
        const std::size_t begin = weights.size();
        first[static_cast<std::size_t>(i)] = left;
        float sum = 0;
        for (int k = left; k <= right; ++k) {
            const float weight =
                std::max(0.0f, 1.0f - std::fabs(static_cast<float>(k) - (centre - 0.5f)) / radius);
            weights.push_back(weight);
            sum += weight;
        }
        if (sum > 0) {
            for (std::size_t t = begin; t < weights.size(); ++t)
                weights[t] /= sum;
        } else {
            std::fill(weights.begin() + static_cast<std::ptrdiff_t>(begin), weights.end(), 0.0f);
            weights[begin] = 1.0f;
        }
        start[static_cast<std::size_t>(i) + 1] = static_cast<int>(weights.size());
    }
}

// out = in × weight (see add_weighted_row for the restrict).
void weigh_row(float* __restrict out, const std::uint8_t* __restrict in, std::size_t length, float weight) {
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<float>(in[i]) * weight;
}

const std::vector<float>* find_output(const DetectorOutputs& outputs, const std::string& name) {
    auto found = outputs.find(name);
    return found == outputs.end() ? nullptr : &found->second;
}

} // namespace

void add_weighted_row(float* __restrict out, const std::uint8_t* __restrict in, std::size_t length,
                      float weight) {
    for (std::size_t i = 0; i < length; ++i)
        out[i] += static_cast<float>(in[i]) * weight;
}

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

RgbImage resize_triangle(const RgbImage& source, int width, int height) {
    if (width == source.width && height == source.height)
        return source;
    ResizeBuffers buffers;
    resize_triangle_into(source, width, height, buffers);
    return std::move(buffers.result);
}

const RgbImage& resize_triangle_into(const RgbImage& source, int width, int height, ResizeBuffers& buffers) {
    if (width == source.width && height == source.height)
        return source;
    triangle_taps(source.height, height, buffers.row_first, buffers.row_start, buffers.row_weights);
    triangle_taps(source.width, width, buffers.column_first, buffers.column_start, buffers.column_weights);
    const std::size_t line = static_cast<std::size_t>(source.width) * 3;
    // Vertical pass: source width x target height, floats. Every value is summed tap after tap, the
    // first tap giving the start value (0 + x is x for these non-negative products).
    buffers.middle.resize(line * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const auto row = static_cast<std::size_t>(y);
        float* out = &buffers.middle[row * line];
        const int first = buffers.row_first[row];
        const int begin = buffers.row_start[row];
        const int end = buffers.row_start[row + 1];
        for (int t = begin; t < end; ++t) {
            const float weight = buffers.row_weights[static_cast<std::size_t>(t)];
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
    result.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::uint8_t* out = result.pixels.data();
    for (int y = 0; y < height; ++y) {
        const float* in = &buffers.middle[static_cast<std::size_t>(y) * line];
        for (int x = 0; x < width; ++x) {
            const auto column = static_cast<std::size_t>(x);
            const float* pixel = &in[static_cast<std::size_t>(buffers.column_first[column]) * 3];
            const float* weight =
                &buffers.column_weights[static_cast<std::size_t>(buffers.column_start[column])];
            const int taps = buffers.column_start[column + 1] - buffers.column_start[column];
            float red = 0;
            float green = 0;
            float blue = 0;
            for (int t = 0; t < taps; ++t, pixel += 3) {
                red += pixel[0] * weight[t];
                green += pixel[1] * weight[t];
                blue += pixel[2] * weight[t];
            }
            *out++ = round_to_byte(red);
            *out++ = round_to_byte(green);
            *out++ = round_to_byte(blue);
        }
    }
    return result;
}

std::vector<float> detector_input(const RgbImage& resized) {
    std::vector<float> input;
    fill_detector_input(resized, input);
    return input;
}

void fill_detector_input(const RgbImage& resized, std::vector<float>& input) {
    constexpr std::size_t side = kDetectorSide;
    constexpr std::size_t plane = side * side;
    // Every value is written below, so a reused buffer needs no clearing first.
    input.resize(plane * 3);
    const std::size_t width = static_cast<std::size_t>(std::clamp(resized.width, 0, kDetectorSide));
    const std::size_t height = static_cast<std::size_t>(std::clamp(resized.height, 0, kDetectorSide));
    const std::size_t line = static_cast<std::size_t>(resized.width) * 3;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        float* out = &input[channel * plane];
        // Plane 0 is blue (byte 2 of a pixel), plane 1 green, plane 2 red.
        const std::size_t byte = 2 - channel;
        for (std::size_t y = 0; y < height; ++y, out += side) {
            const std::uint8_t* in = &resized.pixels[y * line + byte];
            for (std::size_t x = 0; x < width; ++x)
                out[x] = in[3 * x];
            std::fill(out + width, out + side, 0.0f);
        }
        std::fill(out, &input[(channel + 1) * plane], 0.0f);
    }
}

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
        if (obj.size() < cells || bbox.size() / 4 < cells || kps.size() / 10 < cells)
            return fail(
                msgf("sortie {} absente", "output {} missing", "obj/bbox/kps_" + std::to_string(stride)));
        const std::size_t grid = static_cast<std::size_t>(kDetectorSide / stride);
        const float step = static_cast<float>(stride);
        for (std::size_t j = 0; j < cells; ++j) {
            const float c = std::clamp(cls[j], 0.0f, 1.0f);
            const float o = std::clamp(obj[j], 0.0f, 1.0f);
            const float score = std::sqrt(c * o);
            // Written so that a score that is not a number is passed over as well.
            if (!(score >= kScoreThreshold))
                continue;
            const float col = static_cast<float>(j % grid);
            const float row = static_cast<float>(j / grid);
            Detection d;
            d.score = score;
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
            if (finite)
                candidates.push_back(d);
        }
    }
    return candidates;
}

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
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Detection& a, const Detection& b) { return a.score > b.score; });
    std::vector<Detection> kept;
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
    const float factor = 1280.0f / static_cast<float>(longer);
    return std::any_of(detections.begin(), detections.end(),
                       [&](const Detection& d) { return std::min(d.w, d.h) * factor >= 64.0f; });
}

} // namespace velmora

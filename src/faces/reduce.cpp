/*
 * Shrinks an RGB picture by area averaging and turns it upright by its EXIF orientation. area_axis
 * computes, for one axis, which source samples each target sample covers and with what weights.
 * start_area_reduction builds those tables for columns and rows. add_source_row then takes the
 * source rows in order: it adds each row, weighted, into one of two row buffers, and once a target
 * row has all its rows it sums that buffer across into `out`. reduce_area runs that loop over a
 * whole picture held in memory.
 */
#include "faces/reduce.h"

#include <algorithm>
#include <cmath>

namespace velmora {

Size alignment_size(int width, int height) {
    if (std::max(width, height) <= kAlignmentSide)
        return {width, height};
    // For example, 4000 x 3000 gives ratio min(0.32, 0.4267) = 0.32, so the result is 1280 x 960.
    const double ratio =
        std::min(static_cast<double>(kAlignmentSide) / width, static_cast<double>(kAlignmentSide) / height);
    auto side = [&](int old) { return std::max(1, static_cast<int>(std::round(old * ratio))); };
    return {side(width), side(height)};
}

AxisTaps area_axis(int source, int target) {
    AxisTaps axis;
    axis.first.reserve(static_cast<std::size_t>(target));
    axis.start.reserve(static_cast<std::size_t>(target) + 1);
    axis.start.push_back(0);
    // For example, source 5 and target 2 give scale 2.5. Target 0 spans [0, 2.5) and gets weights
    // 0.4, 0.4, 0.2 from first 0. Target 1 spans [2.5, 5) and gets 0.2, 0.4, 0.4 from first 2.
    // `start` becomes [0, 3, 6].
    const double scale = static_cast<double>(source) / target;
    for (int i = 0; i < target; ++i) {
        const double low = i * scale;
        // The last sample ends exactly at `source`, so rounding in (i + 1) * scale cannot leave
        // the last source sample partly uncovered.
        const double high = i + 1 == target ? source : (i + 1) * scale;
        const int first = std::min(source - 1, static_cast<int>(std::floor(low)));
        // Each target sample gets at least one tap, and its range is kept inside the source.
        const int end = std::max(first + 1, std::min(source, static_cast<int>(std::ceil(high))));
        axis.first.push_back(first);
        for (int k = first; k < end; ++k) {
            const double covered = std::min(high, k + 1.0) - std::max(low, static_cast<double>(k));
            axis.weights.push_back(static_cast<float>(std::max(covered, 0.0) / (high - low)));
        }
        axis.start.push_back(static_cast<int>(axis.weights.size()));
    }
    return axis;
}

namespace {

// The weight of source sample k in target sample i, 0 when it does not cover it.
float weight_of(const AxisTaps& axis, int i, int k) {
    // Position of k among the taps of target sample i, which are counted from axis.first[i].
    const int index = k - axis.first[static_cast<std::size_t>(i)];
    if (index < 0 ||
        index >= axis.start[static_cast<std::size_t>(i) + 1] - axis.start[static_cast<std::size_t>(i)])
        return 0.0f;
    return axis.weights[static_cast<std::size_t>(axis.start[static_cast<std::size_t>(i)] + index)];
}

// Reduces the finished sums across into the next target row; their row then gathers the target row
// after the one that follows.
void finish_target_row(AreaReduction& r, RgbImage& out) {
    float* finished = r.sums.data() + static_cast<std::size_t>(r.current) * r.line;
    sum_across(finished, r.across,
               out.pixels.data() +
                   static_cast<std::size_t>(r.next_target_row) * static_cast<std::size_t>(out.width) * 3);
    // The other buffer already holds the partial sums for the following target row, so it becomes
    // current. This finished buffer is started over by weigh_row at its next target row's first
    // source row.
    r.current ^= 1;
    ++r.next_target_row;
}

} // namespace

void start_area_reduction(AreaReduction& reduction, Size source, Size target, RgbImage& out, int first_row,
                          int end_row) {
    reduction.columns = area_axis(source.width, target.width);
    across_taps(reduction.columns, source.width, reduction.across);
    reduction.rows = area_axis(source.height, target.height);
    reduction.end_target_row = std::clamp(end_row, 0, target.height);
    reduction.next_target_row = std::clamp(first_row, 0, reduction.end_target_row);
    // With rows restricted to a band, feeding starts at the first source row of the band's first
    // target row. An empty band needs no row.
    reduction.next_source_row =
        reduction.next_target_row < reduction.end_target_row
            ? reduction.rows.first[static_cast<std::size_t>(reduction.next_target_row)]
            : 0;
    reduction.current = 0;
    reduction.line = static_cast<std::size_t>(source.width) * 3;
    reduction.sums.assign(reduction.line * 2 + 1, 0.0f);
    out.width = target.width;
    out.height = target.height;
    out.pixels.resize(static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height) * 3);
}

void add_source_row(AreaReduction& r, const std::uint8_t* source, RgbImage& out) {
    // Once every requested target row is made, later rows change nothing.
    if (r.next_target_row >= r.end_target_row)
        return;
    const int y = r.next_source_row++;
    // Down first: the row counts in the target row being finished and, at a boundary, in the next one.
    const std::size_t length = r.line;
    // Since target <= source, a source row covers at most two target rows: the one being finished
    // and the next.
    for (int part = 0; part < 2; ++part) {
        const int target_row = r.next_target_row + part;
        if (target_row >= r.end_target_row)
            break;
        const float weight = weight_of(r.rows, target_row, y);
        float* sums = r.sums.data() + static_cast<std::size_t>(r.current ^ part) * length;
        // A target row's first source row starts its sums, so finished rows need no clearing.
        if (y == r.rows.first[static_cast<std::size_t>(target_row)]) {
            weigh_row(sums, source, length, weight);
            continue;
        }
        // Adding a zero weight would only cost time. The first-row check comes first so that a
        // buffer is always started, even when its weight is 0.
        if (weight == 0.0f)
            continue;
        add_weighted_row(sums, source, length, weight);
    }
    // Across, once a target row has all its source rows.
    while (r.next_target_row < r.end_target_row) {
        const auto t = static_cast<std::size_t>(r.next_target_row);
        // The last source row is the first plus the tap count minus one. In the 5-to-2 example,
        // target 0 finishes at y = 2, after row 2 has also started target 1's buffer.
        const int last_source_row = r.rows.first[t] + (r.rows.start[t + 1] - r.rows.start[t]) - 1;
        if (y < last_source_row)
            break;
        finish_target_row(r, out);
    }
}

RgbImage reduce_area(const RgbImage& source, Size target) {
    RgbImage out;
    AreaReduction reduction;
    start_area_reduction(reduction, {source.width, source.height}, target, out);
    const std::size_t length = static_cast<std::size_t>(source.width) * 3;
    for (int y = 0; y < source.height; ++y)
        add_source_row(reduction, source.pixels.data() + static_cast<std::size_t>(y) * length, out);
    return out;
}

Turn orientation_turn(int orientation) {
    if (orientation < 2 || orientation > 8)
        return {};
    // Orientations 5 to 8 swap the axes; then the stored picture is read mirrored across, down, or both.
    return {orientation >= 5, orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8,
            orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7};
}

void apply_orientation(RgbImage& image, int orientation, std::vector<std::uint8_t>& scratch) {
    if (orientation < 2 || orientation > 8)
        return;
    const int w = image.width;
    const int h = image.height;
    const Turn turn = orientation_turn(orientation);
    const int out_w = turn.swaps ? h : w;
    const int out_h = turn.swaps ? w : h;
    // Swapping the axes keeps the pixel count, so scratch has the same size as the pixels.
    scratch.resize(image.pixels.size());
    for (int y = 0; y < out_h; ++y) {
        for (int x = 0; x < out_w; ++x) {
            const auto [sx, sy] = stored_pixel(turn, x, y, {w, h});
            const std::uint8_t* from =
                image.pixels.data() +
                (static_cast<std::size_t>(sy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(sx)) *
                    3;
            std::uint8_t* to =
                scratch.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(out_w) +
                                  static_cast<std::size_t>(x)) *
                                     3;
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        }
    }
    // The old pixel memory becomes the caller's scratch for the next call.
    image.pixels.swap(scratch);
    image.width = out_w;
    image.height = out_h;
}

} // namespace velmora

// The reduction of a photo to fit the alignment's 1280 x 1280 box, and the turning of the reduced
// picture upright. Pure functions (any thread), compiled without floating-point contraction.
//
// Each new pixel is the average of the old pixels it covers, a pixel cut by the edge of the area
// counting for the part inside it. The source is fed one row at a time, top to bottom, so a large
// photo never has to be held whole.
#pragma once

#include "faces/detect.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace velmora {

inline constexpr int kAlignmentSide = 1280;

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The size that fits within 1280 x 1280 with the proportions kept: the picture's own size when its
// longer side is 1280 or less; otherwise ratio = min(1280 / width, 1280 / height) and each side
// becomes max(1, side × ratio rounded, halves away from zero).
Size alignment_size(int width, int height);

// Along one axis: for each target sample, the first source sample it covers and the weights of the
// consecutive source samples from there (each the covered part of that sample over the target
// sample's length; they add up to 1). Only for target <= source.
AxisTaps area_axis(int source, int target);

// A reduction in progress: source rows go in with add_source_row, the finished rows land in `out`.
struct AreaReduction {
    AxisTaps columns;
    AcrossTaps across;
    AxisTaps rows;
    int next_source_row = 0;
    int next_target_row = 0;
    int end_target_row = 0;
    // Two rows of the source's width summed down (`line` floats each, and one spare float for
    // sum_across): row `current` for next_target_row, the other for the one after.
    std::size_t line = 0;
    int current = 0;
    std::vector<float> sums;
};

// Starts the reduction of a source of the given size to `target`, sizing `out` (its memory is reused).
// Only the target rows from `first_row` to before `end_row` are made (the others of `out` are left as
// they were); the source rows then start at the first one these rows cover (`next_source_row`).
void start_area_reduction(AreaReduction& reduction, Size source, Size target, RgbImage& out,
                          int first_row = 0, int end_row = std::numeric_limits<int>::max());

// Adds the next source row (source width × 3 bytes, RGB). Rows past the last needed are ignored.
void add_source_row(AreaReduction& reduction, const std::uint8_t* row, RgbImage& out);

// The whole picture reduced to `target` (target no larger than the picture on either side).
RgbImage reduce_area(const RgbImage& source, Size target);

// How an EXIF orientation turns a stored picture upright: the upright pixel (x, y) shows the stored
// pixel at (u, v) = swaps ? (y, x) : (x, y), read from the right edge when `mirror_across` and from
// the bottom when `mirror_down`. Orientations other than 2 to 8 leave the picture as it is.
struct Turn {
    bool swaps = false;
    bool mirror_across = false;
    bool mirror_down = false;
};
Turn orientation_turn(int orientation);

// The stored pixel that shows at upright (x, y), for a stored picture of the given size.
inline std::pair<int, int> stored_pixel(const Turn& turn, int x, int y, Size stored) {
    const int u = turn.swaps ? y : x;
    const int v = turn.swaps ? x : y;
    return {turn.mirror_across ? stored.width - 1 - u : u, turn.mirror_down ? stored.height - 1 - v : v};
}

// Turns the picture by an EXIF orientation (1 to 8; other values leave it as it is). `scratch` holds
// the pixels while they move and keeps its memory for the next call.
void apply_orientation(RgbImage& image, int orientation, std::vector<std::uint8_t>& scratch);

} // namespace velmora

// A photo handed to libvips from one open of the file, for the readers outside the thumbnail maker.
#pragma once

#include "core/real_dir.h"

#include <filesystem>
#include <optional>

#include <vips/vips8>

namespace velmora {

// The photo's descriptor and libvips' image of it, read sequentially; the image reads through the
// descriptor, which lives as long as this record.
struct VipsPhoto {
    OpenFile file;
    vips::VImage image;
};

// Opens the photo once (a FIFO, a folder or a device refused at once, never waited for) and hands
// libvips the open file with the loader its content names, under the same rule as vips_may_open
// (media/thumbnails.h). nullopt when it cannot be opened, is no photo format or libvips cannot read
// its header. Any thread.
std::optional<VipsPhoto> open_vips_photo(const std::filesystem::path& file);

} // namespace velmora

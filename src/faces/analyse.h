// The analysis of one photo: detection on its thumbnail, then alignment and signature of each face
// large enough, read from the full-size photo (or the thumbnail when the photo cannot be decoded).
#pragma once

#include "faces/align.h"
#include "faces/detect.h"
#include "faces/index.h"
#include "faces/models.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// Decodes a thumbnail file to RGB. Only JPEG content is accepted (thumbnails are always written as
// JPEG), at most 4096 pixels on each side; anything else, an unreadable file included, gives nothing.
std::optional<RgbImage> decode_thumbnail(const std::filesystem::path& file);

// The same into `out`, whose buffer is reused; false where decode_thumbnail gives nothing (`out` is
// then left in an unspecified state).
bool decode_thumbnail_into(const std::filesystem::path& file, RgbImage& out);

// Decodes a photo upright (its declared orientation applied), reduced to fit 1280 x 1280 when larger,
// as RGB. Formats are recognised from the content; a picture above 400 megapixels, or anything the
// decoders refuse, gives nothing.
std::optional<RgbImage> decode_photo(const std::filesystem::path& file);

// Given the upright size of the picture the alignment will read, the part of it that it reads.
using WantedPart = std::function<PixelBox(int width, int height)>;

// The same into `out`, whose buffer is reused; false where decode_photo gives nothing. With `wanted`,
// a JPEG photo is decoded only as far as that part needs: the pixels outside it are left unset.
bool decode_photo_into(const std::filesystem::path& file, RgbImage& out, const WantedPart& wanted = {});

// The part of a source of the given size that the alignment of `kept` (thumbnail tw × th) reads: the
// union of the warp boxes of the detections that pass the second size rule.
PixelBox alignment_part(const std::vector<Detection>& kept, int tw, int th, int width, int height);

// The faces of one decoded thumbnail: detection, then alignment and signature from `source` (the
// full-size photo, or the thumbnail itself). `source` is called with the kept detections only when a
// face passes the first size rule and gives the decoded photo, or null when it cannot be read. Fills
// tw, th and faces of `record`.
template <class SourceFn>
void analyse_thumbnail(const FaceModels& models, const RgbImage& thumbnail, SourceFn&& source,
                       PhotoFaces& record);

// detect_and_embed_faces: the record of one photo (key and size given). Always returns a record: an
// unreadable thumbnail gives tw = th = 0 and no faces; a failing model run gives no faces. Any worker
// thread; touches only the models, which it reads.
PhotoFaces detect_and_embed_faces(const FaceModels& models, const std::filesystem::path& backup_dir,
                                  const std::filesystem::path& photo, const std::string& key,
                                  std::uint64_t size);

// Steps after detection: turns the kept detections (thumbnail pixels) into faces using `source`.
void embed_faces(const FaceModels& models, const std::vector<Detection>& kept, int tw, int th,
                 const RgbImage& source, PhotoFaces& record);

// Detection on a decoded thumbnail: the kept detections in thumbnail pixels, or an error when the
// detector run failed or an output is missing.
Result<std::vector<Detection>> detect_faces(const FaceModels& models, const RgbImage& thumbnail);

template <class SourceFn>
void analyse_thumbnail(const FaceModels& models, const RgbImage& thumbnail, SourceFn&& source,
                       PhotoFaces& record) {
    record.tw = static_cast<std::uint16_t>(thumbnail.width);
    record.th = static_cast<std::uint16_t>(thumbnail.height);
    auto kept = detect_faces(models, thumbnail);
    if (!kept || !any_face_large_enough(*kept, std::max(thumbnail.width, thumbnail.height)))
        return;
    const RgbImage* full = source(*kept);
    embed_faces(models, *kept, thumbnail.width, thumbnail.height, full ? *full : thumbnail, record);
}

} // namespace velmora

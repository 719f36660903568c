#include "media/exif_source.h"

#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include <libheif/heif.h>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// An Exif block larger than this is not read (the format's own limit is 64 KiB per segment).
constexpr std::size_t kMaxHeifExif = 4 * 1024 * 1024;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct HeifContext {
    heif_context* ctx = heif_context_alloc();
    heif_image_handle* primary = nullptr;
    HeifContext() = default;
    HeifContext(const HeifContext&) = delete;
    HeifContext& operator=(const HeifContext&) = delete;
    ~HeifContext() {
        if (primary != nullptr)
            heif_image_handle_release(primary);
        if (ctx != nullptr)
            heif_context_free(ctx);
    }
};

// The block starts with the 4-byte offset of its TIFF header.
bool visit_heif_exif(HeifContext& heif, const ExifVisit& visit) {
    if (heif.ctx == nullptr ||
        heif_context_get_primary_image_handle(heif.ctx, &heif.primary).code != heif_error_Ok)
        return false;
    const int count = heif_image_handle_get_number_of_metadata_blocks(heif.primary, "Exif");
    if (count <= 0)
        return false;
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    heif_image_handle_get_list_of_metadata_block_IDs(heif.primary, "Exif", ids.data(), count);
    for (heif_item_id id : ids) {
        const std::size_t size = heif_image_handle_get_metadata_size(heif.primary, id);
        if (size < 4 || size > kMaxHeifExif)
            continue;
        std::vector<unsigned char> block(size);
        if (heif_image_handle_get_metadata(heif.primary, id, block.data()).code != heif_error_Ok)
            continue;
        std::size_t tiff = 4 + std::size_t{be32(block.data())};
        if (tiff >= size)
            continue;
        // Some writers keep the "Exif\0\0" marker of a JPEG segment before the TIFF header.
        if (size - tiff >= 6 && std::memcmp(block.data() + tiff, "Exif\0\0", 6) == 0)
            tiff += 6;
        try {
            Exiv2::ExifData exif;
            Exiv2::ExifParser::decode(exif, block.data() + tiff, static_cast<std::uint32_t>(size - tiff));
            if (visit(exif))
                return true;
        } catch (...) {
        }
    }
    return false;
}

} // namespace

void init_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
    });
}

bool is_heif(std::span<const unsigned char> head) {
    if (head.size() < 12 || std::string_view(reinterpret_cast<const char*>(head.data()) + 4, 4) != "ftyp")
        return false;
    const std::string_view brand(reinterpret_cast<const char*>(head.data()) + 8, 4);
    for (std::string_view known : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif"})
        if (brand == known)
            return true;
    return false;
}

bool file_is_heif(const fs::path& file) {
    std::array<unsigned char, 12> head{};
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    return in.gcount() == static_cast<std::streamsize>(head.size()) && is_heif(head);
}

bool heif_exif_of_file(const fs::path& file, const ExifVisit& visit) {
    HeifContext heif;
    if (heif.ctx == nullptr ||
        heif_context_read_from_file(heif.ctx, file.c_str(), nullptr).code != heif_error_Ok)
        return false;
    return visit_heif_exif(heif, visit);
}

bool heif_exif_of_memory(std::span<const unsigned char> bytes, const ExifVisit& visit) {
    HeifContext heif;
    if (heif.ctx == nullptr ||
        heif_context_read_from_memory_without_copy(heif.ctx, bytes.data(), bytes.size(), nullptr).code !=
            heif_error_Ok)
        return false;
    return visit_heif_exif(heif, visit);
}

} // namespace velmora

// gallery_load: the list of the gallery screen, with the backup folder opened to the asset scheme;
// photo_orientation: how the viewer must turn a photo so that it stands as its thumbnail does;
// photo_size: whether a photo the viewer could not show is too large for it.
#include "app/app.h"
#include "app/commands.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "library/gallery.h"
#include "media/backup_dir.h"
#include "media/jpeg_rows.h"
#include "media/thumbnails.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// A JPEG's EXIF block lies in its first segments, each at most 64 KiB.
constexpr std::size_t kPhotoHeadBytes = 256 * 1024;

} // namespace

Result<OpenFile> open_shown_file(const AssetScope& scope, const std::string& path) {
    const auto refused = [&] {
        return fail(msgf("chemin refusé : {}", "path refused: {}", cut_text(path, kShownTextBytes)));
    };
    // The place first, so that nothing outside is ever opened and everything outside reads alike.
    if (!scope.covers(path))
        return refused();
    ASSIGN_OR_RETURN(OpenFile file, open_regular_fd(path));
    // The file held is the file judged: its real path, read from the open descriptor, must lie within
    // the folders the page may show (the name may have been exchanged since its place was judged).
    const Result<std::filesystem::path> held = opened_path(file);
    if (!held || !scope.allows(*held))
        return refused();
    return file;
}

Result<std::string> photo_orientation(const AssetScope& scope, const std::string& path) {
    ASSIGN_OR_RETURN(OpenFile file, open_shown_file(scope, path));
    std::vector<std::uint8_t> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kPhotoHeadBytes)));
    ASSIGN_OR_RETURN(std::size_t got,
                     read_fd_at(file.fd.get(), 0, reinterpret_cast<char*>(head.data()), head.size()));
    head.resize(got);
    const ExifOrientation found = exif_orientation_entry(jpeg_exif_block(head));
    return answer_json(json{{"orientation", found.value}, {"standard", found.one_short}});
}

Result<std::string> photo_size(const AssetScope& scope, const std::string& path) {
    ASSIGN_OR_RETURN(OpenFile file, open_shown_file(scope, path));
    const std::optional<PictureSize> size = picture_size(std::move(file));
    if (!size)
        return answer_json(json(nullptr));
    const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
    return answer_json(
        json{{"width", size->width}, {"height", size->height}, {"tooLarge", pixels > kThumbMaxPixels}});
}

void add_gallery_commands(CommandTable& table) {
    table["gallery_load"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(auto root, require_backup_dir(*app.store));
                                 RETURN_IF_ERROR(app.scope.add_folder(root));
                                 return gallery_answer(root);
                             }};
    table["photo_orientation"] = {Runs::task, [](App& app, const json& args) -> Result<std::string> {
                                      ASSIGN_OR_RETURN(auto path, path_of_call(args, "photo_orientation"));
                                      return photo_orientation(app.scope, path);
                                  }};
    table["photo_size"] = {Runs::task, [](App& app, const json& args) -> Result<std::string> {
                               ASSIGN_OR_RETURN(auto path, path_of_call(args, "photo_size"));
                               return photo_size(app.scope, path);
                           }};
}

} // namespace velmora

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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// A JPEG's EXIF block lies in its first segments, each at most 64 KiB.
constexpr std::size_t kPhotoHeadBytes = 256 * 1024;

#ifdef VELMORA_TEST_HOOKS
std::mutex g_checked_hook_mutex;
std::function<void(const std::string&)> g_checked_hook;
#endif

// Where the test build's hook runs: the place of `path` was judged, nothing is opened yet.
void shown_file_checked([[maybe_unused]] const std::string& path) {
#ifdef VELMORA_TEST_HOOKS
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(g_checked_hook_mutex);
        hook = g_checked_hook;
    }
    if (hook)
        hook(path);
#endif
}

} // namespace

void set_shown_file_checked_hook([[maybe_unused]] std::function<void(const std::string& path)> hook) {
#ifdef VELMORA_TEST_HOOKS
    std::lock_guard lock(g_checked_hook_mutex);
    g_checked_hook = std::move(hook);
#endif
}

Result<OpenFile> open_shown_file(const AssetScope& scope, const std::string& path) {
    const auto refused = [&] {
        return fail(msgf("chemin refusé : {}", "path refused: {}", cut_text(path, kShownTextBytes)));
    };
    // The place first, so that nothing outside is ever opened and everything outside reads alike.
    if (!scope.covers(path))
        return refused();
    shown_file_checked(path);
    // The file held is the file judged: the name may lead elsewhere since its place was judged (a link
    // retargeted, a folder exchanged), so the file it leads to now is held without being opened, its
    // real path judged again, and only then opened for reading through that hold.
    auto opened =
        open_regular_fd_placed(path, [&](const std::filesystem::path& real) { return scope.holds(real); });
    if (!opened)
        return scope.covers(path) ? Result<OpenFile>(tl::unexpected(opened.error())) : refused();
    if (!*opened)
        return refused();
    return std::move(**opened);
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

// Where a media file's thumbnail lives. Kept apart from the thumbnail maker so that code that only
// names thumbnails (the gallery, the tools) does not bring in the image decoders.
#include "media/thumbnails.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "media/kinds.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The media file's path relative to the backup folder, whole components compared; nullopt when it
// does not lie below it.
std::optional<std::vector<fs::path>> relative_components(const fs::path& backup_dir,
                                                         const fs::path& media_file) {
    std::vector<fs::path> root, file;
    for (const auto& c : backup_dir)
        if (!c.empty() && c != ".")
            root.push_back(c);
    for (const auto& c : media_file)
        if (!c.empty() && c != ".")
            file.push_back(c);
    if (root.size() > file.size() || !std::equal(root.begin(), root.end(), file.begin()))
        return std::nullopt;
    return std::vector<fs::path>(file.begin() + static_cast<std::ptrdiff_t>(root.size()), file.end());
}

} // namespace

std::vector<std::string> thumb_dir_parts(const fs::path& backup_dir, const fs::path& media_file) {
    std::vector<std::string> parts{"vignettes"};
    auto rel = relative_components(backup_dir, media_file);
    if (!rel) {
        parts.emplace_back("unknown");
    } else if (rel->size() >= 3 && is_ascii_digits((*rel)[0].native(), 4) &&
               is_ascii_digits((*rel)[1].native(), 2)) {
        parts.push_back((*rel)[0].native());
        parts.push_back((*rel)[1].native());
    } else if (rel->size() >= 2) {
        for (std::size_t i = 0; i + 1 < rel->size(); ++i)
            parts.push_back((*rel)[i].native());
    } else {
        parts.emplace_back("unknown");
    }
    return parts;
}

fs::path thumb_dir(const fs::path& backup_dir, const fs::path& media_file) {
    fs::path dir = backup_dir;
    for (const std::string& part : thumb_dir_parts(backup_dir, media_file))
        dir /= part;
    return dir;
}

fs::path thumb_path(const fs::path& thumb_folder, const fs::path& media_file) {
    std::string name = path_text(media_file.filename());
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0)
        name.resize(dot);
    return thumb_folder / fs::path(name + ".jpg");
}

fs::path thumbnail_file(const fs::path& backup_dir, const fs::path& media_file) {
    return thumb_path(thumb_dir(backup_dir, media_file), media_file);
}

} // namespace velmora

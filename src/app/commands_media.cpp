// The media commands: whether FFmpeg is available, and how many thumbnails are missing.
#include "app/app.h"
#include "app/commands.h"
#include "media/backup_dir.h"
#include "media/thumbnails.h"

namespace velmora {

void add_media_commands(CommandTable& table) {
    // A probe waits for FFmpeg to answer, longer when it is slow: never on the main thread.
    table["ffmpeg_available"] = {Runs::task, [](App&, const json&) -> Result<std::string> {
                                     return answer_json(json(find_ffmpeg().has_value()));
                                 }};
    table["thumbs_missing_count"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                         ASSIGN_OR_RETURN(auto backup_dir, require_backup_dir(*app.store));
                                         return thumbs_missing_count_json(
                                             count_missing_thumbnails(backup_dir));
                                     }};
}

} // namespace velmora

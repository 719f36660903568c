// The media commands: whether FFmpeg is available, and how many thumbnails are missing.
#include "app/app.h"
#include "app/commands.h"
#include "media/backup_dir.h"
#include "media/thumbnails.h"

namespace velmora {

void add_media_commands(CommandTable& table) {
    // true or false; null while the first probe is under way elsewhere ("still looking": the page asks
    // again). One probe at a time, on a thread of its own, so that a slow FFmpeg never holds the pool;
    // the other visits meanwhile answer at once with the last known answer.
    table["ffmpeg_available"] = {Runs::own_thread, [](App&, const json&) -> Result<std::string> {
                                     const FfmpegLookup found = look_up_ffmpeg(FfmpegProbeWait::last_known);
                                     if (found.checking)
                                         return answer_json(json(nullptr));
                                     return answer_json(json(found.program.has_value()));
                                 }};
    table["thumbs_missing_count"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                         ASSIGN_OR_RETURN(auto backup_dir, require_backup_dir(*app.store));
                                         return thumbs_missing_count_json(
                                             count_missing_thumbnails(backup_dir));
                                     }};
}

} // namespace velmora

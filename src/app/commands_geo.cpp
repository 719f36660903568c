// geo_cached: the photo positions of the last complete scan, with the backup folder opened to the
// asset scheme when one is set, and the positions of files no longer in it left out.
#include "app/app.h"
#include "app/commands.h"
#include "media/backup_dir.h"
#include "settings/folders.h"
#include "tools/geo.h"

namespace velmora {

void add_geo_commands(CommandTable& table) {
    // A task: the positions are checked against the backup, one metadata read per photo.
    table["geo_cached"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                               // Neither a missing backup folder nor a refused allowance stops the
                               // answer: the cache is read all the same, unchecked without a folder.
                               auto root = require_backup_dir(*app.store);
                               if (!root)
                                   return geo_cached_text(config_dir());
                               (void)app.scope.add_folder(*root);
                               return geo_cached_text(config_dir(), *root);
                           }};
}

} // namespace velmora

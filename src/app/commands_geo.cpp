// geo_cached: the photo positions of the last complete scan, with the backup folder opened to the
// asset scheme when one is set.
#include "app/app.h"
#include "app/commands.h"
#include "media/backup_dir.h"
#include "settings/folders.h"
#include "tools/geo.h"

namespace velmora {

void add_geo_commands(CommandTable& table) {
    table["geo_cached"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                               // Neither a missing backup folder nor a refused allowance stops the
                               // answer: the cache is read all the same.
                               if (auto root = require_backup_dir(*app.store))
                                   (void)app.scope.add_folder(*root);
                               return geo_cached_text(config_dir());
                           }};
}

} // namespace velmora

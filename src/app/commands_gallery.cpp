// gallery_load: the list of the gallery screen, with the backup folder opened to the asset scheme.
#include "app/app.h"
#include "app/commands.h"
#include "library/gallery.h"
#include "media/backup_dir.h"

namespace velmora {

void add_gallery_commands(CommandTable& table) {
    table["gallery_load"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(auto root, require_backup_dir(*app.store));
                                 RETURN_IF_ERROR(app.scope.add_folder(root));
                                 return gallery_answer(root);
                             }};
}

} // namespace velmora

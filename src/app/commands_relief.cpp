// map_relief and map_relief_remove: where the installed relief tiles are, and their removal.
#include "app/app.h"
#include "app/commands.h"
#include "tools/installs.h"

namespace velmora {

void add_relief_commands(CommandTable& table) {
    table["map_relief"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                               auto folder = installed_relief();
                               if (!folder)
                                   return answer_null();
                               RETURN_IF_ERROR(app.scope.add_folder(*folder));
                               return answer_json(json(folder->string()));
                           }};
    table["map_relief_remove"] = {Runs::at_once, [](App&, const json&) -> Result<std::string> {
                                      RETURN_IF_ERROR(remove_relief());
                                      return answer_null();
                                  }};
}

} // namespace velmora

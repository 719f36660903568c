// map_relief and map_relief_remove: where the installed relief tiles are, and their removal.
#include "app/app.h"
#include "app/commands.h"
#include "core/lang.h"
#include "core/result.h"
#include "tools/installs.h"

#include <optional>
#include <utility>

namespace velmora {

void add_relief_commands(CommandTable& table) {
    table["map_relief"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                               // Leftovers go on the task pool, and the tiles are looked up as they are.
                               remove_relief_on_pool(app, claim_relief_leftovers());
                               auto folder = relief_in_place();
                               if (!folder)
                                   return answer_null();
                               RETURN_IF_ERROR(app.scope.add_folder(*folder));
                               return answer_json(json(folder->string()));
                           }};
    table["map_relief_remove"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                      auto removal = claim_relief_removal();
                                      if (!removal)
                                          return fail(msgf("Retrait du fond en relief impossible : {}",
                                                           "Cannot remove the relief map: {}",
                                                           removal.error().message));
                                      // The rest goes on the task pool, so that the command answers at once;
                                      // an install started meanwhile waits for its end.
                                      remove_relief_on_pool(app, std::move(*removal));
                                      return answer_null();
                                  }};
}

} // namespace velmora

// map_relief and map_relief_remove: where the installed relief tiles are, and their removal.
#include "app/app.h"
#include "app/commands.h"
#include "core/lang.h"
#include "core/result.h"
#include "tools/installs.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <optional>
#include <utility>

namespace velmora {

namespace {

// Removes the claimed sets on the task pool (up to a whole set of tiles), so that the command answers
// at once; an install started meanwhile waits for the end. Without a pool (tests), on this thread.
void remove_off_this_thread(App& app, std::optional<ReliefLeftovers> leftovers) {
    if (!leftovers)
        return;
    if (!app.pool) {
        (void)remove_relief_leftovers(std::move(*leftovers));
        return;
    }
    asio::post(*app.pool, [leftovers = std::move(*leftovers)]() mutable {
        try {
            (void)remove_relief_leftovers(std::move(leftovers));
        } catch (...) {
            // Nothing of it reads as whole tiles any more: the next start removes the rest.
        }
    });
}

} // namespace

void add_relief_commands(CommandTable& table) {
    table["map_relief"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                               remove_off_this_thread(app, claim_relief_leftovers());
                               auto folder = installed_relief();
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
                                      remove_off_this_thread(app, std::move(*removal));
                                      return answer_null();
                                  }};
}

} // namespace velmora

// The commands of the backup's coverage: the month-by-month counts and the user's marks.
#include "app/app.h"
#include "app/commands.h"
#include "library/coverage.h"
#include "settings/store.h"

#include <utility>

namespace velmora {

void add_coverage_commands(CommandTable& table) {
    // The backup folder exactly as stored: an empty, missing or unusable one gives empty counts.
    // Settings or marks that could not be read are the answer's error, never an empty table.
    table["coverage_scan"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                  RETURN_IF_ERROR(app.store->require_read());
                                  const std::string dir = app.store->get().downloadDir;
                                  ASSIGN_OR_RETURN(const CoverageResult result,
                                                   scan_coverage(std::filesystem::path(dir)));
                                  return coverage_to_json(result);
                              }};
    // A change of the marks waits, like every other writer, for settings that could be read.
    table["coverage_set_mark"] = {
        Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
            RETURN_IF_ERROR(app.store->require_read());
            ASSIGN_OR_RETURN(auto month, arg_text(args, "coverage_set_mark", "month"));
            ASSIGN_OR_RETURN(auto mark, arg_text(args, "coverage_set_mark", "mark"));
            return coverage_set_mark(month, mark);
        }};
}

} // namespace velmora

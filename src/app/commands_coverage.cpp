// The commands of the backup's coverage: the month-by-month counts and the user's marks.
#include "app/app.h"
#include "app/commands.h"
#include "library/coverage.h"

namespace velmora {

void add_coverage_commands(CommandTable& table) {
    // The backup folder exactly as stored: an empty, missing or unusable one gives empty counts.
    table["coverage_scan"] = {Runs::task, [](App& app, const json&) -> Result<std::string> {
                                  const std::string dir = app.store->get().downloadDir;
                                  return coverage_to_json(scan_coverage(std::filesystem::path(dir)));
                              }};
    table["coverage_set_mark"] = {
        Runs::at_once, [](App&, const json& args) -> Result<std::string> {
            ASSIGN_OR_RETURN(auto month, arg_text(args, "coverage_set_mark", "month"));
            ASSIGN_OR_RETURN(auto mark, arg_text(args, "coverage_set_mark", "mark"));
            return coverage_set_mark(month, mark);
        }};
}

} // namespace velmora

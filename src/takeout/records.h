// The files an import leaves in the data folder when it completes: the report in `logs`, the
// history line and the registry of imported archives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "takeout/job.h"
#include "takeout/scanner.h"

namespace velmora {

struct ImportReport;

// Called once by the job thread at the end of a run that was not stopped, after every copy worker
// ended, before the summary line. Writes the report (every completed run) and logs "{mode} {kind}
// {finished}, report: {path}" or "Report not written: {error}"; for a real import it then appends the
// history line and, when the run had archives, rewrites the registry, logging their failures.
// Returns the report's path as text, or nullopt.
// Not written yet: this call point does nothing and returns nullopt.
std::optional<std::string> record_finished_import(const ImportRequest& request,
                                                  const std::filesystem::path& root,
                                                  const ImportReport& report, const SourceLists& sources,
                                                  ImportJob& job);

} // namespace velmora

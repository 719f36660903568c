#include "takeout/records.h"

#include "takeout/importer.h"

namespace velmora {

std::optional<std::string> record_finished_import(const ImportRequest& request,
                                                  const std::filesystem::path& root,
                                                  const ImportReport& report, const SourceLists& sources,
                                                  ImportJob& job) {
    (void)request;
    (void)root;
    (void)report;
    (void)sources;
    (void)job;
    return std::nullopt;
}

} // namespace velmora

// The busy check shared by the imports, the sync, the reset of the fingerprint index and the tools
// that change the backup.
#pragma once

#include <optional>
#include <string>

namespace velmora {

struct App;

// The localized reason why a Takeout import, a folder import or a sync is running (first match in
// that order), or nullopt. The tools, the face analysis and the updates are not part of it. Any
// thread; callers that go on to start a job hold App::start_mutex around the check and the start.
std::optional<std::string> busy_reason(App& app);

} // namespace velmora

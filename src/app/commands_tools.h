// The commands of the maintenance tools and the start of a tool from the application.
#pragma once

#include <string>

#include "app/dispatcher.h"
#include "core/json.h"
#include "core/result.h"

namespace velmora {

struct App;

// Starts a tool under the application's start lock (busy check and job start as one step). Used by
// tool_start and by the automatic mirror after a backup. Any thread that does not already hold
// App::start_mutex.
Result<void> start_tool(App& app, const std::string& name, const json& args);

// tool_start {name, args?}, tool_status, tool_pause {paused}, tool_stop: all answered at once.
void add_tools_commands(CommandTable& table);

} // namespace velmora

// The command dispatcher: one entry for every command call from the web view.
//
// A call names a command and carries one JSON object of named arguments. The dispatcher finds the
// command, decodes its arguments and runs it either at once on the calling (main) thread or as a task
// on the application's thread pool; it answers exactly once through the call's reply function, on the
// thread that delivered the call (task answers are posted back through Shell::post_to_main).
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "core/text.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct App;

// ok: `text` is the JSON text of the value ("null" for none). Not ok: `text` is the plain error text.
struct Answer {
    bool ok = true;
    std::string text;
};

using Reply = std::function<void(Answer)>;

struct CommandCall {
    std::string name;
    json args = json::object();
    Reply reply;
};

// at_once: on the calling (main) thread; task: on the application's pool of four workers;
// own_thread: on a new thread of its own, for work that mostly waits (a sign-in waits for the
// browser up to 300 s and must not hold a pool worker meanwhile).
enum class Runs { at_once, task, own_thread };

// The operation behind a command: decodes its arguments (with the arg_* helpers) and returns the
// JSON text of its answer, or one error text.
using Operation = std::function<Result<std::string>(App&, const json& args)>;

struct Command {
    Runs runs = Runs::at_once;
    Operation run;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

// Every command that exists so far; names compared exactly.
CommandTable build_command_table();

// Answers the call (now, or later from its task) and returns true when the name is in the table;
// returns false without answering otherwise (the shell then answers "Command {} not found").
bool invoke_handler(App& app, CommandCall call);

// The shell's text for an unknown command; a name longer than kShownCommandNameBytes is cut (cut_text).
inline constexpr std::size_t kShownCommandNameBytes = kShownNameBytes;
std::string command_not_found_text(std::string_view name);

// Argument decoders. The error is "invalid args `KEY` for command `CMD`: REASON"; a missing key gives
// the reason "command CMD missing required key KEY".
Result<std::string> arg_text(const json& args, std::string_view cmd, std::string_view key);
Result<bool> arg_flag(const json& args, std::string_view cmd, std::string_view key);
Result<std::vector<std::string>> arg_texts(const json& args, std::string_view cmd, std::string_view key);
Result<json> arg_value(const json& args, std::string_view cmd, std::string_view key);
// A path given as text: as arg_text, and a text holding a NUL character is refused (check_path_text).
Result<std::string> arg_path(const json& args, std::string_view cmd, std::string_view key);
// An optional JSON value: absent (or null) gives null.
json arg_optional(const json& args, std::string_view key);
// The error text for a record argument whose field failed to decode.
Error arg_error(std::string_view cmd, std::string_view key, std::string_view reason);

// Answer helpers.
inline Result<std::string> answer_null() {
    return std::string("null");
}
inline Result<std::string> answer_json(const json& value) {
    return dump_compact(value);
}
inline Result<std::string> answer_json(const ordered_json& value) {
    return dump_compact(value);
}

} // namespace velmora

/*
 * Runs the commands of the table and reads their arguments. invoke_handler looks a call up by name
 * and runs it by its Runs mode: at once on the calling thread, on a detached thread counted in
 * App::own_threads, or on the asio pool. The last two post their reply back to the main thread
 * through the shell. Every run goes through run_operation, so a failed result or an exception
 * always turns into a failed Answer. The arg_ helpers find a key in an object and turn a missing
 * key or a wrong type into the same worded arg_error.
 */
#include "app/dispatcher.h"

#include "app/app.h"
#include "core/real_dir.h"
#include "core/text.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <fmt/core.h>
#include <thread>

namespace velmora {

namespace {

Answer to_answer(const Result<std::string>& result) {
    if (result)
        return Answer{true, *result};
    return Answer{false, result.error().message};
}

// Runs the operation; an exception from a library is answered as its text rather than escaping.
Answer run_operation(const Command& command, App& app, const json& args) {
    try {
        return to_answer(command.run(app, args));
    } catch (const std::exception& e) {
        return Answer{false, e.what()};
    } catch (...) {
        return Answer{false, "internal error"};
    }
}

// Args that are not an object (null, an array) have no keys, so every lookup then reports the key
// as missing rather than giving a type error.
const json* find_arg(const json& args, std::string_view key) {
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

Error missing(std::string_view cmd, std::string_view key) {
    return arg_error(cmd, key, fmt::format("command {} missing required key {}", cmd, key));
}

Error wrong_type(std::string_view cmd, std::string_view key, const json& found, std::string_view expected) {
    return arg_error(cmd, key,
                     fmt::format("invalid type: found {}, expected {}", json_kind(found), expected));
}

} // namespace

std::string command_not_found_text(std::string_view name) {
    // A name of any length may come: the answer shows its start only.
    return fmt::format("Command {} not found", cut_text(name, kShownCommandNameBytes));
}

Error arg_error(std::string_view cmd, std::string_view key, std::string_view reason) {
    // For example, key "kind" of import_start with reason R gives: invalid args `kind` for command
    // `import_start`: R.
    return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason)};
}

Result<std::string> arg_text(const json& args, std::string_view cmd, std::string_view key) {
    const json* v = find_arg(args, key);
    if (v == nullptr)
        return tl::unexpected(missing(cmd, key));
    return json_as_text(*v).map_error(
        [&](const JsonMismatch& m) { return wrong_type(cmd, key, *m.found, "a string"); });
}

Result<std::string> arg_path(const json& args, std::string_view cmd, std::string_view key) {
    ASSIGN_OR_RETURN(std::string text, arg_text(args, cmd, key));
    // The text is checked as a path; a refusal keeps the checker's message under the same key.
    if (auto checked = check_path_text(text, key); !checked)
        return tl::unexpected(arg_error(cmd, key, checked.error().message));
    return text;
}

Result<bool> arg_flag(const json& args, std::string_view cmd, std::string_view key) {
    const json* v = find_arg(args, key);
    if (v == nullptr)
        return tl::unexpected(missing(cmd, key));
    return json_as_flag(*v).map_error(
        [&](const JsonMismatch& m) { return wrong_type(cmd, key, *m.found, "a boolean"); });
}

Result<std::vector<std::string>> arg_texts(const json& args, std::string_view cmd, std::string_view key) {
    const json* v = find_arg(args, key);
    if (v == nullptr)
        return tl::unexpected(missing(cmd, key));
    return json_as_texts(*v).map_error([&](const JsonMismatch& m) {
        // m.item tells an element of the wrong type from a value that is not a sequence at all:
        // ["a", 3] reports that a string was expected, while 5 reports that a sequence of strings
        // was expected.
        return wrong_type(cmd, key, *m.found, m.item ? "a string" : "a sequence of strings");
    });
}

Result<json> arg_value(const json& args, std::string_view cmd, std::string_view key) {
    const json* v = find_arg(args, key);
    if (v == nullptr)
        return tl::unexpected(missing(cmd, key));
    return *v;
}

json arg_optional(const json& args, std::string_view key) {
    const json* v = find_arg(args, key);
    // An absent key and an explicit null both give null, so the caller cannot tell the two apart.
    return v == nullptr ? json(nullptr) : *v;
}

bool invoke_handler(App& app, CommandCall call) {
    auto it = app.commands.find(call.name);
    // An unknown name is not answered here; returning false leaves the answer to the caller.
    if (it == app.commands.end())
        return false;
    const Command& command = it->second;
    // Answered on the calling thread before this returns.
    if (command.runs == Runs::at_once) {
        call.reply(run_operation(command, app, call.args));
        return true;
    }
    if (command.runs == Runs::own_thread) {
        {
            std::lock_guard lock(app.own_threads_mutex);
            // Counted before the thread exists, so a waiter on own_threads_done never sees zero
            // while this thread is about to start.
            ++app.own_threads;
        }
        std::thread([&app, &command, call = std::move(call)]() mutable {
            Answer answer = run_operation(command, app, call.args);
            app.shell.post_to_main([reply = std::move(call.reply), answer = std::move(answer)]() mutable {
                reply(std::move(answer));
            });
            // Last touch of the app from this thread.
            std::lock_guard lock(app.own_threads_mutex);
            --app.own_threads;
            app.own_threads_done.notify_all();
        }).detach();
        return true;
    }
    // As with own_thread calls, the reply is posted back to the main thread.
    asio::post(*app.pool, [&app, &command, call = std::move(call)]() mutable {
        Answer answer = run_operation(command, app, call.args);
        app.shell.post_to_main([reply = std::move(call.reply), answer = std::move(answer)]() mutable {
            reply(std::move(answer));
        });
    });
    return true;
}

} // namespace velmora

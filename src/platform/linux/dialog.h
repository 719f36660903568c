// The file and folder dialog behind the page's command "plugin:dialog|open".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/json.h"
#include "core/result.h"

namespace velmora {

inline constexpr const char* kDialogOpenCommand = "plugin:dialog|open";

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct DialogOptions {
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::vector<DialogFilter> filters;
    std::string defaultPath;
};

// Decodes {directory, multiple, title?, filters?: [{name, extensions}], defaultPath?}; the two flags
// default to false. A value of the wrong type is refused with a text naming the key.
Result<DialogOptions> decode_dialog_options(const json& args);

// The answer for the chosen paths: null when none (cancelled), the first path as a string, or the
// list of paths when `multiple` is set.
json dialog_answer(const DialogOptions& options, const std::vector<std::string>& chosen);

// The answer a test build takes from VELMORA_TEST_DIALOG instead of a dialog: nullopt when the variable
// is unset, else its paths (one per line; empty: cancelled).
std::optional<std::vector<std::string>> test_dialog_choice();

// Shows the dialog over `parent` and calls `done` on the main thread with the chosen absolute paths
// (empty when cancelled). Main thread.
void run_file_dialog(GtkWindow* parent, const DialogOptions& options,
                     std::function<void(std::vector<std::string>)> done);

} // namespace velmora

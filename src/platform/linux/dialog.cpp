/*
 * Decodes the page's file-dialog options and runs GTK's native file chooser with them.
 * decode_dialog_options checks the JSON arguments and fills DialogOptions. run_file_dialog
 * configures and shows the chooser without blocking, and its response handler gathers the chosen
 * paths and passes them to the done callback. dialog_answer turns those paths into the JSON the
 * page receives, and test_dialog_choice reads scripted choices from the environment.
 */
#include "platform/linux/dialog.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/split.h"

namespace velmora {

namespace {

// A missing or null key gives the empty text; any other non-string fails with a message naming the
// key.
Result<std::string> optional_text(const json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return std::string();
    if (!it->is_string())
        return fail(std::string("dialog: ") + key + " must be a string");
    return it->get<std::string>();
}

// A missing or null key reads as false; a non-boolean fails.
Result<bool> optional_flag(const json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        return fail(std::string("dialog: ") + key + " must be a boolean");
    return it->get<bool>();
}

// "*.[jJ][pP][gG]": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
    // Letters become a two-case bracket class, glob characters a one-character class, and other
    // bytes are copied. Example: "jpg" gives "*.[jJ][pP][gG]", and "tar.gz" gives
    // "*.[tT][aA][rR].[gG][zZ]".
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// Heap holder for the callback, passed to the signal as its raw data pointer and deleted by the
// response handler.
struct DialogRun {
    std::function<void(std::vector<std::string>)> done;
};

} // namespace

Result<DialogOptions> decode_dialog_options(const json& args) {
    // Fields are read in a fixed order, and the first bad one ends decoding with its message.
    if (!args.is_object())
        return fail("dialog: arguments must be an object");
    DialogOptions options;
    ASSIGN_OR_RETURN(options.directory, optional_flag(args, "directory"));
    ASSIGN_OR_RETURN(options.multiple, optional_flag(args, "multiple"));
    ASSIGN_OR_RETURN(options.title, optional_text(args, "title"));
    ASSIGN_OR_RETURN(options.defaultPath, optional_text(args, "defaultPath"));
    const auto filters = args.find("filters");
    if (filters != args.end() && !filters->is_null()) {
        if (!filters->is_array())
            return fail("dialog: filters must be an array");
        for (const json& item : *filters) {
            if (!item.is_object())
                return fail("dialog: each filter must be an object");
            DialogFilter filter;
            ASSIGN_OR_RETURN(filter.name, optional_text(item, "name"));
            const auto extensions = item.find("extensions");
            // extensions is required in each filter, while name may be missing; an empty array is
            // accepted.
            if (extensions == item.end() || !extensions->is_array())
                return fail("dialog: filter extensions must be an array");
            for (const json& extension : *extensions) {
                if (!extension.is_string())
                    return fail("dialog: filter extensions must be strings");
                filter.extensions.push_back(extension.get<std::string>());
            }
            options.filters.push_back(std::move(filter));
        }
    }
    return options;
}

json dialog_answer(const DialogOptions& options, const std::vector<std::string>& chosen) {
    // Nothing chosen (cancel) answers null. A single-choice dialog answers the first path as a
    // string, and a multiple-choice one answers an array, even for one path.
    if (chosen.empty())
        return nullptr;
    if (!options.multiple)
        return chosen.front();
    json list = json::array();
    for (const std::string& path : chosen)
        list.push_back(path);
    return list;
}

std::optional<std::vector<std::string>> test_dialog_choice() {
    // Unset gives nullopt, so the real dialog runs. Set but empty gives an empty list, which reads
    // as a cancel. Example: "a\n\nb" gives {"a", "b"}.
    const char* value = std::getenv("VELMORA_TEST_DIALOG");
    if (value == nullptr)
        return std::nullopt;
    std::vector<std::string> paths;
    for (std::string_view line : split(value, '\n'))
        if (!line.empty())
            paths.emplace_back(line);
    return paths;
}

void run_file_dialog(GtkWindow* parent, const DialogOptions& options,
                     std::function<void(std::vector<std::string>)> done) {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const DialogFilter& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const std::string& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter,
                                        extension == "*" ? "*" : any_case_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    if (!options.defaultPath.empty()) {
        // The error_code overloads turn unreadable paths into false instead of throwing. A folder
        // becomes the starting folder and an existing file is preselected. A missing file starts
        // in its parent folder when that exists; otherwise the chooser keeps its own start.
        std::error_code ec;
        const std::filesystem::path start(options.defaultPath);
        if (std::filesystem::is_directory(start, ec))
            gtk_file_chooser_set_current_folder(chooser, start.c_str());
        else if (std::filesystem::exists(start, ec))
            gtk_file_chooser_set_filename(chooser, start.c_str());
        else if (start.has_parent_path() && std::filesystem::is_directory(start.parent_path(), ec))
            gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
    }
    auto* run = new DialogRun{std::move(done)};
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                         auto* run = static_cast<DialogRun*>(data);
                         std::vector<std::string> chosen;
                         // Any response other than accept, including closing the chooser, yields
                         // an empty list.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // The list and each name are allocated by GTK and freed here after
                             // copying.
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                             for (GSList* it = files; it != nullptr; it = it->next) {
                                 chosen.emplace_back(static_cast<const char*>(it->data));
                                 g_free(it->data);
                             }
                             g_slist_free(files);
                         }
                         // done is moved out before the holder and the chooser's reference are
                         // released, so the callback runs only after that cleanup.
                         auto done = std::move(run->done);
                         delete run;
                         g_object_unref(native);
                         done(std::move(chosen));
                     }),
                     run);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Returns at once; the choice arrives only through the response handler.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

} // namespace velmora

// Commands carried out by the command layer itself, and the settings commands.
#include "app/app.h"
#include "app/commands.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/version.h"
#include "settings/folders.h"
#include "tools/mirror.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace velmora {

namespace {

#if defined(__linux__)
// Chosen at compile time; app_info joins the family and the architecture, giving for example
// "linux x86_64".
constexpr const char* kOsFamily = "linux";
#elif defined(_WIN32)
constexpr const char* kOsFamily = "windows";
#else
constexpr const char* kOsFamily = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// A path as display text: invalid UTF-8 sequences are replaced, never refused.
json path_text(const std::filesystem::path& p) {
    return json(p.string());
}

} // namespace

// ordered_json keeps the keys in the order they are set here, which the header documents. logDir
// is derived from the data folder.
ordered_json app_info() {
    ordered_json info = ordered_json::object();
    info["version"] = kVersion;
    info["legacyDir"] = path_text(data_dir());
    info["appDir"] = path_text(config_dir());
    info["logDir"] = path_text(data_dir() / "logs");
    info["os"] = std::string(kOsFamily) + " " + kArch;
    // VELMORA_OPEN is passed to the page only when it is valid UTF-8; otherwise "open" is null, so
    // the answer never carries bytes that are not UTF-8.
    const char* open = std::getenv("VELMORA_OPEN");
    if (open != nullptr && is_valid_utf8(open))
        info["open"] = open;
    else
        info["open"] = nullptr;
    return info;
}

bool url_accepted(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

Result<void> open_url(const Shell& shell, const std::string& url) {
    if (!url_accepted(url))
        return fail(msg("adresse refusée", "address refused"));
    return shell.open_url(url);
}

namespace {

// The system's text about a path repeats it: cut to kShownTextBytes, however long the path given.
Result<void> with_short_error(Result<void> outcome) {
    // Only failures are cut; a success passes through untouched.
    if (!outcome)
        return fail(cut_text(outcome.error().message, kShownTextBytes));
    return outcome;
}

} // namespace

// The `path` of a call naming a file. With "encoded": true the text is the path's bytes
// percent-encoded (%XX for any byte), for a file whose name is not UTF-8 and so has no JSON text.
Result<std::string> path_of_call(const json& args, std::string_view cmd) {
    ASSIGN_OR_RETURN(std::string path, arg_path(args, cmd, "path"));
    // Any value other than the JSON true, such as "true" or 1, takes the plain branch and returns
    // the text unchanged.
    if (arg_optional(args, "encoded") != json(true))
        return path;
    const std::optional<std::string> decoded = percent_decoded(path);
    if (!decoded)
        return tl::unexpected(arg_error(cmd, "path", "invalid percent-encoding"));
    const std::string& bytes = *decoded;
    // The decoded bytes are checked again as path text, because decoding can produce bytes the
    // plain argument check never saw. Both failures are reported as errors of the "path" argument.
    if (auto checked = check_path_text(bytes, "path"); !checked)
        return tl::unexpected(arg_error(cmd, "path", checked.error().message));
    return bytes;
}

Result<void> reveal_path(const Shell& shell, const std::string& path) {
    // An empty path is refused as a missing file before absolute is tried.
    if (path.empty())
        return fail(os_error_text(ENOENT));
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec)
        return fail(os_error_text(ec));
    // The path is made absolute by text only: links are not resolved, and the file need not exist
    // for the shell to be asked.
    return shell.reveal_path(absolute.string());
}

Result<void> set_language(Store& store, std::string_view lang) {
    if (lang != "fr" && lang != "en")
        return fail(msgf("Langue refusée : « {} » (fr ou en attendu)",
                         "Language refused: \"{}\" (fr or en expected)", cut_text(lang, 32)));
    bool english = lang == "en";
    // The running flag follows the request even when the stored value already matches, or when the
    // save below fails.
    UI_ENGLISH.store(english, std::memory_order_relaxed);
    std::string target = english ? "en" : "fr";
    // No write happens when the stored uiLang already equals the target.
    if (store.get().uiLang == target)
        return {};
    return store.save([&](Settings& s) { s.uiLang = target; });
}

void add_core_commands(CommandTable& table) {
    table["app_info"] = {Runs::at_once, [](App&, const json&) { return answer_json(app_info()); }};
    table["open_url"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                             ASSIGN_OR_RETURN(auto url, arg_text(args, "open_url", "url"));
                             RETURN_IF_ERROR(open_url(app.shell, url));
                             return answer_null();
                         }};
    table["open_path"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                              ASSIGN_OR_RETURN(auto path, path_of_call(args, "open_path"));
                              // The system's error text about the path is cut to kShownTextBytes
                              // before it reaches the page.
                              RETURN_IF_ERROR(with_short_error(app.shell.open_path(path)));
                              return answer_null();
                          }};
    table["reveal_path"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                ASSIGN_OR_RETURN(auto path, path_of_call(args, "reveal_path"));
                                RETURN_IF_ERROR(with_short_error(reveal_path(app.shell, path)));
                                return answer_null();
                            }};
    // A settings file that could not be read is said, never answered as the defaults: the screens
    // would ask for a backup folder the user already chose.
    table["settings_get"] = {Runs::at_once, [](App& app, const json&) -> Result<std::string> {
                                 RETURN_IF_ERROR(app.store->require_read());
                                 return app.store->get().serialize();
                             }};
    table["settings_update"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                    ASSIGN_OR_RETURN(auto patch, arg_value(args, "settings_update", "patch"));
                                    // The store's answer is returned as is. The mirror drive is
                                    // forgotten for any patch that carries mirrorDir, even the
                                    // same value, and that call's own outcome is ignored.
                                    ASSIGN_OR_RETURN(std::string answer, app.store->update(patch));
                                    // The mirror folder chosen (again): whatever drive holds it now
                                    // is the mirror.
                                    if (patch.is_object() && patch.contains("mirrorDir"))
                                        (void)forget_mirror_drive();
                                    return answer;
                                }};
    table["set_language"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                 ASSIGN_OR_RETURN(auto lang, arg_text(args, "set_language", "lang"));
                                 RETURN_IF_ERROR(set_language(*app.store, lang));
                                 return answer_null();
                             }};
}

void add_clipboard_commands(CommandTable& table) {
    table["clipboard_set_text"] = {Runs::at_once, [](App& app, const json& args) -> Result<std::string> {
                                       ASSIGN_OR_RETURN(auto text,
                                                        arg_text(args, "clipboard_set_text", "text"));
                                       // The shell's clipboard function may be unset; the call
                                       // then fails with a fixed, unlocalised "no clipboard".
                                       if (!app.shell.clipboard_set_text)
                                           return tl::unexpected(Error{"no clipboard"});
                                       RETURN_IF_ERROR(app.shell.clipboard_set_text(text));
                                       return answer_null();
                                   }};
}

} // namespace velmora

// The settings record, its file form and its compact answer form.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// One flat record; the declaration order is the key order of settings.json and of every answer.
struct Settings {
    std::string downloadDir;
    std::string sourceDir;
    std::vector<std::string> folderSources;
    bool includeEdited = true;
    std::uint64_t threads = 4;
    std::string clientSecretPath;
    std::string account;
    bool chainSessions = true;
    std::string lastSessionId;
    std::string lastPageToken;
    bool startup = false;
    bool takeoutAuto = false;
    std::uint32_t reminderDays = 30;
    std::string mirrorDir;
    bool mirrorAuto = false;
    bool integrityMonthly = false;
    std::string lastIntegrityAt;
    std::string lastBackupAt;
    bool onboardingDone = false;
    std::string uiLang;
    std::string lastMirrorAt;
    std::uint64_t lastMirrorCopied = 0;
    std::uint64_t lastMirrorFailed = 0;

    // The compact answer form: the file form without line breaks, indentation or the space after colons.
    std::string serialize() const;
    Settings clone() const { return *this; }
    bool operator==(const Settings&) const = default;
};

// The file form: 2-space pretty print, keys in declaration order, no line feed after the final "}".
std::string settings_to_json(const Settings& settings);

// The record as a JSON object (all 23 keys, declaration order).
ordered_json settings_to_object(const Settings& settings);

// What the decoder does with a path field (downloadDir, sourceDir, folderSources, clientSecretPath,
// mirrorDir) holding a NUL character: refuse the record (a change asked for), or keep it for the
// caller to clear (a stored file, see clear_paths_with_nul).
enum class NulPaths { refuse, keep };

// Decodes a JSON text strictly (syntax, trailing characters, duplicate keys, BOM are errors) or an
// already parsed value. Unknown keys are skipped, missing keys take their defaults, a value of the
// wrong type is refused with a text naming what was found and what was expected, and a path field
// holding a NUL character is refused (check_path_text's error) unless `nul` says keep.
Result<Settings> decode_settings(std::string_view text, NulPaths nul = NulPaths::refuse);
Result<Settings> decode_settings(const json& value, NulPaths nul = NulPaths::refuse);

// The bounds of what a field may hold. A path (downloadDir, sourceDir, each folder of folderSources,
// clientSecretPath, mirrorDir) has at most kMaxSettingPathBytes bytes (the system's path limit less
// its final NUL), every other text at most kMaxSettingTextBytes, folderSources at most
// kMaxFolderSources folders of at most kMaxFolderSourcesBytes bytes together (their paths' lengths
// added up: far above any list a user makes, and a settings file that stays small), and uiLang is
// "fr", "en" or empty (never chosen).
extern const std::size_t kMaxSettingPathBytes;
inline constexpr std::size_t kMaxSettingTextBytes = 8192;
inline constexpr std::size_t kMaxFolderSources = 1000;
inline constexpr std::size_t kMaxFolderSourcesBytes = std::size_t{256} << 10;

// Checks the bounds above for every field of `next` that differs from `before` (a field a change
// leaves as it was is never refused). The error names the field, in the interface language.
Result<void> check_setting_bounds(const Settings& next, const Settings& before);

// Empties every field beyond the bounds above (a folder beyond them leaves folderSources, and so do
// the folders past the first kMaxFolderSources, or past the first that fit in kMaxFolderSourcesBytes
// together) and answers the names of the fields changed, in declaration order: what a stored file
// may not bring back.
std::vector<std::string> clear_unbounded_fields(Settings& settings);

// Empties every path field holding a NUL character (a folder source holding one leaves the list) and
// answers the names of the fields changed, in declaration order.
std::vector<std::string> clear_paths_with_nul(Settings& settings);

// The most settings.json holds: every field at its bound above (folderSources at its total, the
// other paths and texts at their longest), each byte written as a six-character escape at worst,
// with room for the keys and the layout: about 2.3 MiB. Store::save never writes more; a larger file
// reads as damaged, without being read, and is set aside at the first save. The previous version's
// config.properties held the same settings and is read within the same bound.
std::uint64_t settings_file_max_bytes();

} // namespace velmora

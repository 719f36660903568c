// Completion from the previous version's config.properties (read only).
#pragma once

#include "settings/settings.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Reads config.properties in the data folder into a complete record; a missing, unreadable,
// malformed or too large (settings_file_max_bytes) file gives the default record. Never writes.
Settings load_legacy_settings();

// The record a properties text gives (the bytes are decoded as windows-1252).
Settings legacy_settings_from_text(std::string_view bytes);

// An RFC 3339 text, or a "YYYY-MM-DDTHH:MM:SS[.f]" text taken as UTC, as "YYYY-MM-DDTHH:MM:SSZ";
// anything else gives the empty text.
std::string normalize_legacy_time(std::string_view text);

} // namespace velmora

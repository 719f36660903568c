// The Google OAuth client file: reading and checking the user's "Desktop app" client, and its copy
// client_secret.json in the data folder. Nothing of the file is kept between calls. Any thread.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

struct OAuthClient {
    std::string client_id;
    // Absent when the file has none or an empty one.
    std::optional<std::string> client_secret;
    std::string auth_uri;
    std::string token_uri;
};

// Client files larger than this are refused before they are read.
inline constexpr std::uintmax_t kClientFileMaxBytes = 1024 * 1024;

// client_secret.json in the data folder.
std::filesystem::path client_secret_path();

// Reads and checks the file: "PATH: OS text" when it cannot be read, "Invalid JSON: …", the missing
// "installed" text, "client_id missing", or the refusal of an auth_uri or token_uri that is not an
// https address (plain http to 127.0.0.1 only where the endpoints in force allow it).
Result<OAuthClient> parse_oauth_client_file(const std::string& path);

// As parse_oauth_client_file, with "First choose the Google credentials file (JSON)." for an empty
// or blank path (the value of clientSecretPath).
Result<OAuthClient> load_oauth_client(const std::string& path);

// Checks the file and copies it byte for byte to client_secret.json (mode 0600, written whole through
// a temporary file) unless it already is that file. Returns the copy's path as text.
Result<std::string> adopt_client_file(const std::string& path);

// The same path, compared component by component (no case folding, no resolution of ".." or links).
bool same_path(const std::string& a, const std::filesystem::path& b);

} // namespace velmora

/*
 * Reads a user-chosen OAuth client file through a size-bounded regular-file read and parses it
 * strictly. It builds an OAuthClient from the installed object, taking the endpoints in force for
 * a missing auth or token address. Either address is refused unless check_secure_url accepts it.
 * Error texts name the path but never the file's contents. adopt_client_file runs the same read
 * and check, then writes the exact bytes to client_secret.json in the data folder.
 */
#include "sync/client_file.h"

#include "core/endpoints.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/lang.h"
#include "core/text.h"
#include "media/http.h"
#include "settings/folders.h"

#include <cctype>
#include <utility>

namespace velmora {

namespace {

std::string installed_missing_text() {
    return msg("Ce fichier n'est pas un ID client « Application de bureau » (champ installed manquant)",
               "This file is not a \"Desktop app\" OAuth client ID (\"installed\" field missing)");
}

// A string member taken as it is, or the default when missing or of another type.
std::string text_or(const json& object, const char* key, const std::string& fallback) {
    // A present member of another type, such as a number for token_uri, yields the fallback rather
    // than an error.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return fallback;
    return it->get<std::string>();
}

Result<void> check_endpoint(const char* key, const std::string& address) {
    if (check_secure_url(address, endpoints().allow_loopback_http))
        return {};
    return fail(msgf("Adresse {} refusée (https obligatoire) : « {} »",
                     "{} address refused (https required): \"{}\"", key, address));
}

// Only a regular file within the size limit is read, from a descriptor opened once without waiting:
// a FIFO, a device or a folder is refused before any byte is read.
// The refusals name the path, cut to kShownTextBytes.
Result<std::string> read_client_bytes(const std::string& path) {
    auto bytes = read_regular_file(path, kClientFileMaxBytes);
    if (bytes)
        return std::move(*bytes);
    const std::string shown = cut_text(path, kShownTextBytes);
    // os_error leaves the switch and gets the system's message after the path; the other refusals
    // have their own texts.
    switch (bytes.error().kind) {
    case FileRefusal::Kind::not_regular:
        return fail(msgf("{} : ce n'est pas un fichier ordinaire", "{}: not a regular file", shown));
    case FileRefusal::Kind::too_large:
        return fail(msgf("{} : fichier trop volumineux pour un identifiant client (plus de 1 Mio)",
                         "{}: file too large for a client ID (over 1 MiB)", shown));
    case FileRefusal::Kind::os_error:
        break;
    }
    return fail(shown + ": " + bytes.error().message);
}

// The JSON reader's text without anything of the file: the bytes it last read and a repeated key's
// name are left out (the file may be any file of the user's, a secret one included).
std::string reader_text_without_content(const std::string& text) {
    // A duplicate-key text loses the key's name, an overflow text keeps only what precedes "number
    // overflow", and any other text is cut just before "; last read:" or kept whole when that is
    // absent.
    if (text.starts_with("duplicate key"))
        return "duplicate key";
    if (const auto number = text.find("number overflow"); number != std::string::npos)
        return text.substr(0, number) + "number overflow";
    return text.substr(0, text.find("; last read:"));
}

Result<OAuthClient> parse_client_bytes(std::string_view bytes) {
    auto document = parse_strict(bytes);
    if (!document)
        return fail(msgf("JSON invalide : {}", "Invalid JSON: {}",
                         reader_text_without_content(document.error().message)));
    // Any top level that is not an object, an array included, gets the installed-missing text.
    if (!document->is_object() || !document->contains("installed"))
        return fail(installed_missing_text());
    const json& installed = (*document)["installed"];
    // An installed member that is not an object is reported as a missing client_id.
    if (!installed.is_object())
        return fail(msg("client_id manquant", "client_id missing"));
    auto id = installed.find("client_id");
    if (id == installed.end() || !id->is_string() || id->get<std::string>().empty())
        return fail(msg("client_id manquant", "client_id missing"));

    const Endpoints ends = endpoints();
    OAuthClient client;
    client.client_id = id->get<std::string>();
    // An empty client_secret counts as none, so the token request then sends no client_secret
    // field.
    if (auto secret = installed.find("client_secret");
        secret != installed.end() && secret->is_string() && !secret->get<std::string>().empty())
        client.client_secret = secret->get<std::string>();
    client.auth_uri = text_or(installed, "auth_uri", ends.google_auth);
    client.token_uri = text_or(installed, "token_uri", ends.google_token);
    // Both addresses go through the same check, the defaults included.
    RETURN_IF_ERROR(check_endpoint("auth_uri", client.auth_uri));
    RETURN_IF_ERROR(check_endpoint("token_uri", client.token_uri));
    return client;
}

} // namespace

std::filesystem::path client_secret_path() {
    return data_dir() / "client_secret.json";
}

Result<OAuthClient> parse_oauth_client_file(const std::string& path) {
    ASSIGN_OR_RETURN(const std::string bytes, read_client_bytes(path));
    return parse_client_bytes(bytes);
}

Result<OAuthClient> load_oauth_client(const std::string& path) {
    // Checked before any read, so a blank setting gets guidance instead of an OS error.
    if (is_ascii_blank(path))
        return fail(msg("Choisissez d'abord le fichier d'identifiant Google (JSON).",
                        "First choose the Google credentials file (JSON)."));
    return parse_oauth_client_file(path);
}

bool same_path(const std::string& a, const std::filesystem::path& b) {
    // path equality compares element by element, so "a//b" equals "a/b", while a difference in
    // case, "..", or a link is a different path.
    return std::filesystem::path(a) == b;
}

Result<std::string> adopt_client_file(const std::string& path) {
    ASSIGN_OR_RETURN(const std::string bytes, read_client_bytes(path));
    // The file must parse as a client before anything is written, and the bytes read are copied as
    // they are, not re-rendered.
    RETURN_IF_ERROR(parse_client_bytes(bytes));
    const std::filesystem::path destination = client_secret_path();
    // The file already is the copy, so nothing is written.
    if (same_path(path, destination))
        return destination.string();
    RETURN_IF_ERROR(ensure_data_dir());
    // A write failure is prefixed with the destination path.
    if (auto written = write_file_atomic(destination, bytes, 0600); !written)
        return fail(destination.string() + ": " + written.error().message);
    return destination.string();
}

} // namespace velmora

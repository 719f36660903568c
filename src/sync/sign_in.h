// The Google sign-in: the OAuth 2 authorization-code flow with PKCE (S256) in the user's browser, the
// answer received on a listener of its own on 127.0.0.1, the code exchange, the account's e-mail,
// and the merge into accounts.json.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "settings/store.h"
#include "sync/state.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct SignInOptions {
    // Opens the authorization address in the browser; the error is the opener's text. Called on the
    // sign-in's thread (the caller hands it to the main thread when the opener needs that).
    std::function<Result<void>(const std::string& url)> open_url;
    // The monotonic clock of the wait (tests replace it).
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::chrono::milliseconds limit{std::chrono::seconds(300)};
    // Pause between two looks at the listener while no browser calls.
    std::chrono::milliseconds poll{150};
    // Time an accepted connection has to send its request line, and the line's size cap.
    std::chrono::milliseconds read_limit{std::chrono::seconds(5)};
    std::size_t line_max_bytes = 8192;
};

// The six scopes asked for, separated by single spaces.
std::string sign_in_scope();

// sync_connect's work: answers the signed-in e-mail, or one error text. Blocks its thread until the
// browser calls back, sync.cancelConnect is set, or `limit` passes; run it on a thread of its own.
// A callback whose state is missing or wrong gets an error page and the wait goes on; other paths
// get 404. The browser is shown the success page only once the account and the settings are saved,
// else a page with the error text. Nothing is written when the sign-in fails before the merge.
Result<std::string> run_loopback_sign_in(Sync& sync, Store& store, const SignInOptions& options);

// The decoded value of the first parameter of that name ("+" as space, %XX as its byte, invalid
// UTF-8 replaced), or nullopt.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The payload of an ID token (not verified) as JSON, or null when it is not base64url JSON.
json decode_id_token_claims(std::string_view token);

// Base64url without padding (RFC 4648 §5); decoding refuses padding, other characters and trailing bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

} // namespace velmora

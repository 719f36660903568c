// The signed-in Google accounts (accounts.json in the data folder), the token endpoint, the access
// token of the account in use, and the account commands sync_info and sync_disconnect.
//
// Every read-change-write of accounts.json holds Sync::accountsLock from the read to the write; the
// settings store's lock is never held at the same time. Any thread; the network calls block.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "media/http.h"
#include "settings/store.h"
#include "sync/state.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

struct Account {
    std::string email;
    std::optional<std::string> sub;
    std::optional<std::string> accessToken;
    std::optional<std::string> refreshToken;
    std::optional<std::string> scope;
    std::optional<std::string> idToken;
    // RFC 3339 in UTC written with +00:00.
    std::optional<std::string> accessTokenExpiresAt;
};

struct TokenResponse {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> id_token;
    std::optional<std::string> scope;
};

// The clock of the token expiries (tests replace it).
using WallClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point wall_now();

std::filesystem::path accounts_path();

// The file's text: a pretty-printed array (two spaces, ": "), every object with its seven keys in
// order, absent values as null, no final newline; "[]" when empty.
std::string render_accounts(const std::vector<Account>& accounts);

// Strict: not JSON, not an array, a key twice, a wrong type or a null email refuse the whole text.
Result<std::vector<Account>> decode_accounts(std::string_view text);

// The most accounts.json holds: an account takes a few KiB (its e-mail, Google's tokens, the scope
// and the expiry), so 1 MiB holds a couple of hundred. A larger file reads as damaged.
inline constexpr std::uint64_t kAccountsMaxBytes = std::uint64_t{1} << 20;

// The accounts of accounts.json; a missing, undecodable or too large file gives none, and so does
// one that is not a file (a folder, a FIFO, a link in a loop). A failure that says nothing of the file
// (too many open files, an I/O error) is an error: "Could not read the accounts: " and the system's
// text; whoever would rewrite the accounts stops there. Any thread.
Result<std::vector<Account>> read_accounts();

// read_accounts, with none on its error (tests).
std::vector<Account> load_accounts();

// Writes accounts.json whole (temporary file and rename, mode 0600) in the data folder (created
// 0700). A file there that cannot be decoded, or is larger than kAccountsMaxBytes, is first moved
// aside as accounts.json.bad-STAMP; one that a passing failure keeps from being read is left as it is
// and nothing is written (read_accounts' error). Accounts whose text would pass that bound are refused
// (check_write_size) and touch nothing.
Result<void> save_accounts(const std::vector<Account>& accounts);

// The first account whose e-mail equals the address ignoring ASCII case.
std::optional<std::size_t> find_account(const std::vector<Account>& accounts, std::string_view email);

// now + expires_in seconds as RFC 3339 with +00:00 and 0, 3, 6 or 9 fraction digits; nullopt when
// the instant would not fit a four-digit year (treated as no expiry).
std::optional<std::string> expiry_text(std::chrono::system_clock::time_point now, std::int64_t expires_in);

// The JSON answer of the token endpoint; the error is the JSON reader's text.
Result<TokenResponse> decode_token_response(std::string_view body);

// Clients of the Google calls: 20 s to connect, `total` for the whole request, no user agent, the
// loopback allowance of the endpoints in force; answers read in memory are capped (1 MiB for the
// token, revoke and user-information calls, 16 MiB for the API).
HttpClient token_client();
HttpClient api_client();
// 1800 s, redirects not followed (the downloads follow them themselves).
HttpClient download_client();

// POSTs the fields form-encoded to the token endpoint. Errors: the client's text, the session-expired
// text when a refusal mentions invalid_grant, "HTTP {status}: {body}" for another refusal, or the JSON
// reader's text.
Result<TokenResponse> request_token(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& fields);

struct AccessGrant {
    std::string token;
    HttpClient api;
    HttpClient download;
};

// The access token of the account in use, refreshed under accountsLock when it expires within 60 s,
// with the API and download clients. Reads the settings, the client file and accounts.json anew.
Result<AccessGrant> get_access_token(Sync& sync, Store& store, const WallClock& now = wall_now);

// sync_info: {clientSecretPath, clientError, accounts, account, chainSessions, scopeMissing}; adopts
// a client file that the settings name but that has not been copied yet. Accounts that a passing
// failure kept from being read are read_accounts' error, never an empty list; settings that could
// not be read at start-up are the store's unread_error.
Result<ordered_json> sync_info(Store& store);

// sync_disconnect: removes the account (revoking its refresh or access token at Google, outcome
// ignored), then clears the settings' account and session when they named it.
Result<void> sync_disconnect(Sync& sync, Store& store, const std::string& email);

} // namespace velmora

/*
 * Keeps the signed-in accounts as a JSON array file, decoded strictly and rewritten whole, and
 * turns a stored refresh token into a fresh access token through the token endpoint.
 * get_access_token and sync_disconnect each read the accounts, change them and save them while
 * holding Sync::accountsLock, and touch the settings store only after releasing it. Expiries are
 * stored as RFC 3339 text built by expiry_text from the answer's expires_in. They are checked
 * against the caller's clock with a 60-second margin. sync_info may first copy a named client file
 * into the data folder, then reports the client, the stored e-mails and the account in use.
 */
#include "sync/accounts.h"
#include "core/text.h"

#include "core/endpoints.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/time.h"
#include "settings/folders.h"
#include "sync/client_file.h"

#include <cctype>
#include <cerrno>
#include <fmt/core.h>
#include <limits>
#include <system_error>
#include <utility>

namespace velmora {

namespace {

// Caps on answer bodies read into memory: 1 MiB for the token client, which also carries the
// revoke call, and 16 MiB for API answers.
constexpr std::size_t kTokenAnswerMaxBytes = 1024 * 1024;
constexpr std::size_t kApiAnswerMaxBytes = 16 * 1024 * 1024;
// 9999-12-31T23:59:59Z: the last instant an RFC 3339 text can hold.
constexpr std::int64_t kLastRfc3339Second = 253402300799;

// Maps a JSON key to the optional Account member it fills; every other key, email included, gives
// nullptr, so decode_accounts passes over unknown keys instead of refusing them.
std::optional<std::string>* optional_field(Account& account, std::string_view key) {
    if (key == "sub")
        return &account.sub;
    if (key == "accessToken")
        return &account.accessToken;
    if (key == "refreshToken")
        return &account.refreshToken;
    if (key == "scope")
        return &account.scope;
    if (key == "idToken")
        return &account.idToken;
    if (key == "accessTokenExpiresAt")
        return &account.accessTokenExpiresAt;
    return nullptr;
}

// A number where a string belongs gives "invalid type: found <kind>, expected a string", with the
// kind worded by json_kind.
Error type_error(const json& found, std::string_view expected) {
    return Error{fmt::format("invalid type: found {}, expected {}", json_kind(found), expected)};
}

// The error_code overload makes a path that cannot be inspected count as not a file instead of
// throwing.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// All three Google clients share the 20-second connect limit and read the loopback-http allowance
// from the endpoints in force when the client is built; only the total time, redirect following
// and body cap differ.
HttpClient google_client(std::chrono::seconds total, bool follow, std::size_t max_body) {
    HttpClient client;
    client.connect_timeout = std::chrono::seconds(20);
    client.timeout = total;
    client.follow_redirects = follow;
    client.max_body = max_body;
    client.allow_loopback_http = endpoints().allow_loopback_http;
    return client;
}

// Strictly later than now + 60 s.
bool expires_later_than_a_minute(const Instant& expiry, std::chrono::system_clock::time_point now) {
    // Splits now into floored whole seconds and a non-negative nanosecond rest, then compares
    // seconds first and nanoseconds only on a tie: with now at 100.5 s the limit is 160.5 s, so an
    // expiry of 160.5 s fails and 160.6 s passes.
    const auto since_epoch = now.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
    const std::int64_t limit_seconds = seconds.count() + 60;
    if (expiry.seconds != limit_seconds)
        return expiry.seconds > limit_seconds;
    return expiry.nanos > nanos;
}

} // namespace

// The default WallClock; get_access_token calls whichever clock it is handed, so tests can fix the
// time.
std::chrono::system_clock::time_point wall_now() {
    return std::chrono::system_clock::now();
}

std::filesystem::path accounts_path() {
    return data_dir() / "accounts.json";
}

std::string render_accounts(const std::vector<Account>& accounts) {
    ordered_json list = ordered_json::array();
    for (const Account& account : accounts) {
        // ordered_json keeps insertion order, so each object's keys come out as email followed by
        // the put calls in this order.
        ordered_json object = ordered_json::object();
        auto put = [&](const char* key, const std::optional<std::string>& value) {
            object[key] = value ? ordered_json(*value) : ordered_json(nullptr);
        };
        object["email"] = account.email;
        put("sub", account.sub);
        put("accessToken", account.accessToken);
        put("refreshToken", account.refreshToken);
        put("scope", account.scope);
        put("idToken", account.idToken);
        put("accessTokenExpiresAt", account.accessTokenExpiresAt);
        list.push_back(std::move(object));
    }
    // The replace handler writes invalid UTF-8 bytes in any value as U+FFFD instead of throwing,
    // so an odd byte in a stored token cannot make rendering fail.
    return list.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<std::vector<Account>> decode_accounts(std::string_view text) {
    ASSIGN_OR_RETURN(const json document, parse_strict(text));
    if (!document.is_array())
        return tl::unexpected(type_error(document, "a sequence"));
    std::vector<Account> accounts;
    for (const json& element : document) {
        if (!element.is_object())
            return tl::unexpected(type_error(element, "struct Account"));
        Account account;
        // An object without an email member keeps an empty email; an email that is null or not a
        // string refuses the whole text.
        for (const auto& [key, value] : element.items()) {
            if (key == "email") {
                if (!value.is_string())
                    return tl::unexpected(type_error(value, "a string"));
                account.email = value.get<std::string>();
            } else if (auto* field = optional_field(account, key)) {
                // A null optional member stays nullopt, matching how render_accounts writes absent
                // values.
                if (value.is_null())
                    continue;
                if (!value.is_string())
                    return tl::unexpected(type_error(value, "a string"));
                *field = value.get<std::string>();
            }
        }
        accounts.push_back(std::move(account));
    }
    return accounts;
}

Result<std::vector<Account>> read_accounts() {
    const OwnFileText file = read_own_file(accounts_path(), kAccountsMaxBytes);
    // Only a failure of the read itself is an error; every other outcome below yields a list,
    // possibly empty.
    if (file.error)
        return fail(
            msgf("Impossible de lire les comptes : {}", "Could not read the accounts: {}", *file.error));
    if (!file.text)
        return std::vector<Account>{};
    // Text that fails decode_accounts also reads as no accounts rather than an error;
    // save_accounts moves such a file aside before writing over it.
    auto accounts = decode_accounts(*file.text);
    if (!accounts)
        return std::vector<Account>{};
    return std::move(*accounts);
}

// Drops read_accounts' error too, so a caller cannot tell an unreadable file from an empty one.
std::vector<Account> load_accounts() {
    auto accounts = read_accounts();
    if (!accounts)
        return {};
    return std::move(*accounts);
}

Result<void> save_accounts(const std::vector<Account>& accounts) {
    const std::filesystem::path path = accounts_path();
    const std::string rendered = render_accounts(accounts);
    // The size check and the folder creation come before any read or move, so an oversized list
    // returns with nothing on disk changed.
    RETURN_IF_ERROR(check_write_size(path, rendered.size(), kAccountsMaxBytes));
    RETURN_IF_ERROR(ensure_data_dir());
    // Never overwrite accounts that could not be read: a file that is not ours to read is set aside,
    // and one that a passing failure kept from being read stays as it is and is not replaced.
    const OwnFileText file = read_own_file(path, kAccountsMaxBytes);
    if (file.error)
        return fail(
            msgf("Impossible de lire les comptes : {}", "Could not read the accounts: {}", *file.error));
    // A file flagged damaged, or whose text no longer decodes, is moved aside first so its
    // contents survive; a file that decodes is simply replaced.
    if (file.damaged || (file.text && !decode_accounts(*file.text)))
        RETURN_IF_ERROR(move_aside_bad(path));
    // The whole text goes through write_file_atomic with mode 0600, replacing the old file in one
    // rename.
    return write_file_atomic(path, rendered, 0600);
}

// Linear scan returning the first match, so with two e-mails differing only in ASCII case the
// earlier entry wins.
std::optional<std::size_t> find_account(const std::vector<Account>& accounts, std::string_view email) {
    for (std::size_t i = 0; i < accounts.size(); ++i)
        if (ascii_iequal(accounts[i].email, email))
            return i;
    return std::nullopt;
}

std::optional<std::string> expiry_text(std::chrono::system_clock::time_point now, std::int64_t expires_in) {
    const auto since_epoch = now.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
    std::int64_t at = 0;
    // For now at 1 700 000 000 s and expires_in 3599, at is 1 700 003 599, far under the limit; an
    // expires_in near the int64 maximum overflows the sum and gives nullopt.
    if (__builtin_add_overflow(static_cast<std::int64_t>(seconds.count()), expires_in, &at) ||
        at > kLastRfc3339Second)
        return std::nullopt;
    // An expiry before 1970 is simply past: the token is refreshed at its next use.
    if (at < 0)
        at = 0;
    // format_utc_z gives whole seconds ending in Z; the Z is dropped so the fraction and +00:00
    // can follow.
    std::string text = format_utc_z(at);
    text.pop_back(); // the Z
    // The fraction of now carries into the expiry with 3, 6 or 9 digits: 500 000 000 ns gives
    // .500, 123 456 000 ns gives .123456, 123 456 789 ns keeps all nine, and zero adds nothing.
    if (nanos != 0) {
        std::string fraction = fmt::format("{:09d}", nanos);
        if (nanos % 1000000 == 0)
            fraction.resize(3);
        else if (nanos % 1000 == 0)
            fraction.resize(6);
        text += "." + fraction;
    }
    return text + "+00:00";
}

Result<TokenResponse> decode_token_response(std::string_view body) {
    ASSIGN_OR_RETURN(const json document, parse_strict(body));
    if (!document.is_object())
        return tl::unexpected(type_error(document, "struct TokenResponse"));
    TokenResponse answer;
    // Absent and null members both leave the field nullopt; any other non-string refuses the whole
    // answer with the type text.
    auto text = [&](const char* key, std::optional<std::string>& field) -> Result<void> {
        auto it = document.find(key);
        if (it == document.end() || it->is_null())
            return {};
        if (!it->is_string())
            return tl::unexpected(type_error(*it, "a string"));
        field = it->get<std::string>();
        return {};
    };
    RETURN_IF_ERROR(text("access_token", answer.access_token));
    RETURN_IF_ERROR(text("refresh_token", answer.refresh_token));
    RETURN_IF_ERROR(text("id_token", answer.id_token));
    RETURN_IF_ERROR(text("scope", answer.scope));
    if (auto it = document.find("expires_in"); it != document.end() && !it->is_null()) {
        // An unsigned value past the int64 maximum is refused with its value, e.g.
        // 9223372036854775808 gives "invalid value: integer `9223372036854775808`, expected i64";
        // a float or a string fails the integer test with the type text.
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected i64", it->get<std::uint64_t>()));
        if (!it->is_number_integer())
            return tl::unexpected(type_error(*it, "i64"));
        answer.expires_in = it->get<std::int64_t>();
    }
    return answer;
}

HttpClient token_client() {
    return google_client(std::chrono::seconds(30), true, kTokenAnswerMaxBytes);
}

HttpClient api_client() {
    return google_client(std::chrono::seconds(30), true, kApiAnswerMaxBytes);
}

HttpClient download_client() {
    return google_client(std::chrono::seconds(1800), false, 0);
}

Result<TokenResponse> request_token(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& fields) {
    ASSIGN_OR_RETURN(const HttpResponse answer, http_post_form(token_client(), url, fields));
    if (answer.status < 200 || answer.status > 299) {
        // Any non-2xx body mentioning invalid_grant, such as a 400 for a revoked refresh token,
        // becomes the reconnect message; other refusals carry the status text and the raw body.
        if (answer.body.find("invalid_grant") != std::string::npos)
            return fail(
                msg("Session Google expirée ou révoquée (en mode Test, Google limite à 7 jours). "
                    "Déconnectez puis reconnectez le compte.",
                    "Google session expired or revoked (in Testing mode, Google limits it to 7 days). "
                    "Disconnect, then reconnect the account."));
        return fail(fmt::format("HTTP {}: {}", status_text(answer.status), answer.body));
    }
    // A 2xx body may lack every member, so callers check access_token themselves.
    return decode_token_response(answer.body);
}

Result<AccessGrant> get_access_token(Sync& sync, Store& store, const WallClock& now) {
    // A copy of the settings: a save made while the token is refreshed is not seen by this call.
    const Settings settings = store.get();
    // The client file is loaded before the account is checked, so a missing or bad client file is
    // reported even when no account is chosen.
    ASSIGN_OR_RETURN(const OAuthClient client, load_oauth_client(settings.clientSecretPath));
    if (settings.account.empty())
        return fail(msg("Connectez d'abord un compte Google.", "First connect a Google account."));

    AccessGrant grant;
    {
        // Held from the read to the save, so two concurrent refreshes cannot both start from the
        // old token and overwrite each other's result.
        std::lock_guard lock(sync.accountsLock);
        ASSIGN_OR_RETURN(std::vector<Account> accounts, read_accounts());
        const auto found = find_account(accounts, settings.account);
        if (!found)
            return fail(msgf("Compte {} introuvable : connectez-le.", "Account {} not found: connect it.",
                             settings.account));
        Account& account = accounts[*found];
        bool usable = false;
        if (account.accessToken) {
            const auto expiry =
                account.accessTokenExpiresAt ? parse_rfc3339(*account.accessTokenExpiresAt) : std::nullopt;
            // A token without a stored expiry, or whose expiry text does not parse, is used as it
            // is; otherwise it must outlast now by more than 60 s.
            usable = !expiry || expires_later_than_a_minute(*expiry, now());
        }
        if (!usable) {
            if (!account.refreshToken)
                return fail(msg("Refresh token manquant. Reconnectez le compte.",
                                "Refresh token missing. Reconnect the account."));
            std::vector<std::pair<std::string, std::string>> fields = {
                {"client_id", client.client_id},
                {"refresh_token", *account.refreshToken},
                {"grant_type", "refresh_token"},
            };
            // client_secret is sent only when the client file holds a non-empty one.
            if (client.client_secret)
                fields.emplace_back("client_secret", *client.client_secret);
            ASSIGN_OR_RETURN(const TokenResponse answer, request_token(client.token_uri, fields));
            if (!answer.access_token)
                return fail(msg("Jeton d'accès manquant", "Access token missing"));
            // The access token always changes; id token, scope and expiry change only when the
            // answer carries them, and the stored refresh token and sub are kept as they were.
            account.accessToken = answer.access_token;
            if (answer.id_token)
                account.idToken = answer.id_token;
            if (answer.scope)
                account.scope = answer.scope;
            if (answer.expires_in)
                account.accessTokenExpiresAt = expiry_text(now(), *answer.expires_in);
            // A failed save returns its error, and no grant is handed out.
            RETURN_IF_ERROR(save_accounts(accounts));
        }
        // The token is copied while the lock is held; the HTTP clients are built after release
        // because they need no account state.
        grant.token = *account.accessToken;
    }
    grant.api = api_client();
    grant.download = download_client();
    return grant;
}

Result<ordered_json> sync_info(Store& store) {
    // Settings that could not be read name neither the client file nor the account in use.
    RETURN_IF_ERROR(store.require_read());
    {
        const Settings settings = store.get();
        const std::string& p = settings.clientSecretPath;
        const std::filesystem::path d = client_secret_path();
        std::optional<std::string> adopted;
        // Adoption runs only when the settings name a non-blank path other than the data folder's
        // copy: an existing named file is copied in, and when it is gone but the copy exists the
        // settings are pointed at the copy.
        if (!is_ascii_blank(p) && !same_path(p, d)) {
            if (is_file(p)) {
                // When adopt_client_file fails, the setting keeps the user's path and
                // load_oauth_client below puts the failure into clientError.
                if (adopt_client_file(p))
                    adopted = d.string();
            } else if (is_file(d)) {
                adopted = d.string();
            }
        }
        if (adopted)
            (void)store.save([&](Settings& s) { s.clientSecretPath = *adopted; });
    }

    // Read again after the possible save, so clientSecretPath shows the adopted copy.
    const Settings settings = store.get();
    ordered_json out = ordered_json::object();
    out["clientSecretPath"] = settings.clientSecretPath;
    // An empty path gives a null clientError rather than the choose-a-file message.
    if (settings.clientSecretPath.empty()) {
        out["clientError"] = nullptr;
    } else if (auto client = load_oauth_client(settings.clientSecretPath); !client) {
        out["clientError"] = client.error().message;
    } else {
        out["clientError"] = nullptr;
    }
    // Accounts that could not be read are said, never shown as none connected.
    ASSIGN_OR_RETURN(const std::vector<Account> accounts, read_accounts());
    ordered_json emails = ordered_json::array();
    for (const Account& account : accounts)
        emails.push_back(account.email);
    out["accounts"] = std::move(emails);
    std::string account;
    // When the chosen account is not stored, the first stored account is reported instead; with no
    // accounts the reported account is empty.
    if (find_account(accounts, settings.account))
        account = settings.account;
    else if (!accounts.empty())
        account = accounts.front().email;
    out["account"] = account;
    out["chainSessions"] = settings.chainSessions;
    bool scope_missing = false;
    // true only when the reported account has a scope that lacks the substring photospicker; an
    // absent scope gives false.
    if (auto found = find_account(accounts, account); found && accounts[*found].scope)
        scope_missing = accounts[*found].scope->find("photospicker") == std::string::npos;
    out["scopeMissing"] = scope_missing;
    return out;
}

Result<void> sync_disconnect(Sync& sync, Store& store, const std::string& email) {
    {
        std::lock_guard lock(sync.accountsLock);
        ASSIGN_OR_RETURN(std::vector<Account> accounts, read_accounts());
        // An unknown e-mail leaves accounts.json untouched, but matching settings are still
        // cleared below.
        if (const auto found = find_account(accounts, email)) {
            // Copied before erase, since the erase would invalidate the element the token is read
            // from.
            const Account removed = accounts[*found];
            accounts.erase(accounts.begin() + static_cast<std::ptrdiff_t>(*found));
            // The refresh token is preferred for revocation; the access token is sent only when no
            // refresh token is stored.
            const std::optional<std::string>& token =
                removed.refreshToken ? removed.refreshToken : removed.accessToken;
            if (token)
                (void)http_post_form(token_client(), endpoints().google_revoke, {{"token", *token}});
            RETURN_IF_ERROR(save_accounts(accounts));
        }
    }
    // Saved after accountsLock is released, so the two locks are never held together; the match
    // ignores ASCII case, as find_account does.
    return store.save([&](Settings& s) {
        if (ascii_iequal(s.account, email)) {
            s.account.clear();
            // The last session id and page token are cleared along with the account they were
            // recorded for.
            s.lastSessionId.clear();
            s.lastPageToken.clear();
        }
    });
}

} // namespace velmora

#include "sync/sign_in.h"

#include "core/endpoints.h"
#include "core/fs.h"
#include "core/lang.h"
#include "core/loopback.h"
#include "core/text.h"
#include "core/utf8.h"
#include "media/http.h"
#include "sync/accounts.h"
#include "sync/client_file.h"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <thread>

namespace velmora {

namespace {

// The URL-safe base64 alphabet without padding; the position of a character is its 6-bit value,
// which both base64url functions rely on.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The most time one reply write may take; the outcome of the write is ignored either way.
constexpr std::chrono::milliseconds kReplyLimit{5000};

// Fills count bytes from OpenSSL's RAND_bytes and fails with the localized message when it does
// not return 1.
Result<std::string> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        return fail(msg("Source aléatoire du système indisponible", "System random source unavailable"));
    return bytes;
}

// Returns the raw binary digest (32 bytes for SHA-256), not hex, with the length that EVP_Digest
// reports.
std::string sha256(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Escapes the five HTML special characters so that error text can go into a page body; for example
// "a<b" becomes "a&lt;b".
std::string html_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// body_html is inserted as is, so callers escape any outside text: reply_error does it through
// html_text, and success_page uses fixed text.
std::string page(std::string_view body_html) {
    return fmt::format(
        "<html lang={}><meta charset=utf-8><body style='font-family:sans-serif'>{}</body></html>",
        ui_english() ? "en" : "fr", body_html);
}

std::string success_page() {
    return page(msg("Connexion terminée : vous pouvez fermer cette fenêtre et revenir à Velmora.",
                    "Signed in: you can close this window and return to Velmora."));
}

// Builds a complete HTTP/1.1 response whose Content-Length is the byte size of the html, and
// closes the connection afterwards.
void reply(LoopbackConnection& connection, std::string_view status, const std::string& html) {
    const std::string text = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        status, html.size(), html);
    (void)connection.write_all(text, kReplyLimit);
}

void reply_error(LoopbackConnection& connection, const std::string& error) {
    reply(connection, "400 Bad Request", page(html_text(error)));
}

// The empty-body answer for any request whose target is not the callback path.
void reply_not_found(LoopbackConnection& connection) {
    (void)connection.write_all("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", kReplyLimit);
}

std::string cancelled_text() {
    return msg("Connexion annulée", "Sign-in cancelled");
}

std::string state_error_text() {
    return msg("Réponse OAuth invalide (state)", "Invalid OAuth response (state)");
}

// The request target: the second word of the line, or empty.
std::string request_target(const std::string& line) {
    // A line that is not valid UTF-8 counts as empty, which gives an empty target and so a 404.
    // For example, "GET /oauth2callback?code=x HTTP/1.1" yields "/oauth2callback?code=x".
    const std::string text = is_valid_utf8(line) ? line : std::string();
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0)
            ++i;
    };
    auto word = [&] {
        const std::size_t start = i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) == 0)
            ++i;
        return text.substr(start, i - start);
    };
    skip_space();
    (void)word();
    skip_space();
    return word();
}

// After the callback: the code exchange, the identity and the merge. Answers the e-mail.
Result<std::string> finish_sign_in(Sync& sync, Store& store, const OAuthClient& client,
                                   const std::string& query, const std::string& redirect,
                                   const std::string& verifier) {
    // An error parameter from the provider is checked before the code, and the sign-in fails
    // without any token request.
    if (auto error = query_param(query, "error"))
        return fail(msgf("Erreur OAuth : {}", "OAuth error: {}", *error));
    const auto code = query_param(query, "code");
    if (!code)
        return fail(msg("Code OAuth manquant", "OAuth code missing"));

    // The code is exchanged together with the same redirect address and the verifier whose hash
    // was sent as the challenge. client_secret is added only when the client file has one.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"client_id", client.client_id},      {"code", *code},
        {"grant_type", "authorization_code"}, {"redirect_uri", redirect},
        {"code_verifier", verifier},
    };
    if (client.client_secret)
        fields.emplace_back("client_secret", *client.client_secret);
    ASSIGN_OR_RETURN(const TokenResponse answer, request_token(client.token_uri, fields));
    if (!answer.access_token)
        return fail(msg("Jeton d'accès manquant", "Access token missing"));

    // email and sub come from the ID token claims when they are present as strings. A missing or
    // undecodable token gives null, which leaves email empty and sub unset.
    const json claims = answer.id_token ? decode_id_token_claims(*answer.id_token) : json(nullptr);
    std::string email;
    std::optional<std::string> subject;
    if (claims.is_object()) {
        if (auto it = claims.find("email"); it != claims.end() && it->is_string())
            email = it->get<std::string>();
        if (auto it = claims.find("sub"); it != claims.end() && it->is_string())
            subject = it->get<std::string>();
    }
    // Fallback to the userinfo endpoint with the new access token. A failed request or an unusable
    // body just leaves email empty, which leads to the error below.
    if (email.empty()) {
        auto info = http_get(token_client(), endpoints().google_userinfo,
                             {{"Authorization", "Bearer " + *answer.access_token, true}});
        if (info) {
            if (auto body = parse_lenient(info->body); body && body->is_object())
                if (auto it = body->find("email"); it != body->end() && it->is_string())
                    email = it->get<std::string>();
        }
    }
    if (email.empty())
        return fail(msg("Email manquant. Vérifiez l'écran de consentement OAuth et l'utilisateur test.",
                        "Email missing. Check the OAuth consent screen and the test user."));

    Account account;
    account.email = email;
    account.sub = subject;
    account.accessToken = answer.access_token;
    account.refreshToken = answer.refresh_token;
    account.scope = answer.scope;
    account.idToken = answer.id_token;
    // The expiry is stored as a text computed from the current wall time plus expires_in.
    if (answer.expires_in)
        account.accessTokenExpiresAt = expiry_text(wall_now(), *answer.expires_in);

    {
        // The lock covers the read, the change and the save, so other account writes under the
        // same lock cannot interleave. A known e-mail is removed here and its old refresh token is
        // kept when the answer has none. A new e-mail without a refresh token is refused, and
        // nothing is saved.
        std::lock_guard lock(sync.accountsLock);
        ASSIGN_OR_RETURN(std::vector<Account> accounts, read_accounts());
        if (const auto found = find_account(accounts, email)) {
            if (!account.refreshToken)
                account.refreshToken = accounts[*found].refreshToken;
            accounts.erase(accounts.begin() + static_cast<std::ptrdiff_t>(*found));
        } else if (!account.refreshToken) {
            return fail(msg(
                "Refresh token manquant. Supprimez l'accès de l'application dans votre compte Google, "
                "puis reconnectez.",
                "Refresh token missing. Remove the app's access in your Google account, then reconnect."));
        }
        // Appended at the end, so an account that signs in again moves to the last position.
        accounts.push_back(std::move(account));
        RETURN_IF_ERROR(save_accounts(accounts));
    }
    // Settings change only after the accounts file was saved; a failed save_accounts leaves the
    // settings untouched.
    RETURN_IF_ERROR(store.save([&](Settings& s) { s.account = email; }));
    return email;
}

} // namespace

std::string sign_in_scope() {
    return "https://www.googleapis.com/auth/photospicker.mediaitems.readonly openid email profile "
           "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile";
}

// Bytes enter an 8-bit-at-a-time buffer and leave 6 bits at a time, and any leftover bits are
// padded with zeros into one last character, with no '='. For example, "M" (0x4D, 01001101) gives
// 010011 → 'T', then 01 padded to 010000 → 'Q', so the result is "TQ".
std::string base64url_encode(std::string_view bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(buffer >> bits) & 0x3F];
        }
    }
    if (bits > 0)
        out += kAlphabet[(buffer << (6 - bits)) & 0x3F];
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // A length of 1 modulo 4 cannot come from whole bytes. Any character outside the alphabet, '='
    // included, is refused, so callers strip padding first.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const auto index = kAlphabet.find(c);
        if (index == std::string_view::npos)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
        bits += 6;
        // A byte is emitted as soon as 8 bits are held; the rest stay in the buffer for the next
        // characters.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Trailing bits must be zero.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

// Splits on '&' and takes the first piece whose name before '=' equals name exactly, with the name
// itself not decoded. Pieces without '=' are skipped, and nullopt means no piece matched. The
// decoded bytes pass through lossy_utf8, so the answer is UTF-8.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
            const std::string_view value = piece.substr(eq + 1);
            std::string bytes;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '+') {
                    bytes += ' ';
                } else if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
                           hex_value(value[i + 2]) >= 0) {
                    // Two hex digits make one byte (for example %C3 gives 0xC3), and i skips past
                    // them.
                    bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
                    i += 2;
                } else {
                    bytes += value[i];
                }
            }
            return lossy_utf8(bytes);
        }
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

// Takes the middle part of a dotted token, between the first and second dot, and drops trailing
// '=' padding before decoding. It then parses the bytes leniently and answers null on any failure
// along the way.
json decode_id_token_claims(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos)
        return nullptr;
    std::string_view payload = token.substr(first + 1);
    payload = payload.substr(0, payload.find('.'));
    while (!payload.empty() && payload.back() == '=')
        payload.remove_suffix(1);
    const auto bytes = base64url_decode(payload);
    if (!bytes)
        return nullptr;
    auto claims = parse_lenient(*bytes);
    if (!claims)
        return nullptr;
    return *claims;
}

Result<std::string> run_loopback_sign_in(Sync& sync, Store& store, const SignInOptions& options) {
    const Settings settings = store.get();
    ASSIGN_OR_RETURN(const OAuthClient client, load_oauth_client(settings.clientSecretPath));
    // Cleared before listening, so a cancel left over from an earlier sign-in does not end this
    // one.
    sync.cancelConnect = false;
    ASSIGN_OR_RETURN(LoopbackListener listener, LoopbackListener::open());

    const std::string redirect = fmt::format("http://127.0.0.1:{}/oauth2callback", listener.port());
    // 12 random bytes give a 16-character state and 48 give a 64-character verifier. The challenge
    // is the base64url of the verifier text's SHA-256, 43 characters.
    ASSIGN_OR_RETURN(const std::string state_bytes, random_bytes(12));
    ASSIGN_OR_RETURN(const std::string verifier_bytes, random_bytes(48));
    const std::string state = base64url_encode(state_bytes);
    const std::string verifier = base64url_encode(verifier_bytes);
    const std::string challenge = base64url_encode(sha256(verifier));

    // access_type offline with prompt consent asks the provider for a refresh token, which
    // finish_sign_in needs for a new account.
    ASSIGN_OR_RETURN(const std::string address,
                     url_with_query(client.auth_uri, {
                                                         {"client_id", client.client_id},
                                                         {"redirect_uri", redirect},
                                                         {"response_type", "code"},
                                                         {"scope", sign_in_scope()},
                                                         {"access_type", "offline"},
                                                         {"prompt", "consent"},
                                                         {"state", state},
                                                         {"code_challenge", challenge},
                                                         {"code_challenge_method", "S256"},
                                                     }));
    RETURN_IF_ERROR(options.open_url(address));

    // The limit counts from after the address was opened. It is checked only at the top of each
    // pass, so serving a connection can run past it.
    const auto start = options.now();
    if (sync.cancelConnect.load())
        return fail(cancelled_text());
    for (;;) {
        if (options.now() - start > options.limit)
            return fail(msg("Délai dépassé pendant la connexion Google", "Google sign-in timed out"));
        ASSIGN_OR_RETURN(auto accepted, listener.accept());
        // No waiting connection: the loop sleeps one poll period before looking again.
        if (!accepted) {
            std::this_thread::sleep_for(options.poll);
        } else {
            LoopbackConnection connection = std::move(*accepted);
            // A read that fails, stalls or overflows the cap counts as an empty line.
            const auto line = connection.read_line(options.line_max_bytes, options.read_limit);
            const std::string target = line && *line ? request_target(**line) : std::string();
            // rfind at position 0 is a starts-with test on the callback path.
            if (target.rfind("/oauth2callback", 0) != 0) {
                reply_not_found(connection);
            } else {
                const auto mark = target.find('?');
                const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
                const auto given = query_param(query, "state");
                if (!given || *given != state) {
                    // Not the answer to this sign-in: the browser is told, the wait goes on.
                    reply_error(connection, state_error_text());
                } else {
                    // The first callback with the right state ends the wait whatever the outcome.
                    // The browser gets the success page or the escaped error.
                    auto result = finish_sign_in(sync, store, client, query, redirect, verifier);
                    if (result)
                        reply(connection, "200 OK", success_page());
                    else
                        reply_error(connection, result.error().message);
                    return result;
                }
            }
        }
        // Checked after every pass, so a cancel takes effect within one poll period or one served
        // connection.
        if (sync.cancelConnect.load())
            return fail(cancelled_text());
    }
}

} // namespace velmora

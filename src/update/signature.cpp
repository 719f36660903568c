/*
 * Checks the Ed25519 signature of an update before it is installed. Hex text for the key and the
 * signature is turned into bytes by hex_bytes, which accepts only exactly twice the wanted byte
 * count. The key then goes into an OpenSSL key object checked through a verify context, both freed
 * by unique_ptr deleters on every return path. signed_update_text builds the message that
 * verify_update_signature checks, and update_public_key supplies the compiled-in key, or an
 * environment value in test builds.
 */
#include "update/signature.h"

#include "core/lang.h"
#include "core/text.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#ifndef VELMORA_UPDATE_PUBKEY
#define VELMORA_UPDATE_PUBKEY ""
#endif

namespace velmora {

namespace {

// The length is checked first, so for size 32 only a 64-character text goes on. Each byte takes
// two characters: the first one's value times 16, plus the second one's. Any character for which
// hex_value gives a negative result turns the whole result into nullopt.
std::optional<std::vector<unsigned char>> hex_bytes(std::string_view hex, std::size_t size) {
    if (hex.size() != size * 2)
        return std::nullopt;
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        const int high = hex_value(static_cast<unsigned char>(hex[2 * i]));
        const int low = hex_value(static_cast<unsigned char>(hex[2 * i + 1]));
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return bytes;
}

// These deleters let unique_ptr free the OpenSSL objects on each early return of
// verify_update_signature.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Every signature failure after the key is read gives this same error, so the message never says
// which step refused.
Error not_recognised() {
    return Error{msg("Signature de la mise à jour non reconnue : installation annulée.",
                     "Update signature not recognised: installation cancelled.")};
}

} // namespace

std::string update_public_key() {
#ifdef VELMORA_TEST_HOOKS
    // A set variable wins over the compiled-in key, even when its value is not a valid key.
    if (const char* key = std::getenv("VELMORA_TEST_UPDATE_PUBKEY"))
        return key;
#endif
    return VELMORA_UPDATE_PUBKEY;
}

// The text becomes 32 bytes, the raw Ed25519 public key size; any other length or a non-hex
// character gives nullopt.
std::optional<std::array<unsigned char, 32>> parse_public_key(std::string_view hex) {
    auto bytes = hex_bytes(hex, 32);
    if (!bytes)
        return std::nullopt;
    std::array<unsigned char, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// The first line is fixed, then come the version and the checksum, each ending in a newline:
// version 2.3.2 with checksum h gives "velmora-linux-update 1\n2.3.2\nh\n". The checksum is copied
// as given, so the caller must pass it in lower case.
std::string signed_update_text(std::string_view version, std::string_view sha256_lower) {
    std::string text = "velmora-linux-update 1\n";
    text += version;
    text += '\n';
    text += sha256_lower;
    text += '\n';
    return text;
}

Result<void> verify_update_signature(std::string_view public_key_hex, std::string_view text,
                                     std::string_view signature_hex) {
    // An unreadable key gets its own error, apart from a bad signature: it concerns the build, not
    // the update.
    auto key_bytes = parse_public_key(public_key_hex);
    if (!key_bytes)
        return fail(msg("Aucune clé de signature dans cette version : mise à jour impossible.",
                        "No signing key in this build: the update cannot be installed."));
    // 64 bytes is the Ed25519 signature size, so exactly 128 hex characters are required.
    auto signature = hex_bytes(signature_hex, 64);
    if (!signature)
        return tl::unexpected(not_recognised());
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()));
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!key || !context)
        return tl::unexpected(not_recognised());
    // Ed25519 signs the message itself: no digest is named, and the check is one call.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return tl::unexpected(not_recognised());
    // Only a return of 1 counts as a match; a mismatch or an error from OpenSSL both refuse the
    // update.
    if (EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
        return tl::unexpected(not_recognised());
    return {};
}

} // namespace velmora

// The Ed25519 signature of an update: the maker signs the text
// "velmora-linux-update 1\n<version>\n<sha256>\n" (the checksum in lower case) and the manifest's
// `linux` entry carries the signature as 128 hex digits in `ed25519`. The program checks it with the
// public key compiled in (VELMORA_UPDATE_PUBKEY, 64 hex digits).
#pragma once

#include "core/result.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The public key this build trusts, as 64 hex digits; empty when it has none. A test build takes
// VELMORA_TEST_UPDATE_PUBKEY instead when that variable is set.
std::string update_public_key();

// The 32 bytes of a key written as 64 hex digits (either case); nullopt for anything else.
std::optional<std::array<unsigned char, 32>> parse_public_key(std::string_view hex);

// The text that is signed.
std::string signed_update_text(std::string_view version, std::string_view sha256_lower);

// Checks the signature (128 hex digits) of the text with the key (64 hex digits) through OpenSSL.
// Errors: a key or signature that cannot be read, or a signature that does not match, each in the
// interface language. Any thread.
Result<void> verify_update_signature(std::string_view public_key_hex, std::string_view text,
                                     std::string_view signature_hex);

} // namespace velmora

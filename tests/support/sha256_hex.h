// The SHA-256 of a text as 64 lower-case hex digits, for tests that publish a checksum.
#pragma once

#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace velmora::testing {

inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
        text += fmt::format("{:02x}", digest[i]);
    return text;
}

} // namespace velmora::testing

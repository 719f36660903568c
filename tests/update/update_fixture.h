// What the update tests share: an Ed25519 key pair made by OpenSSL, signatures, and zips made by libzip.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

namespace velmora::testing {

inline std::string to_hex(const unsigned char* bytes, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
        text += fmt::format("{:02x}", bytes[i]);
    return text;
}

// A fresh Ed25519 key pair: signs texts and gives its public key as 64 hex digits.
class SigningKey {
  public:
    SigningKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &m_key);
        EVP_PKEY_CTX_free(context);
    }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey() { EVP_PKEY_free(m_key); }

    std::string public_hex() const {
        unsigned char raw[32];
        std::size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(m_key, raw, &size);
        return to_hex(raw, size);
    }
    std::string sign(const std::string& text) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key);
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
        EVP_MD_CTX_free(context);
        return to_hex(signature, size);
    }

  private:
    EVP_PKEY* m_key = nullptr;
};

// The bytes of a zip holding the named entries; a name ending in "/" is a folder, and names listed
// in `links` are stored as symbolic links (Unix attributes).
inline std::string make_zip(const std::map<std::string, std::string>& entries,
                            const std::map<std::string, std::string>& links = {}) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    const auto add = [&](const std::string& name, const std::string& body) {
        if (name.ends_with("/"))
            return zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
        char* copy = static_cast<char*>(std::malloc(body.size() + 1));
        std::memcpy(copy, body.data(), body.size());
        zip_source_t* source = zip_source_buffer(archive, copy, body.size(), 1);
        return zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    };
    for (const auto& [name, body] : entries)
        add(name, body);
    for (const auto& [name, target] : links) {
        const zip_int64_t index = add(name, target);
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         (0120777u) << 16);
    }
    zip_close(archive);
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    zip_source_read(buffer, bytes.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

} // namespace velmora::testing

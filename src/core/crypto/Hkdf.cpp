#include "core/crypto/Hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "core/util/Errors.h"

namespace crypto {

std::vector<uint8_t> hkdfSha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt,
                                const std::vector<uint8_t>& info, size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          &EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
        kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
    // The parameters point into the arguments; OpenSSL copies them in EVP_KDF_derive.
    char digest[] = "SHA256";
    const auto octets = [](const char* name, const std::vector<uint8_t>& v) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(v.data()), v.size());
    };
    // An empty salt or info is left out: the library refuses an empty buffer, and HKDF
    // without a salt uses the zeros that RFC 5869 prescribes.
    OSSL_PARAM params[5];
    size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] = octets(OSSL_KDF_PARAM_KEY, key);
    if (!salt.empty()) params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[count] = OSSL_PARAM_construct_end();
    std::vector<uint8_t> out(length);
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        throw util::Error("Key derivation failed");
    }
    return out;
}

}  // namespace crypto

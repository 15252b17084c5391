/*
 * Each Sha1 object keeps one OpenSSL context through repeated rounds: the constructor arms it,
 * update feeds it, and finish reads the digest and arms it again. sha1() runs one such round on a
 * local object, while hmac_sha1() calls OpenSSL's one-shot HMAC and bypasses the class. Both
 * return raw bytes, not hex.
 */
#include "sha1.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace lumra::sim {

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available");
}

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

void Sha1::update(const void* data, size_t len) { EVP_DigestUpdate(ctx_, data, len); }

void Sha1::finish(uint8_t out[kDigestBytes]) {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    // A finalized context takes no more data until it is initialised again.
    EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr);
}

std::string sha1(const std::string& data) {
    Sha1 s;
    s.update(data.data(), data.size());
    uint8_t out[Sha1::kDigestBytes];
    s.finish(out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hmac_sha1(const std::string& key, const std::string& data) {
    uint8_t out[Sha1::kDigestBytes];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace lumra::sim

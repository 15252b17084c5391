// SHA-1 for the hash provider and the data-protection stand-in, computed by OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace lumra::sim {

class Sha1 {
public:
    static constexpr size_t kDigestBytes = 20;
    static constexpr size_t kBlockBytes = 64;
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(const void* data, size_t len);
    // Finishes and writes 20 bytes; the object then starts over.
    void finish(uint8_t out[kDigestBytes]);

private:
    EVP_MD_CTX* ctx_;
};

std::string sha1(const std::string& data);
std::string hmac_sha1(const std::string& key, const std::string& data);

}  // namespace lumra::sim

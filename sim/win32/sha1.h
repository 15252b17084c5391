// SHA-1 (FIPS 180-4), for the hash provider and the data-protection stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumra::sim {

class Sha1 {
public:
    static constexpr size_t kDigestBytes = 20;
    static constexpr size_t kBlockBytes = 64;
    Sha1();
    void update(const void* data, size_t len);
    // Finishes and writes 20 bytes; the object then starts over.
    void finish(uint8_t out[kDigestBytes]);

private:
    void block(const uint8_t* p);
    uint32_t h_[5];
    uint8_t buf_[kBlockBytes];
    size_t buf_len_ = 0;
    uint64_t total_ = 0;
};

std::string sha1(const std::string& data);
std::string hmac_sha1(const std::string& key, const std::string& data);

}  // namespace lumra::sim

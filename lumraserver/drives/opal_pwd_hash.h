// The credential derivation of the Opal layer: PBKDF2 (RFC 8018) with HMAC-SHA1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class COpalPwdHash {
  public:
    virtual ~COpalPwdHash() = default;
    // Grows out to 32 bytes when it is shorter, then derives out.size() bytes.
    int hash(const std::vector<uint8_t>& password, uint32_t iterations,
             const std::vector<uint8_t>& salt, std::vector<uint8_t>& out);
    // 0, or -1 when the provider fails.
    virtual int hash(const uint8_t* password, size_t password_length, uint32_t iterations,
                     const uint8_t* salt, size_t salt_length, uint8_t* out, size_t out_length) = 0;
};

// Through OpenSSL's PBKDF2-HMAC-SHA1.
class COpalPwdHashOpenSSL : public COpalPwdHash {
  public:
    using COpalPwdHash::hash;
    int hash(const uint8_t* password, size_t password_length, uint32_t iterations,
             const uint8_t* salt, size_t salt_length, uint8_t* out, size_t out_length) override;
};

/*
 * Derives a credential from a password and salt: the vector form sizes the output and hands raw
 * pointers to the virtual form, which checks the ranges and calls OpenSSL.
 */
#include "opal_pwd_hash.h"

#include <climits>

#include <openssl/evp.h>

int COpalPwdHash::hash(const std::vector<uint8_t>& password, uint32_t iterations,
                       const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) {
    if (out.size() < 32) out.resize(32);
    return hash(password.data(), password.size(), iterations, salt.data(), salt.size(), out.data(),
                out.size());
}

int COpalPwdHashOpenSSL::hash(const uint8_t* password, size_t password_length, uint32_t iterations,
                              const uint8_t* salt, size_t salt_length, uint8_t* out,
                              size_t out_length) {
    // OpenSSL takes these as int. An unchecked length could turn negative in the cast, and a
    // password length of -1 means a null-terminated string there.
    if (password_length > INT_MAX || salt_length > INT_MAX || out_length > INT_MAX ||
        iterations == 0 || iterations > INT_MAX)
        return -1;
    // An empty vector may give a null pointer, so empty input gets a valid address with length 0.
    static const uint8_t kNothing = 0;
    const int ok = PKCS5_PBKDF2_HMAC_SHA1(
        reinterpret_cast<const char*>(password_length ? password : &kNothing),
        static_cast<int>(password_length), salt_length ? salt : &kNothing,
        static_cast<int>(salt_length), static_cast<int>(iterations), static_cast<int>(out_length),
        out);
    return ok == 1 ? 0 : -1;
}

/*
 * Turns a SED key into marked base64 text around a DPAPI blob and back again, and separately
 * applies the older XOR form. Protecting runs encrypt, encode, prefix; unprotecting checks the
 * marker, decodes and decrypts, and both leave the output untouched on failure. The functions
 * share no state.
 */
#include "lumraserver/core/sed_key_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/win_api.h"

#include <dpapi.h>

namespace lumra {

namespace {

// sizeof counts the terminating zero, so the 7-character marker gives 8 - 1 = 7.
constexpr size_t kMarkerLength = sizeof kProtectedSedKeyMarker - 1;

std::string base64_encode(const std::string& bytes) {
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte: 10 input bytes need 4
    // * 4 + 1 = 17, and the resize then leaves 16.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

bool base64_decode(const std::string& text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the bytes that stand for the padding.
    if (text.back() == '=') --length;
    // With two padding characters both decrements apply: "QQ==" decodes to 3 counted bytes, of
    // which 1 is real.
    if (text.size() >= 2 && text[text.size() - 2] == '=') --length;
    bytes.resize(length);
    out = std::move(bytes);
    return true;
}

}  // namespace

bool is_protected_sed_key(const std::string& stored) {
    // A value shorter than the marker compares unequal, so short or empty input simply gives
    // false.
    return stored.compare(0, kMarkerLength, kProtectedSedKeyMarker) == 0;
}

int protect_sed_key(const std::string& key, std::string& out) {
    DATA_BLOB in{static_cast<DWORD>(key.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(key.data()))};
    DATA_BLOB blob{};
    // Machine scope lets another account on the same computer open the blob, and the UI flag makes
    // the call fail rather than prompt.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &blob)) {
        log()->error("Failed to protect SED key: {}", GetLastError());
        return -5;
    }
    const std::string protected_bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    LocalFree(blob.pbData);
    out = kProtectedSedKeyMarker + base64_encode(protected_bytes);
    return 0;
}

int unprotect_sed_key(const std::string& stored, std::string& out) {
    std::string protected_bytes;
    // The marker test comes first because substr would throw on a value shorter than the marker.
    if (!is_protected_sed_key(stored) ||
        !base64_decode(stored.substr(kMarkerLength), protected_bytes)) {
        log()->error("Stored SED key is not a protected value");
        return -22;
    }
    DATA_BLOB in{static_cast<DWORD>(protected_bytes.size()),
                 reinterpret_cast<BYTE*>(protected_bytes.data())};
    DATA_BLOB blob{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &blob)) {
        log()->error("Failed to unprotect SED key: {}", GetLastError());
        return -22;
    }
    out.assign(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    // This buffer holds the plain key, so it is wiped before it is freed; unlike a plain memset,
    // this call is not optimised away.
    OPENSSL_cleanse(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return 0;
}

std::string scramble_sed_key(const std::string& bytes, const std::string& guid) {
    // Also keeps the modulo below from dividing by zero.
    if (guid.empty()) return bytes;
    std::string out = bytes;
    const size_t length = guid.size();
    // The GUID is walked backwards and repeats: with "ABC", bytes 0 to 3 are combined with C, B, A
    // and C.
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= guid[length - 1 - (i % length)];
    return out;
}

}  // namespace lumra

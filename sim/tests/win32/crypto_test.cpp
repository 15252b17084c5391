/*
 * Checks the CryptoAPI SHA-1 calls and the DPAPI protect and unprotect pair as a Windows program
 * would call them. Hashing runs from a provider context to a hash object, through data in pieces,
 * to the digest, and both handles are released afterwards. The blob test seals a secret and then
 * opens it in this process, in a forked child, with damaged input or wrong entropy, and under
 * another machine key. Blobs depend on the host's state and key, so each test sets up its TempHost
 * before its first call.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include "lumrasim/crypto.h"
#include "lumrasim/faults.h"
#include "lumrasim/state.h"
#include "lumrasim/testing.h"

namespace lumra::sim {
namespace {

std::string sha1_hex(const std::string& data) {
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    // Fed in uneven pieces, so block boundaries fall inside calls.
    for (size_t off = 0; off < data.size(); off += 1000) {
        DWORD n = static_cast<DWORD>(std::min<size_t>(1000, data.size() - off));
        EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data() + off), n, 0));
    }
    BYTE out[20];
    DWORD len = sizeof out;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, out, &len, 0));
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
    char hex[41];
    // Each call writes two digits and a terminator, and the next one overwrites that terminator.
    // The last one lands at index 40, which is why the array has 41 bytes.
    for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
    return hex;
}

TEST(Crypto, Sha1MatchesTheStandardVectors) {
    TempHost host;
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Crypto, HashCallsRefuseOtherAlgorithmsAndShortBuffers) {
    TempHost host;
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(CryptCreateHash(prov, CALG_MD5, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    BYTE small[10];
    DWORD len = sizeof small;
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, small, &len, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // A buffer that is too small fails but still reports the size needed, so a caller can allocate
    // 20 bytes and ask again.
    EXPECT_EQ(len, 20u);
    DWORD size = 0;
    // The length must be set again: the failed call left 20 in it, which would claim far more room
    // than the 4-byte size variable has.
    len = sizeof size;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
    EXPECT_EQ(size, 20u);
    // The rule makes the next CryptHashData fail although the hash object is valid, so callers'
    // error paths can be reached.
    int id = faults::add({{"point", "win32.CryptHashData"}, {"action", {{"fail", 0x80090002u}}}});
    EXPECT_FALSE(CryptHashData(hash, small, 1, 0));
    EXPECT_EQ(faults::fired(id), 1u);
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
}

std::string protect(const std::string& secret, const std::string& entropy) {
    // DATA_BLOB has a non-const pointer even for input, hence the casts; the strings serve here as
    // input only.
    DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{};
    // Empty entropy is passed as a null pointer, meaning none was given. The machine flag ties the
    // blob to the machine and not to one user, and the other flag forbids a prompt, which a
    // service could not answer.
    EXPECT_TRUE(CryptProtectData(&in, u"sed key", entropy.empty() ? nullptr : &ent, nullptr, nullptr,
                                 CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out));
    // The call allocates the output and the caller owns it, so the bytes are copied before
    // LocalFree releases them.
    std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return blob;
}

bool unprotect(const std::string& blob, const std::string& entropy, std::string& secret) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{};
    // Failure is returned and not reported as a test error, since several cases expect it. Nothing
    // runs between the failed call and the return, so the caller can still read GetLastError(),
    // and secret keeps its old value.
    if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &ent, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    secret.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return true;
}

TEST(Crypto, ProtectedBlobsOpenOnThisMachineOnly) {
    TempHost host;
    const std::string secret = "range key \x01\x02\x00 bytes";
    std::string blob = protect(secret, "");
    const uint8_t header[20] = {0x01, 0x00, 0x00, 0x00, 0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15,
                                0xd1, 0x11, 0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
    // Makes sure the 20 bytes compared next exist.
    ASSERT_GE(blob.size(), 20u);
    EXPECT_EQ(std::memcmp(blob.data(), header, 20), 0);
    EXPECT_EQ(blob.find("range key"), std::string::npos);
    std::string back;
    ASSERT_TRUE(unprotect(blob, "", back));
    EXPECT_EQ(back, secret);

    // Another process of the machine opens it too.
    pid_t child = fork();
    if (child == 0) {
        // The child is pointed at the same state directory, since opening the blob depends on what
        // the machine keeps there.
        set_state_root(host.root());
        std::string s;
        // _exit skips destructors and the test framework, so the child does not remove the
        // TempHost directory its parent still uses. The verdict goes back as the exit code,
        // because an expectation failing in the child would not be counted by the parent.
        _exit(unprotect(blob, "", s) && s == secret ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    struct Case {
        const char* what;
        std::string blob;
        std::string entropy;
    };
    std::string flipped = blob;
    // Byte 30 lies past the 20-byte header, so the blob still looks genuine and the change has to
    // be found by checking its contents. The truncated case also keeps the full header.
    flipped[30] ^= 0x04;
    std::string with_entropy = protect(secret, "salt");
    for (const Case& c : {Case{"flipped bit", flipped, ""}, Case{"wrong entropy", with_entropy, "pepper"},
                          Case{"missing entropy", with_entropy, ""}, Case{"truncated", blob.substr(0, 30), ""}}) {
        EXPECT_FALSE(unprotect(c.blob, c.entropy, back)) << c.what;
        // Damage, wrong entropy and missing entropy give the same error, so a caller cannot tell
        // from it which one happened.
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << c.what;
    }
    // The right entropy still opens this blob, which shows that the two failures above came from
    // the entropy and not from the blob.
    EXPECT_TRUE(unprotect(with_entropy, "salt", back));
    // A new machine key plays the part of another computer: the blob that opened before is
    // unchanged and is now refused. This comes last because the earlier cases need the original
    // key.
    crypto::set_machine_key(std::string(32, 'k'));
    EXPECT_FALSE(unprotect(blob, "", back));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

}  // namespace
}  // namespace lumra::sim

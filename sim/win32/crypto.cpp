// The hash provider (SHA-1) and data protection. A protected blob is the 20-byte header that real
// blobs begin with (version 1 and the provider GUID), a scope byte, a 16-byte nonce, the
// ciphertext and a 20-byte tag; the key is the machine's (or the account's) secret of the state
// directory, so a blob opens on this simulated machine only.
#include "lumrasim/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include <windows.h>
#include <dpapi.h>

#include "lumrasim/runtime.h"
#include "lumrasim/state.h"
#include "lumrasim/trace.h"
#include "sha1.h"
#include "win32_internal.h"

using namespace lumra::sim;

namespace {

// CryptUnprotectData compares these bytes exactly, so changing one makes every blob already stored
// unreadable.
constexpr uint8_t kHeader[20] = {0x01, 0x00, 0x00, 0x00, 0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15,
                                 0xd1, 0x11, 0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
constexpr size_t kNonce = 16;
constexpr size_t kTag = 20;
// The scope value is written into each blob and selects the key again on opening, so the two
// numbers are part of the stored format.
constexpr uint8_t kScopeMachine = 1;
constexpr uint8_t kScopeAccount = 2;

// Returns exactly n bytes. A read may deliver fewer than asked, so the loop continues from `got`;
// if the device can't be opened or a read fails, std::random_device fills the rest and the bytes
// already read are kept.
std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (fd >= 0 && got < n) {
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (fd >= 0) ::close(fd);
    if (got < n) {
        std::random_device rd;
        for (size_t i = got; i < n; ++i) out[i] = static_cast<char>(rd());
    }
    return out;
}

// The secret of a scope, made at its first use (under the machine lock, so that two processes
// agree on it).
std::string scope_key(uint8_t scope) {
    std::string rel = scope == kScopeMachine ? "secrets/machine.key" : "secrets/localsystem.key";
    // Held from the read to the write: otherwise two processes could both find no key, each write
    // its own, and one would protect blobs under a key that is then overwritten.
    StateLock lock;
    std::string path = state_path(rel);
    std::string key(32, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, key.data(), key.size());
        ::close(fd);
        // Only a full 32-byte read counts. A missing or shorter file falls through and is replaced
        // by a new key, after which blobs made under the earlier key no longer open.
        if (n == 32) return key;
    }
    key = random_bytes(32);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t n = ::write(fd, key.data(), key.size());
        (void)n;
        ::close(fd);
    }
    return key;
}

// Encrypts and decrypts alike, since XOR with the same stream undoes itself. The stream is a run
// of 20-byte HMAC blocks over the nonce and a counter: 45 bytes of data take counters 0, 1 and 2,
// the last block giving only 5 bytes. The nonce must differ for each blob, or two blobs under one
// key would share a stream.
std::string keystream_xor(const std::string& key, const std::string& nonce, const std::string& data) {
    std::string out(data.size(), '\0');
    std::string enc_key = hmac_sha1(key, "lumra-sim dpapi encryption");
    for (size_t off = 0, counter = 0; off < data.size(); ++counter) {
        // The counter goes in as its raw size_t bytes, so its width and byte order belong to the
        // blob format.
        std::string block = hmac_sha1(enc_key, nonce + std::string(reinterpret_cast<char*>(&counter), sizeof counter));
        for (size_t i = 0; i < block.size() && off < data.size(); ++i, ++off) out[off] = data[off] ^ block[i];
    }
    return out;
}

// The tag key is derived with a different label than the encryption key, so the two uses never
// share a key. Entropy is mixed in here and nowhere else; it isn't stored in the blob, so the
// caller must supply the same bytes again to open it.
std::string tag_of(const std::string& key, const std::string& signed_part, const std::string& entropy) {
    std::string mac_key = hmac_sha1(key, "lumra-sim dpapi authentication");
    return hmac_sha1(mac_key, signed_part + entropy);
}

// A null blob and one with a null pointer both read as empty, so absent entropy equals entropy of
// length zero. The length is explicit, which keeps embedded zero bytes.
std::string blob_text(const DATA_BLOB* b) {
    return b && b->pbData ? std::string(reinterpret_cast<const char*>(b->pbData), b->cbData) : std::string();
}

// The buffer comes from LocalAlloc because Windows callers free it with LocalFree. Empty output
// still asks for one byte, so that pbData refers to a real allocation.
void give(DATA_BLOB* out, const std::string& bytes) {
    out->cbData = static_cast<DWORD>(bytes.size());
    out->pbData = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes.size() ? bytes.size() : 1));
    std::memcpy(out->pbData, bytes.data(), bytes.size());
}

// ---- hash provider ----
struct Hash {
    Sha1 state;
    bool finished = false;
    uint8_t value[Sha1::kDigestBytes] = {};
};

// Providers and hashes draw their handles from one counter in steps of 4 (0x3000, 0x3004, ...), so
// a provider handle is never also a hash handle. The mutex is held through each operation on a
// hash, not just the lookup.
struct CryptoHandles {
    std::mutex mutex;
    std::map<ULONG_PTR, std::unique_ptr<Hash>> hashes;  // guarded by mutex
    std::map<ULONG_PTR, int> providers;                // guarded by mutex
    ULONG_PTR next = 0x3000;                           // guarded by mutex
};

// Built on first use and never destroyed, like the other handle tables.
CryptoHandles& crypto_handles() {
    static CryptoHandles* c = new CryptoHandles;
    return *c;
}

// Shared by the W and A entry points, which both drop the container and provider names; a fault
// rule for either therefore uses the W name.
BOOL acquire(HCRYPTPROV* prov, DWORD type, DWORD flags) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CryptAcquireContextW", {{"type", type}})) return fail_with(f);
    if (!prov) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    (void)flags;
    std::lock_guard<std::mutex> g(crypto_handles().mutex);
    ULONG_PTR h = crypto_handles().next;
    crypto_handles().next += 4;
    crypto_handles().providers[h] = 1;
    *prov = h;
    return TRUE;
}

}  // namespace

namespace lumra::sim::crypto {

// An empty key deletes the file, so the next use of the machine scope makes a fresh one. A key
// under 32 bytes is not accepted by scope_key, which replaces it. The account key is untouched.
void set_machine_key(const std::string& key) {
    StateLock lock;
    std::string path = state_path("secrets/machine.key");
    if (key.empty()) {
        ::unlink(path.c_str());
        return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t n = ::write(fd, key.data(), key.size());
        (void)n;
        ::close(fd);
    }
}

std::string machine_key() { return scope_key(kScopeMachine); }

}  // namespace lumra::sim::crypto

extern "C" {

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR, LPCWSTR, DWORD type, DWORD flags) {
    return acquire(prov, type, flags);
}

BOOL WINAPI CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR, LPCSTR, DWORD type, DWORD flags) {
    return acquire(prov, type, flags);
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CryptReleaseContext")) return fail_with(f);
    std::lock_guard<std::mutex> g(crypto_handles().mutex);
    // Hashes hold no link to their provider, so those created from it stay usable until they are
    // destroyed.
    if (!crypto_handles().providers.erase(prov)) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY, DWORD, HCRYPTHASH* hash) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CryptCreateHash", {{"alg", alg}})) return fail_with(f);
    std::lock_guard<std::mutex> g(crypto_handles().mutex);
    if (!crypto_handles().providers.count(prov) || !hash) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (alg != CALG_SHA1) {
        set_error(static_cast<DWORD>(NTE_BAD_ALGID));
        return FALSE;
    }
    ULONG_PTR h = crypto_handles().next;
    crypto_handles().next += 4;
    crypto_handles().hashes[h] = std::make_unique<Hash>();
    *hash = h;
    return TRUE;
}

BOOL WINAPI CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CryptHashData")) return fail_with(f);
    std::lock_guard<std::mutex> g(crypto_handles().mutex);
    auto it = crypto_handles().hashes.find(hash);
    if (it == crypto_handles().hashes.end()) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Once the digest has been read the SHA-1 state is final, and more data is refused.
    if (it->second->finished) {
        set_error(static_cast<DWORD>(NTE_BAD_HASH));
        return FALSE;
    }
    it->second->state.update(data, len);
    return TRUE;
}

BOOL WINAPI CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len, DWORD) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CryptGetHashParam", {{"param", param}})) return fail_with(f);
    std::lock_guard<std::mutex> g(crypto_handles().mutex);
    auto it = crypto_handles().hashes.find(hash);
    if (it == crypto_handles().hashes.end() || !len) {
        set_error(it == crypto_handles().hashes.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Hash& h = *it->second;
    // Both values are a single DWORD: the digest length, 20, or the algorithm id.
    if (param == HP_HASHSIZE || param == HP_ALGID) {
        DWORD v = param == HP_HASHSIZE ? 20 : CALG_SHA1;
        if (!data || *len < 4) {
            *len = 4;
            set_error(ERROR_MORE_DATA);
            return data ? FALSE : TRUE;
        }
        std::memcpy(data, &v, 4);
        *len = 4;
        return TRUE;
    }
    if (param != HP_HASHVAL) {
        set_error(static_cast<DWORD>(NTE_BAD_FLAGS));
        return FALSE;
    }
    // A size query leaves the hash open, so data can still be added after it.
    if (!data) {
        *len = 20;
        return TRUE;
    }
    if (*len < 20) {
        *len = 20;
        set_error(ERROR_MORE_DATA);
        return FALSE;
    }
    // The state is finished only at the first read of the value; later reads return the stored
    // digest.
    if (!h.finished) {
        h.state.finish(h.value);
        h.finished = true;
    }
    std::memcpy(data, h.value, 20);
    *len = 20;
    return TRUE;
}

BOOL WINAPI CryptDestroyHash(HCRYPTHASH hash) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CryptDestroyHash")) return fail_with(f);
    std::lock_guard<std::mutex> g(crypto_handles().mutex);
    if (!crypto_handles().hashes.erase(hash)) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CryptProtectData(DATA_BLOB* in, LPCWSTR, DATA_BLOB* entropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                             DWORD flags, DATA_BLOB* out) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CryptProtectData")) return fail_with(f);
    // A length without a pointer is refused here, since blob_text would turn it into empty data
    // and the caller's loss would go unnoticed.
    if (!in || !out || (in->cbData && !in->pbData)) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint8_t scope = (flags & CRYPTPROTECT_LOCAL_MACHINE) ? kScopeMachine : kScopeAccount;
    std::string key = scope_key(scope);
    std::string nonce = random_bytes(kNonce);
    std::string blob(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
    blob.push_back(static_cast<char>(scope));
    blob += nonce;
    blob += keystream_xor(key, nonce, blob_text(in));
    // The tag covers everything appended so far: header, scope, nonce and ciphertext. It must come
    // last.
    blob += tag_of(key, blob, blob_text(entropy));
    give(out, blob);
    trace::emit("crypt.protect", {{"bytes", in->cbData}, {"scope", scope}});
    return TRUE;
}

BOOL WINAPI CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID,
                               CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB* out) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CryptUnprotectData")) return fail_with(f);
    if (!in || !out) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string blob = blob_text(in);
    // The fixed parts take 20 + 1 + 16 + 20 = 57 bytes, which is also the size of a blob with
    // empty plaintext. Five bytes of plaintext give 62: scope at 20, nonce from 21, ciphertext
    // from 37, tag from 42.
    size_t fixed = sizeof kHeader + 1 + kNonce + kTag;
    if (blob.size() < fixed || std::memcmp(blob.data(), kHeader, sizeof kHeader) != 0) {
        set_error(ERROR_INVALID_DATA);
        return FALSE;
    }
    uint8_t scope = static_cast<uint8_t>(blob[sizeof kHeader]);
    // Checked before scope_key, which would take any unknown scope for the account's.
    if (scope != kScopeMachine && scope != kScopeAccount) {
        set_error(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::string key = scope_key(scope);
    std::string signed_part = blob.substr(0, blob.size() - kTag);
    std::string tag = blob.substr(blob.size() - kTag);
    std::string expected = tag_of(key, signed_part, blob_text(entropy));
    // Constant-time comparison of the tag.
    uint8_t diff = 0;
    // Differences are gathered over all 20 bytes without an early exit. A changed blob, other
    // entropy or a replaced key all end in the same ERROR_INVALID_DATA, before anything is
    // decrypted.
    for (size_t i = 0; i < kTag; ++i) diff |= static_cast<uint8_t>(tag[i] ^ expected[i]);
    if (diff != 0) {
        set_error(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::string nonce = blob.substr(sizeof kHeader + 1, kNonce);
    std::string cipher = blob.substr(sizeof kHeader + 1 + kNonce, blob.size() - fixed);
    give(out, keystream_xor(key, nonce, cipher));
    // CryptProtectData doesn't store its description, so there is none to return.
    if (description) *description = nullptr;
    return TRUE;
}

}  // extern "C"

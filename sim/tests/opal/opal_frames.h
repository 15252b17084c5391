// Host-side TCG frames for the TPer tests, written here from the TCG Core and Opal SSC layouts
// so that neither the model nor the project's encoder is checked against itself.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace lumra::sim::opal_test {

using Bytes = std::vector<uint8_t>;

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

inline Bytes pbkdf2_sha1(const std::string& password, const Bytes& salt, int iterations, int n) {
    Bytes out(n);
    PKCS5_PBKDF2_HMAC_SHA1(password.data(), int(password.size()), salt.data(), int(salt.size()),
                           iterations, n, out.data());
    return out;
}

inline std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) s += d[v >> 4], s += d[v & 15];
    return s;
}

inline const Bytes kTestSalt = {'l', 'u', 'm', 'r', 'a', '-', 't', 'e', 's', 't',
                         '-', 's', 'a', 'l', 't', '-', '0', '0', '0', '1'};
inline const Bytes kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
inline const Bytes kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
inline const Bytes kLockingSp = {0, 0, 2, 5, 0, 0, 0, 2};
inline const Bytes kAdmin1 = {0, 0, 0, 9, 0, 1, 0, 1};
inline const Bytes kGlobalRange = {0, 0, 8, 2, 0, 0, 0, 1};
inline const Bytes kSet = {0, 0, 0, 6, 0, 0, 0, 0x17};

inline void atom_uid(Bytes& out, const Bytes& uid) {
    out.push_back(0xA8);
    out.insert(out.end(), uid.begin(), uid.end());
}

// A 4096-byte IF-SEND transfer holding one ComPacket with the payload, as the host frames it.
inline Bytes frame(uint16_t comid, uint32_t tsn, uint32_t hsn, const Bytes& payload) {
    const uint32_t p = uint32_t((payload.size() + 15) / 4 * 4);
    Bytes f(4096, 0);
    f[4] = uint8_t(comid >> 8), f[5] = uint8_t(comid);
    put_be32(&f[16], 24 + p);
    put_be32(&f[20], tsn);
    put_be32(&f[24], hsn);
    put_be32(&f[40], p);
    put_be32(&f[52], uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + 56);
    return f;
}

inline Bytes start_session_payload(uint32_t hsn, const Bytes& credential) {
    Bytes p{0xF8};
    atom_uid(p, kSmUid);
    atom_uid(p, kStartSession);
    p.push_back(0xF0);
    p.insert(p.end(), {0x84, uint8_t(hsn >> 24), uint8_t(hsn >> 16), uint8_t(hsn >> 8), uint8_t(hsn)});
    atom_uid(p, kLockingSp);
    p.push_back(0x01);
    if (!credential.empty()) {
        p.insert(p.end(), {0xF2, 0x00, 0xD0, uint8_t(credential.size())});
        p.insert(p.end(), credential.begin(), credential.end());
        p.push_back(0xF3);
    }
    p.insert(p.end(), {0xF2, 0x03});
    atom_uid(p, kAdmin1);
    p.push_back(0xF3);
    p.insert(p.end(), {0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1});
    return p;
}

inline Bytes unlock_payload() {
    Bytes p{0xF8};
    atom_uid(p, kGlobalRange);
    atom_uid(p, kSet);
    p.insert(p.end(), {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3,
                       0xF1, 0xF3, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1});
    return p;
}

struct Reply {
    uint32_t outstanding = 0;
    uint32_t compacket_len = 0;
    uint32_t tsn = 0;
    Bytes payload;
};

// The reply in a received 4096-byte buffer, bounded by the buffer.
inline Reply parse_reply(const Bytes& buf) {
    Reply r;
    r.outstanding = be32(&buf[8]);
    r.compacket_len = be32(&buf[16]);
    r.tsn = be32(&buf[20]);
    const uint32_t len = std::min<uint32_t>(be32(&buf[52]), uint32_t(buf.size()) - 56);
    r.payload.assign(buf.begin() + 56, buf.begin() + 56 + len);
    return r;
}

// Status byte of the status list after the end-of-data token.
inline int status_of(const Bytes& payload) {
    for (size_t i = 0; i + 2 < payload.size(); ++i)
        if (payload[i] == 0xF9 && payload[i + 1] == 0xF0) return payload[i + 2];
    return -1;
}

// Walks the Level 0 descriptors as the host does; returns {highest SSC, locking flags, base ComID}.
struct Discovered {
    uint16_t ssc = 0;
    int locking = -1;
    uint16_t comid = 0;
};
inline Discovered walk(const Bytes& d) {
    Discovered out;
    const uint64_t total = std::min<uint64_t>(be32(&d[0]) + 4ull, d.size());
    for (uint64_t at = 48; at + 4 <= total && d[at + 3] != 0; at += 4 + d[at + 3]) {
        const uint16_t code = be16(&d[at]);
        if (at + 4 + d[at + 3] > d.size()) break;  // its data would run past the page
        if (code == 0x0002) out.locking = d[at + 4];
        if ((code == 0x0100 || code == 0x0200 || code == 0x0203) && code > out.ssc) {
            out.ssc = code;
            out.comid = be16(&d[at + 4]);
        }
    }
    return out;
}

}  // namespace lumra::sim::opal_test

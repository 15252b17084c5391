// The TPer model against hand-built TCG frames: discovery, the Admin1 session on the Locking
// SP, unlocking the global range, and the media rules that follow the lock.
#include "lumrasim/opal_model.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace lumra::sim {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

Bytes pbkdf2_sha1(const std::string& password, const Bytes& salt, int iterations, int n) {
    Bytes out(n);
    PKCS5_PBKDF2_HMAC_SHA1(password.data(), int(password.size()), salt.data(), int(salt.size()),
                           iterations, n, out.data());
    return out;
}

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) s += d[v >> 4], s += d[v & 15];
    return s;
}

const Bytes kTestSalt = {'l', 'u', 'm', 'r', 'a', '-', 't', 'e', 's', 't',
                         '-', 's', 'a', 'l', 't', '-', '0', '0', '0', '1'};
const Bytes kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
const Bytes kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
const Bytes kLockingSp = {0, 0, 2, 5, 0, 0, 0, 2};
const Bytes kAdmin1 = {0, 0, 0, 9, 0, 1, 0, 1};
const Bytes kGlobalRange = {0, 0, 8, 2, 0, 0, 0, 1};
const Bytes kSet = {0, 0, 0, 6, 0, 0, 0, 0x17};

void atom_uid(Bytes& out, const Bytes& uid) {
    out.push_back(0xA8);
    out.insert(out.end(), uid.begin(), uid.end());
}

// A 4096-byte IF-SEND transfer holding one ComPacket with the payload, as the host frames it.
Bytes frame(uint16_t comid, uint32_t tsn, uint32_t hsn, const Bytes& payload) {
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

Bytes start_session_payload(uint32_t hsn, const Bytes& credential) {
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

Bytes unlock_payload() {
    Bytes p{0xF8};
    atom_uid(p, kGlobalRange);
    atom_uid(p, kSet);
    p.insert(p.end(), {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3,
                       0xF1, 0xF3, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1});
    return p;
}

struct Reply {
    uint32_t tsn = 0;
    Bytes payload;
};

Reply receive(OpalModel& tper, uint16_t comid) {
    Bytes buf(4096);
    EXPECT_EQ(tper.if_recv(1, comid, buf.data(), 4096), 0u);
    Reply r;
    r.tsn = be32(&buf[20]);
    const uint32_t len = be32(&buf[52]);
    r.payload.assign(buf.begin() + 56, buf.begin() + 56 + len);
    return r;
}

// Status byte of the status list after the end-of-data token.
int status_of(const Bytes& payload) {
    for (size_t i = 0; i + 2 < payload.size(); ++i)
        if (payload[i] == 0xF9 && payload[i + 1] == 0xF0) return payload[i + 2];
    return -1;
}

Bytes discovery(OpalModel& tper) {
    Bytes buf(2048);
    EXPECT_EQ(tper.if_recv(1, 1, buf.data(), 2048), 0u);
    return buf;
}

// Walks the Level 0 descriptors as the host does; returns {highest SSC, locking flags, base ComID}.
struct Discovered {
    uint16_t ssc = 0;
    int locking = -1;
    uint16_t comid = 0;
};
Discovered walk(const Bytes& d) {
    Discovered out;
    const uint32_t total = be32(&d[0]);
    for (uint32_t at = 48; at < total + 4 && d[at + 3] != 0; at += 4 + d[at + 3]) {
        const uint16_t code = be16(&d[at]);
        if (code == 0x0002) out.locking = d[at + 4];
        if ((code == 0x0100 || code == 0x0200 || code == 0x0203) && code > out.ssc) {
            out.ssc = code;
            out.comid = be16(&d[at + 4]);
        }
    }
    return out;
}

TEST(OpalPbkdf2, TestDerivationMatchesRfc6070) {
    EXPECT_EQ(hex(pbkdf2_sha1("password", {'s', 'a', 'l', 't'}, 1, 20)),
              "0c60c80f961f0e71f3a9b524af6012062fe037a6");
    EXPECT_EQ(hex(pbkdf2_sha1("password", {'s', 'a', 'l', 't'}, 2, 20)),
              "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
    EXPECT_EQ(hex(pbkdf2_sha1("password", {'s', 'a', 'l', 't'}, 4096, 20)),
              "4b007901b765489abead49d926f721d065a429c1");
}

TEST(OpalDiscovery, DescriptorsReflectKindAndFlags) {
    struct Case {
        const char* what;
        OpalKind kind;
        uint8_t flags;
        std::vector<uint16_t> extra;
        uint16_t ssc;
        bool locked;  // LockingEnabled and Locked, as the host judges
    } cases[] = {
        {"opal2 locked", OpalKind::kOpal2, 0x07, {}, 0x0203, true},
        {"opal2 enabled, unlocked", OpalKind::kOpal2, 0x03, {}, 0x0203, false},
        {"opal2 supported only", OpalKind::kOpal2, 0x01, {}, 0x0203, false},
        {"opal1 and opal2", OpalKind::kOpal1, 0x03, {0x0203}, 0x0203, false},
        {"enterprise", OpalKind::kEnterprise, 0x07, {}, 0x0100, true},
        {"tper only", OpalKind::kTperOnly, 0x00, {}, 0, false},
    };
    for (const auto& c : cases) {
        OpalDesc d;
        d.kind = c.kind;
        d.locking_flags = c.flags;
        d.extra_ssc_codes = c.extra;
        OpalModel tper(d);
        const Discovered got = walk(discovery(tper));
        EXPECT_EQ(got.ssc, c.ssc) << c.what;
        if (c.ssc) {
            EXPECT_EQ(got.comid, 0x07FE) << c.what;
        }
        const bool locked = got.ssc && got.locking >= 0 && (got.locking & 0x06) == 0x06;
        EXPECT_EQ(locked, c.locked) << c.what;
    }
    OpalModel none(OpalDesc{});
    const Bytes zeros = discovery(none);
    EXPECT_EQ(zeros, Bytes(2048, 0));
}

class OpalSessionTest : public ::testing::Test {
protected:
    OpalSessionTest() : pin_(pbkdf2_sha1("drive-key-0001", kTestSalt, 75000, 32)) {}

    OpalModel make_locked(bool lock_on_reset = true) {
        OpalDesc d;
        d.kind = OpalKind::kOpal2;
        d.locking_flags = 0x07;
        d.lock_on_reset = lock_on_reset;
        d.admin1_pin = pin_;
        return OpalModel(d);
    }

    Bytes pin_;
};

TEST_F(OpalSessionTest, WrongCredentialOpensNoSession) {
    OpalModel tper = make_locked();
    for (const Bytes& credential : {Bytes{}, pbkdf2_sha1("other", kTestSalt, 75000, 32)}) {
        const Bytes f = frame(0x07FE, 0, 257, start_session_payload(257, credential));
        ASSERT_EQ(tper.if_send(1, 0x07FE, f.data(), 4096), 0u);
        const Reply r = receive(tper, 0x07FE);
        EXPECT_EQ(status_of(r.payload), 0x01);
        EXPECT_FALSE(tper.session_open());
    }
    // A Set without a session is refused and leaves the range locked.
    const Bytes set = frame(0x07FE, 0x1001, 257, unlock_payload());
    tper.if_send(1, 0x07FE, set.data(), 4096);
    EXPECT_EQ(status_of(receive(tper, 0x07FE).payload), 0x01);
    EXPECT_TRUE(tper.read_locked());
}

TEST_F(OpalSessionTest, UnlockSequenceClearsTheLockUntilPowerCycle) {
    OpalModel tper = make_locked();
    EXPECT_TRUE(tper.read_locked());
    EXPECT_TRUE(tper.write_locked());

    // Before any send, a receive gets an empty ComPacket.
    Bytes empty(4096);
    tper.if_recv(1, 0x07FE, empty.data(), 4096);
    EXPECT_EQ(be32(&empty[16]), 0u);

    Bytes f = frame(0x07FE, 0, 257, start_session_payload(257, pin_));
    ASSERT_EQ(tper.if_send(1, 0x07FE, f.data(), 4096), 0u);
    Reply r = receive(tper, 0x07FE);
    ASSERT_EQ(status_of(r.payload), 0);
    // SyncSession: F8, SMUID, SyncSession method, [HSN, TSN]
    const Bytes head = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xF0};
    ASSERT_GE(r.payload.size(), head.size() + 6);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), r.payload.begin()));
    const Bytes numbers(r.payload.begin() + head.size(), r.payload.begin() + head.size() + 6);
    EXPECT_EQ(numbers, (Bytes{0x82, 0x01, 0x01, 0x82, 0x10, 0x01}));
    EXPECT_TRUE(tper.session_open());

    f = frame(0x07FE, 0x1001, 257, unlock_payload());
    tper.if_send(1, 0x07FE, f.data(), 4096);
    r = receive(tper, 0x07FE);
    EXPECT_EQ(r.payload, (Bytes{0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}));
    EXPECT_FALSE(tper.read_locked());
    EXPECT_FALSE(tper.write_locked());
    EXPECT_EQ(walk(discovery(tper)).locking & 0x04, 0);

    f = frame(0x07FE, 0x1001, 257, {0xFA});
    tper.if_send(1, 0x07FE, f.data(), 4096);
    EXPECT_EQ(receive(tper, 0x07FE).payload, Bytes{0xFA});
    EXPECT_FALSE(tper.session_open());

    tper.power_cycle();
    EXPECT_TRUE(tper.read_locked());
    EXPECT_EQ(walk(discovery(tper)).locking & 0x06, 0x06);
}

TEST_F(OpalSessionTest, SetWithAnotherSessionNumberIsRefused) {
    OpalModel tper = make_locked();
    Bytes f = frame(0x07FE, 0, 257, start_session_payload(257, pin_));
    tper.if_send(1, 0x07FE, f.data(), 4096);
    receive(tper, 0x07FE);
    f = frame(0x07FE, 0x2002, 257, unlock_payload());
    tper.if_send(1, 0x07FE, f.data(), 4096);
    EXPECT_EQ(status_of(receive(tper, 0x07FE).payload), 0x01);
    EXPECT_TRUE(tper.read_locked());
}

}  // namespace
}  // namespace lumra::sim

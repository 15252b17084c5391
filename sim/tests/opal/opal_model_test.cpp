// The TPer model against hand-built TCG frames: discovery, the Admin1 session on the Locking
// SP, unlocking the global range, and the media rules that follow the lock.
#include "lumrasim/opal_model.h"
#include "lumrasim/trace.h"
#include "opal_frames.h"
#include "../support/sim_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace lumra::sim {
namespace {

using namespace opal_test;

// Fetches the TPer's pending answer for one ComID through a 4096-byte security receive and splits
// it into its parts. The tests pair each send with one receive, so an answer is read before the
// next frame goes out.
Reply receive(OpalModel& tper, uint16_t comid) {
    Bytes buf(4096);
    EXPECT_EQ(tper.if_recv(1, comid, buf.data(), 4096), 0u);
    return parse_reply(buf);
}

// Reads the discovery page, which is served on protocol 1, ComID 1, and needs neither a session
// nor an earlier send. Calling it again after a change shows the lock bits as they are at that
// moment.
Bytes discovery(OpalModel& tper) {
    Bytes buf(2048);
    EXPECT_EQ(tper.if_recv(1, 1, buf.data(), 2048), 0u);
    return buf;
}

// One iteration checks the first HMAC alone, two check the XOR of successive rounds, and 4096
// check a long chain. Each result is 20 bytes, exactly one SHA-1 block; the 32-byte PINs used
// below need a second block cut to 12 bytes.
TEST(OpalPbkdf2, TestDerivationMatchesRfc6070) {
    EXPECT_EQ(hex(pbkdf2_sha1("password", {'s', 'a', 'l', 't'}, 1, 20)),
              "0c60c80f961f0e71f3a9b524af6012062fe037a6");
    EXPECT_EQ(hex(pbkdf2_sha1("password", {'s', 'a', 'l', 't'}, 2, 20)),
              "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
    EXPECT_EQ(hex(pbkdf2_sha1("password", {'s', 'a', 'l', 't'}, 4096, 20)),
              "4b007901b765489abead49d926f721d065a429c1");
}

// The low flag bits are supported (0x01), enabled (0x02) and locked (0x04). A host treats the
// drive as locked when both 0x02 and 0x04 are set: 0x07 & 0x06 is 0x06, while 0x03 & 0x06 is 0x02.
// The row with two SSC codes expects Opal 2 to be chosen although Opal 1 is the drive's own kind.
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
        // The sign test must stand before the mask: a negative value such as -1 has all its bits
        // set, so a missing locking descriptor reported that way would otherwise pass as locked.
        const bool locked = got.ssc && got.locking >= 0 && (got.locking & 0x06) == 0x06;
        EXPECT_EQ(locked, c.locked) << c.what;
    }
    // A default description has no TPer. The receive still succeeds, which the helper checks, and
    // the page is all zeros, so a host has to detect the absence from the content and not from the
    // command status.
    OpalModel none(OpalDesc{});
    const Bytes zeros = discovery(none);
    EXPECT_EQ(zeros, Bytes(2048, 0));
}

class OpalSessionTest : public testing::FreshSimRoot {
protected:
    // googletest builds a new fixture object for each test, so this 75000-round derivation is paid
    // once per test. The same bytes serve as the drive's credential and as the host's correct
    // answer.
    OpalSessionTest() : pin_(pbkdf2_sha1("drive-key-0001", kTestSalt, 75000, 32)) {}

    // Builds a drive that is supported, enabled and locked (0x07) and whose Admin1 credential is
    // pin_. Leaving lock_on_reset true is what lets a later power_cycle() lock the range again.
    OpalModel make_locked(bool lock_on_reset = true, OpalKind kind = OpalKind::kOpal2) {
        OpalDesc d;
        d.kind = kind;
        d.locking_flags = 0x07;
        d.lock_on_reset = lock_on_reset;
        d.admin1_pin = pin_;
        return OpalModel(d);
    }

    Bytes pin_;
};

TEST_F(OpalSessionTest, WrongCredentialOpensNoSession) {
    OpalModel tper = make_locked();
    // Both a missing credential and a PIN derived from another password are tried. The refusal
    // travels as method status 0x01 inside a normal reply, so the send itself still completes with
    // 0.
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

// What a TPer refuses fails the security command with Invalid Field in Command (SC 0x02),
// traced with its rule; the session state stays as it was.
TEST_F(OpalSessionTest, WrongProtocolComIdAndMalformedFramesAreRefused) {
    OpalModel tper = make_locked();
    const Bytes good = frame(0x07FE, 0, 257, start_session_payload(257, pin_));
    // Works on a copy of the good frame, so each row differs from it by a single edit and a
    // refusal can be put down to that edit.
    auto with = [&](auto change) {
        Bytes f = good;
        change(f);
        return f;
    };
    // The edits follow the header layout: a 20-byte ComPacket with its ComID at bytes 4 and 5 and
    // its length at 16, a 24-byte Packet, then a 12-byte SubPacket whose length is at 20 + 24 + 8
    // = 52. A ComPacket length of 12 cannot hold the remaining 36 header bytes, and a 40-byte
    // transfer ends before all 56 are present. Rule "comid" concerns the ComID of the command,
    // "frame_comid" the one written in the frame.
    struct Case {
        const char* what;
        uint8_t protocol;
        uint16_t comid;
        Bytes frame;
        const char* rule;
    } sends[] = {
        {"protocol 2", 2, 0x07FE, good, "protocol"},
        {"protocol 0", 0, 0x07FE, good, "protocol"},
        {"another ComID", 1, 0x07FF, good, "comid"},
        {"the discovery ComID", 1, 0x0001, good, "comid"},
        {"ComPacket length past the transfer", 1, 0x07FE, with([](Bytes& f) { put_be32(&f[16], 8000); }), "frame"},
        {"ComPacket length below its headers", 1, 0x07FE, with([](Bytes& f) { put_be32(&f[16], 12); }), "frame"},
        {"SubPacket longer than its ComPacket", 1, 0x07FE, with([](Bytes& f) { put_be32(&f[52], 4000); }), "frame"},
        {"shorter than the headers", 1, 0x07FE, Bytes(good.begin(), good.begin() + 40), "frame"},
        {"frame of another ComID", 1, 0x07FE, with([](Bytes& f) { f[5] = 0xFF; }), "frame_comid"},
    };
    for (const auto& c : sends) {
        // Clearing the trace for each row makes the count of one below belong to this send alone.
        trace::clear();
        EXPECT_EQ(tper.if_send(c.protocol, c.comid, c.frame.data(), uint32_t(c.frame.size())), 0x002) << c.what;
        const auto refused = trace::events("opal.refused");
        ASSERT_EQ(refused.size(), 1u) << c.what;
        EXPECT_EQ(refused[0]["rule"], c.rule) << c.what;
        EXPECT_FALSE(tper.session_open()) << c.what;
    }
    Bytes buf(4096);
    EXPECT_EQ(tper.if_recv(2, 0x07FE, buf.data(), 4096), 0x002);
    EXPECT_EQ(tper.if_recv(1, 0x0002, buf.data(), 4096), 0x002);
    // The protocol list answers on protocol 0, ComID 0: protocols 0x00 and 0x01.
    ASSERT_EQ(tper.if_recv(0, 0, buf.data(), 4096), 0u);
    // Bytes 6 and 7 are the big-endian length of the list, here 2, and the list itself starts at
    // byte 8.
    EXPECT_EQ(Bytes(buf.begin() + 6, buf.begin() + 10), (Bytes{0, 2, 0x00, 0x01}));
    // Nothing refused left a reply behind; the right frame still opens the session.
    ASSERT_EQ(tper.if_send(1, 0x07FE, good.data(), 4096), 0u);
    EXPECT_EQ(status_of(receive(tper, 0x07FE).payload), 0);
    EXPECT_TRUE(tper.session_open());
}

// Walks one drive through start session, Set, end of session and power cycle. The steps build on
// each other: the Set needs the number handed out at the start, and the relock means something
// only after the range was seen open.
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
    // Guarantees that the 20 head bytes and the 6 bytes of numbers exist before iterators are
    // formed over them.
    ASSERT_GE(r.payload.size(), head.size() + 6);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), r.payload.begin()));
    const Bytes numbers(r.payload.begin() + head.size(), r.payload.begin() + head.size() + 6);
    // 0x82 announces a two-byte atom, so the pairs read as 0x0101 = 257, the host's own number
    // echoed, and 0x1001, the TPer's number that later frames must carry.
    EXPECT_EQ(numbers, (Bytes{0x82, 0x01, 0x01, 0x82, 0x10, 0x01}));
    EXPECT_TRUE(tper.session_open());

    f = frame(0x07FE, 0x1001, 257, unlock_payload());
    tper.if_send(1, 0x07FE, f.data(), 4096);
    r = receive(tper, 0x07FE);
    // An empty result list (F0 F1), the end of data (F9), then the status list with 0 for success.
    EXPECT_EQ(r.payload, (Bytes{0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}));
    EXPECT_FALSE(tper.read_locked());
    EXPECT_FALSE(tper.write_locked());
    // Discovery follows the live range: the description still says 0x07, yet the locked bit is
    // gone after the Set.
    EXPECT_EQ(walk(discovery(tper)).locking & 0x04, 0);

    f = frame(0x07FE, 0x1001, 257, {0xFA});
    tper.if_send(1, 0x07FE, f.data(), 4096);
    // The end-of-session token is answered by the same token with no status list, so this reply is
    // compared whole and not through status_of.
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
    // Takes the answer to the session start, so that the next receive reads the answer to the Set.
    receive(tper, 0x07FE);
    f = frame(0x07FE, 0x2002, 257, unlock_payload());
    tper.if_send(1, 0x07FE, f.data(), 4096);
    // The session is open under 0x1001, and a Set naming 0x2002 is answered with the same 0x01 as
    // a Set with no session at all.
    EXPECT_EQ(status_of(receive(tper, 0x07FE).payload), 0x01);
    EXPECT_TRUE(tper.read_locked());
}

TEST_F(OpalSessionTest, EnterpriseDriveHasNoOpalLockingSpAndOtherMethodsFail) {
    OpalModel enterprise = make_locked(true, OpalKind::kEnterprise);
    Bytes f = frame(0x07FE, 0, 257, start_session_payload(257, pin_));
    enterprise.if_send(1, 0x07FE, f.data(), 4096);
    // The PIN is the right one here, so the status is 0x0C and not the 0x01 of a bad credential:
    // what is lacking is the Opal Locking SP that the session names.
    EXPECT_EQ(status_of(receive(enterprise, 0x07FE).payload), 0x0C);
    EXPECT_FALSE(enterprise.session_open());
    EXPECT_TRUE(enterprise.read_locked());

    // Get on the global range, in a session or not, is not served.
    OpalModel tper = make_locked();
    Bytes get{0xF8, 0xA8, 0, 0, 8, 2, 0, 0, 0, 1, 0xA8, 0, 0, 0, 6, 0, 0, 0, 0x16, 0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};
    // The order matters because both rounds share one drive: once the second round opens the
    // session, the case without one can no longer be tested.
    for (const bool in_session : {false, true}) {
        if (in_session) {
            f = frame(0x07FE, 0, 257, start_session_payload(257, pin_));
            tper.if_send(1, 0x07FE, f.data(), 4096);
            ASSERT_EQ(status_of(receive(tper, 0x07FE).payload), 0);
        }
        f = frame(0x07FE, 0x1001, 257, get);
        tper.if_send(1, 0x07FE, f.data(), 4096);
        EXPECT_EQ(receive(tper, 0x07FE).payload, (Bytes{0xF0, 0xF1, 0xF9, 0xF0, 0x3F, 0, 0, 0xF1}));
    }
    EXPECT_TRUE(tper.read_locked());
}

}  // namespace
}  // namespace lumra::sim

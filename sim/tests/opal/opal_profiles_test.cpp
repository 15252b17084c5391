// The misbehaving TPers a host must survive, each chosen by the description or, for one call,
// by a fault rule; and the lock state a boot of the machine keeps for its processes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/sim_root.h"
#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/machine.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/state.h"
#include "opal_frames.h"

namespace lumra::sim {
namespace {

using namespace opal_test;
using nlohmann::json;

const Bytes kPin = pbkdf2_sha1("drive-key-0002", kTestSalt, 1000, 32);

class OpalProfileTest : public testing::FreshSimRoot {
protected:
    // Fault rules and the manual clock belong to the process and not to the fixture. Dropping them
    // here covers a test that a failed assertion ended before its own cleanup, so the next test
    // starts without them.
    void TearDown() override {
        faults::clear();
        clock::reset();
        testing::FreshSimRoot::TearDown();
    }

    // A locked Opal 2.0 drive with the given extra settings.
    static OpalModel drive(json extra, const std::string& name = "nvme3") {
        // The extra settings are merged over these defaults, so a test can override one as well as
        // add to them. The name matters too: models with the same name share their range state
        // within a boot, so tests that need a locked start use different names.
        json j = {{"version", "2.0"}, {"locked", true}, {"admin1_pin", hex(kPin)}};
        j.merge_patch(extra);
        return OpalModel(opal_desc_from_json(name, j));
    }
    // Sends one frame and takes its answer. Both commands must complete with 0, so a refusal by
    // the TPer is seen in the payload's status and not here.
    static Reply exchange(OpalModel& tper, const Bytes& f) {
        EXPECT_EQ(tper.if_send(1, 0x07FE, f.data(), uint32_t(f.size())), 0u);
        Bytes buf(4096);
        EXPECT_EQ(tper.if_recv(1, 0x07FE, buf.data(), 4096), 0u);
        return parse_reply(buf);
    }
    static Reply start(OpalModel& tper) { return exchange(tper, frame(0x07FE, 0, 257, start_session_payload(257, kPin))); }
    // The session number is a parameter because a drive can hand out another than 0x1001; the
    // tsn_equals_hsn case unlocks with 257.
    static Reply unlock(OpalModel& tper, uint32_t tsn) { return exchange(tper, frame(0x07FE, tsn, 257, unlock_payload())); }
    static Bytes discovery(OpalModel& tper) {
        Bytes buf(2048);
        EXPECT_EQ(tper.if_recv(1, 1, buf.data(), 2048), 0u);
        return buf;
    }
};

// The SyncSession parameters after the list opener: <HSN atom> <TSN atom>.
Bytes session_numbers(const Reply& r) {
    constexpr size_t kHead = 20;  // F8, two 9-byte UIDs, F0
    // A payload with nothing after the 20-byte head gives an empty result, which also keeps the
    // iterator below inside the payload.
    if (r.payload.size() <= kHead) return {};
    Bytes out(r.payload.begin() + kHead, r.payload.end());
    // Stops at the first end-of-list byte. This suits the numbers used here, as neither 0x0101 nor
    // 0x1001 contains an 0xF1 byte.
    const auto end = std::find(out.begin(), out.end(), 0xF1);
    return Bytes(out.begin(), end);
}

// Each check runs twice, on a drive whose description names the profile and on a plain drive
// struck by a fault rule, so both ways of asking for a fault must behave alike.
TEST_F(OpalProfileTest, ProfilesMisbehaveAsDescribed) {
    struct Case {
        const char* profile;
        std::function<void(OpalModel&)> check;
    } cases[] = {
        {"discovery_length_beyond_buffer",
         [](OpalModel& t) {
             const Bytes d = discovery(t);
             // The length field claims more than the 2048 bytes transferred. A host has to bound
             // its walk by its own buffer, and then still finds the SSC.
             EXPECT_GT(be32(&d[0]), 2048u);
             EXPECT_EQ(walk(d).ssc, 0x0203);  // the descriptors themselves are sound
         }},
        {"descriptor_past_buffer",
         [](OpalModel& t) {
             const Bytes d = discovery(t);
             // The length does not count its own four bytes, so 2044 + 4 describes exactly the
             // full page and looks plausible; the fault lies further in.
             EXPECT_EQ(be32(&d[0]), 2044u);
             // Descriptors start after the 48-byte header, and each takes 4 bytes plus the data
             // length in its fourth byte. The loop steps over those that fit, so it stops on the
             // one that does not; a descriptor at 48 with 16 data bytes would lead to 68.
             uint32_t at = 48;
             while (at + 4 + d[at + 3] <= 2048) at += 4 + d[at + 3];
             EXPECT_LE(at + 4, 2048u);        // a header inside the page
             EXPECT_GT(at + 4 + d[at + 3], 2048u);  // whose data runs past it
         }},
        {"zero_first_descriptor",
         [](OpalModel& t) {
             const Bytes d = discovery(t);
             // Byte 51 is 48 + 3, the length byte of the first descriptor.
             EXPECT_EQ(d[51], 0);
             EXPECT_EQ(walk(d).ssc, 0);  // a host that honours the rule reads nothing
         }},
        {"tsn_9_bytes",
         [](OpalModel& t) {
             const Reply r = start(t);
             EXPECT_EQ(status_of(r.payload), 0);
             // 0x89 announces nine bytes, one more than a 64-bit integer holds. The value is still
             // 0x1001, so the width alone is what a host's parser must cope with.
             EXPECT_EQ(session_numbers(r), (Bytes{0x82, 0x01, 0x01, 0x89, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01}));
         }},
        {"tsn_equals_hsn",
         [](OpalModel& t) {
             const Reply r = start(t);
             EXPECT_EQ(session_numbers(r), (Bytes{0x82, 0x01, 0x01, 0x82, 0x01, 0x01}));
             EXPECT_EQ(status_of(unlock(t, 257).payload), 0);  // the session is 257 indeed
             EXPECT_FALSE(t.read_locked());
         }},
        {"compacket_beyond_buffer",
         [](OpalModel& t) {
             const Reply r = start(t);
             // 4096 - 20 is the most that can follow the ComPacket header in this buffer, so the
             // stated length overruns it while the payload itself stays readable.
             EXPECT_GT(r.compacket_len, 4096u - 20);
             EXPECT_EQ(status_of(r.payload), 0);
         }},
        {"set_fail",
         [](OpalModel& t) {
             start(t);
             EXPECT_EQ(unlock(t, 0x1001).payload, (Bytes{0xF0, 0xF1, 0xF9, 0xF0, 0x3F, 0, 0, 0xF1}));
             EXPECT_TRUE(t.read_locked());
             EXPECT_TRUE(t.write_locked());
         }},
        {"set_truncated",
         [](OpalModel& t) {
             start(t);
             // The answer ends after the empty result list, before the end of data and the status.
             // A host cannot conclude from the missing status that the range is still locked.
             EXPECT_EQ(unlock(t, 0x1001).payload, (Bytes{0xF0, 0xF1}));
             EXPECT_FALSE(t.read_locked());  // the change is made, only its answer is cut
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        // The "d-" and "r-" prefixes keep the two drives' stored states apart. With one shared
        // name, the range opened by the first tsn_equals_hsn check would still be open for the
        // second, whose unlock check would then prove nothing.
        OpalModel by_description = drive({{"profiles", {c.profile}}}, std::string("d-") + c.profile);
        c.check(by_description);
        // The same misbehaviour for one call, from a fault rule on the method it concerns.
        const std::string p = c.profile;
        // A fault rule strikes at a named method, so the profile has to be matched to the one it
        // distorts. rfind(prefix, 0) == 0 is a starts-with test: "set_fail" goes to opal.Set,
        // "tsn_9_bytes" to opal.StartSession, and "zero_first_descriptor" falls through to
        // opal.Discovery.
        const char* method = p.rfind("set_", 0) == 0 ? "opal.Set"
                             : p.rfind("tsn_", 0) == 0 || p == "compacket_beyond_buffer" ? "opal.StartSession"
                                                                                         : "opal.Discovery";
        const int rule = faults::add({{"point", method}, {"action", {{"profile", p}}}});
        ASSERT_GT(rule, 0);
        OpalModel by_rule = drive(json::object(), std::string("r-") + c.profile);
        c.check(by_rule);
        // Every check calls the method concerned once, so a count of one shows that the rule was
        // really used and that nothing else set it off.
        EXPECT_EQ(faults::fired(rule), 1u);
        faults::remove(rule);
    }
}

TEST_F(OpalProfileTest, UnknownProfileIsRefused) {
    EXPECT_THROW(opal_desc_from_json("nvme3", {{"profiles", {"tsn_10_bytes"}}}), MachineError);
    // Three hex digits do not make whole bytes, so the PIN is rejected while the description is
    // parsed, before a model exists.
    EXPECT_THROW(opal_desc_from_json("nvme3", {{"admin1_pin", "abc"}}), MachineError);
}

TEST_F(OpalProfileTest, SlowTperAnswersEmptyWithDataOutstandingUntilItsReplyIsReady) {
    // Simulated time now moves by advance() alone, which makes the 300 ms delay exact and free of
    // real waiting.
    clock::set_manual(true);
    for (const bool by_rule : {false, true}) {
        SCOPED_TRACE(by_rule ? "fault rule" : "description");
        const int rule = by_rule ? faults::add({{"point", "opal.StartSession"}, {"action", {{"hold_ms", 300}}}}) : 0;
        OpalModel tper = by_rule ? drive(json::object(), "slow-rule") : drive({{"reply_delay_ms", 300}}, "slow-desc");
        const Bytes f = frame(0x07FE, 0, 257, start_session_payload(257, kPin));
        ASSERT_EQ(tper.if_send(1, 0x07FE, f.data(), 4096), 0u);
        Bytes buf(4096);
        // The five receives fall at 0, 50, 100, 150 and 200 ms after the send, and the loop leaves
        // the clock at 250. The advance after it reaches 300, the first moment the reply may be
        // taken.
        for (int i = 0; i < 5; ++i) {  // the host's 50 ms retries before the reply is ready
            tper.if_recv(1, 0x07FE, buf.data(), 4096);
            const Reply r = parse_reply(buf);
            EXPECT_EQ(be16(&buf[4]), 0x07FE);
            EXPECT_EQ(r.outstanding, 1u);
            EXPECT_EQ(r.compacket_len, 0u);
            clock::advance(std::chrono::milliseconds(50));
        }
        clock::advance(std::chrono::milliseconds(50));
        tper.if_recv(1, 0x07FE, buf.data(), 4096);
        EXPECT_EQ(status_of(parse_reply(buf).payload), 0);
        // Taken: the next receive finds nothing, and says nothing is outstanding.
        tper.if_recv(1, 0x07FE, buf.data(), 4096);
        EXPECT_EQ(parse_reply(buf).outstanding, 0u);
        EXPECT_EQ(parse_reply(buf).compacket_len, 0u);
        if (rule) {
            // The delay is tied to the session start, so the repeated receives do not use the rule
            // again.
            EXPECT_EQ(faults::fired(rule), 1u);
        }
    }
}

TEST_F(OpalProfileTest, RangeStateLastsForTheBootAndLockOnResetRelocksAtTheNext) {
    for (const bool lock_on_reset : {true, false}) {
        SCOPED_TRACE(lock_on_reset ? "LockOnReset" : "no LockOnReset");
        const std::string name = lock_on_reset ? "relocks" : "stays";
        const json settings = {{"version", "2.0"}, {"locked", true}, {"admin1_pin", hex(kPin)},
                               {"lock_on_reset", lock_on_reset}};
        {
            // This model is destroyed at the end of the block, so what the later lines see comes
            // from the state kept for the boot and not from this object.
            OpalModel tper = drive(settings, name);
            ASSERT_EQ(status_of(start(tper).payload), 0);
            ASSERT_EQ(status_of(unlock(tper, 0x1001).payload), 0);
        }
        // Another process of the same boot sees the range as the TPer left it.
        EXPECT_FALSE(opal_range_state(opal_desc_from_json(name, settings)).read_refused());
        EXPECT_FALSE(OpalModel(opal_desc_from_json(name, settings)).write_locked());
    }
    ASSERT_TRUE(reboot());
    EXPECT_TRUE(drive({{"lock_on_reset", true}}, "relocks").read_locked());
    EXPECT_TRUE(drive({{"lock_on_reset", true}}, "relocks").write_locked());
    // The description still says locked, as drive() sets it by default. The range stays open
    // because the state left before the reboot takes precedence when there is no LockOnReset.
    EXPECT_FALSE(drive({{"lock_on_reset", false}}, "stays").read_locked());

    // The controller's power-cycle hook relocks the same way within a boot.
    OpalModel tper = drive({{"lock_on_reset", true}}, "cycled");
    start(tper);
    unlock(tper, 0x1001);
    ASSERT_FALSE(tper.read_locked());
    tper.power_cycle();
    EXPECT_TRUE(tper.read_locked());
    // A power cycle ends the session as well as locking the range, so a host has to start a new
    // one before it can unlock again.
    EXPECT_FALSE(tper.session_open());
    EXPECT_TRUE(opal_range_state(opal_desc_from_json("cycled", {{"locked", true}})).write_refused());
}

}  // namespace
}  // namespace lumra::sim

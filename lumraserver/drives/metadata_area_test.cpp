// The metadata area of a block-device drive over a SAS disk of the simulated host: headers
// written by an encoder of the test (not the configuration store's) straight onto the disk,
// and every outcome of the drive's check.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "drive_host_test_support.h"
#include "lumraserver/platform/raw_io.h"
#include "lumraserver/platform/scsi_query.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lumra::test::DriveHost;

// Both halves differ in every byte, so swapped halves or a wrong byte order in the header cannot
// pass unnoticed.
constexpr uint64_t kUuidHigh = 0x1122334455667788, kUuidLow = 0x99AABBCCDDEEFF00;
constexpr uint64_t kEpoch = 5;

// Copies the value in the machine's own byte order, which matches the little-endian header only on
// a little-endian host. Nothing checks the range: at + sizeof v must stay within b.
template <class T>
void put(Bytes& b, size_t at, T v) {
    std::memcpy(&b[at], &v, sizeof v);
}

// One metadata copy as it lies on the disk: store() puts the header at the start of the area and
// the config 4096 bytes after it.
struct Copy {
    Bytes header = Bytes(4096, 0);
    Bytes config;
};

// The UUID in here is fixed, so a test that wants a foreign copy changes the header alone.
Bytes config_bytes(uint64_t epoch) {
    luapi::LumraConfig config;
    config.set_config_epoch(epoch);
    config.set_uuid_high(kUuidHigh);
    config.set_uuid_low(kUuidLow);
    (*config.mutable_pd_map_v3())[0].set_guid("lumra.blk:some-disk");
    std::string s;
    config.SerializeToString(&s);
    return Bytes(s.begin(), s.end());
}

// Starting from 0 gives the same result as zlib's own initial value, so this agrees with
// config_crc32 over the same bytes.
uint32_t crc(const Bytes& b, size_t n) { return uint32_t(crc32(0, b.data(), uInt(n))); }

// The current header form: magic, version 1, UUID halves, length and both checksums.
Copy current_copy(uint64_t epoch = kEpoch, uint64_t uuid_high = kUuidHigh) {
    // Bytes 0x10 to 0x17 stay zero, and that is what marks the current form: any other value there
    // is read as a legacy length.
    Copy c;
    c.config = config_bytes(epoch);
    std::memcpy(c.header.data(), "Quorvelin Magic", 16);
    put<uint64_t>(c.header, 0x18, 1);
    put<uint64_t>(c.header, 0x20, 1700000000);
    put<uint64_t>(c.header, 0x28, kUuidLow);
    put<uint64_t>(c.header, 0x30, uuid_high);
    put<uint32_t>(c.header, 0x38, uint32_t(c.config.size()));
    put<uint32_t>(c.header, 0x3C, crc(c.config, c.config.size()));
    // Must come last, because the sum covers bytes 0x00 to 0x3F and so includes the config's
    // length and checksum written just above.
    put<uint32_t>(c.header, 0x40, crc(c.header, 0x40));
    return c;
}

// Needed after a change below 0x40 when a test aims at a later step of the check; without it the
// header checksum would be refused first.
void reseal(Copy& c) { put<uint32_t>(c.header, 0x40, crc(c.header, 0x40)); }

class MetadataAreaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(lumra_os_scsi_get_path("naa.5FFFFFF000000000", path_), 0);
        drive_ = host_.create(DriveHost::record(2, "lumra.blk:" + path_, kPdtGenericBlk));
        ASSERT_EQ(drive_->state, kPdsUnconfiguredGood) << host_.log.text();
        // The metadata area starts right behind the sectors the drive offers, so with 1000 sectors
        // it would begin at byte 512000.
        area_ = drive_->nr_sects * 512;
    }
    // Works on copies because the disk call takes a writable buffer; its last argument is false
    // for a write and true for a read. A failed ASSERT in here leaves only this helper, not the
    // test that called it.
    void store(const Copy& c) {
        Bytes header = c.header;
        ASSERT_EQ(lumra_os_disk_rw(path_, header.data(), area_, header.size(), false), 0);
        Bytes config = c.config;
        if (!config.empty()) {
            ASSERT_EQ(lumra_os_disk_rw(path_, config.data(), area_ + 4096, config.size(), false),
                      0);
        }
    }
    // The expected epoch and UUID never vary, so the outcome depends only on the disk's content
    // and the drive's state and flags.
    int check() { return drive_->check_metadata(kEpoch, kUuidHigh, kUuidLow); }

    DriveHost host_;
    std::string path_;
    std::shared_ptr<LumraPhysicalDrive> drive_;
    uint64_t area_ = 0;
};

TEST_F(MetadataAreaTest, CurrentCopyOfThisConfigurationPasses) {
    store(current_copy());
    EXPECT_EQ(check(), 0) << host_.log.text();
    EXPECT_TRUE(host_.log.has("debug PD2: config in metadata valid and up-to-date"));
    EXPECT_EQ(drive_->state, kPdsUnconfiguredGood);
}

// Data that may be this system's, only stale or damaged: -22 and the drive left as it is.
TEST_F(MetadataAreaTest, DamagedOrStaleCopiesAreRefusedWithoutStateChange) {
    // Each damage starts from a sound copy and breaks one thing, so the expected line names the
    // first step that objects. An epoch one step away on either side shows that both older and
    // newer copies are refused.
    struct Case {
        const char* name;
        std::function<void(Copy&)> damage;
        std::string line;
    } cases[] = {
        {"older epoch", [](Copy& c) { c = current_copy(kEpoch - 1); },
         "warning PD2: config in metadata valid but outdated (4 < 5)"},
        {"newer epoch", [](Copy& c) { c = current_copy(kEpoch + 1); },
         "warning PD2: config in metadata valid but epoch invalid (6 > 5)"},
        {"version 2", [](Copy& c) { put<uint64_t>(c.header, 0x18, 2), reseal(c); },
         "warning PD2: invalid metadata version"},
        {"header checksum", [](Copy& c) { c.header[0x3F] ^= 1; },
         "warning PD2: invalid metadata checksum"},
        {"config checksum", [](Copy& c) { c.config[1] ^= 0x40; },
         "warning PD2: invalid config checksum in metadata"},
        {"unparsable config",
         [](Copy& c) {
             // The length and both checksums are made to fit the 64 bytes, which leaves only the
             // parser to object: a run of 0xFF is no valid protobuf tag.
             c.config.assign(64, 0xFF);
             put<uint32_t>(c.header, 0x38, 64);
             put<uint32_t>(c.header, 0x3C, crc(c.config, 64));
             reseal(c);
         },
         "warning PD2: failed to parse config in metadata"},
    };
    for (const Case& c : cases) {
        Copy copy = current_copy();
        c.damage(copy);
        store(copy);
        // Clearing the log ties the expected line to this case. The drive itself is shared by all
        // cases, which works because none of them may change its state.
        host_.log.clear();
        EXPECT_EQ(check(), -22) << c.name;
        EXPECT_TRUE(host_.log.has(c.line)) << c.name << "\n" << host_.log.text();
        EXPECT_EQ(drive_->state, kPdsUnconfiguredGood) << c.name;
    }
}

// Only the magic and the length at 0x10 are set. Version, UUID halves and checksums in the header
// stay zero, and the copy must still pass.
TEST_F(MetadataAreaTest, OldFormatIsAcceptedByItsLength) {
    Copy copy;
    copy.config = config_bytes(kEpoch);
    std::memcpy(copy.header.data(), "Quorvelin Magic", 16);
    put<uint32_t>(copy.header, 0x10, uint32_t(copy.config.size()));
    store(copy);
    EXPECT_EQ(check(), 0) << host_.log.text();
    EXPECT_TRUE(host_.log.has("debug PD2: detected old metadata format"));
}

// Data that cannot belong to this system: offline, never taken online again, and never
// written or wiped by it, also by the drive made again from its saved record after a restart
// (the check skips an offline drive then).
TEST_F(MetadataAreaTest, AnotherConfigurationsCopyMarksTheDriveOfflineAndStaysUntouched) {
    // Only the header's high UUID half differs. The config inside still carries this system's UUID
    // and the checksums fit, so the mismatch has to be found in the header.
    const Copy foreign = current_copy(kEpoch, 0xDEAD);
    store(foreign);
    EXPECT_EQ(check(), -22);
    EXPECT_TRUE(host_.log.has("error PD2: config UUID mismatch; mark offline"));
    EXPECT_EQ(drive_->state, kPdsOffline);

    // The write is refused with -13 but the wipe answers 0, so return values alone prove nothing;
    // reading the header back shows that neither reached the disk.
    auto untouched = [&](LumraPhysicalDrive& drive) {
        EXPECT_EQ(drive.apply_marker(kPdmOnline), -1);
        EXPECT_EQ(drive.state, kPdsOffline);
        const Bytes ours = current_copy().header;
        EXPECT_EQ(drive.write_metadata_region(0, ours.data(), ours.size()), -13);
        // The wipe looks at the state only once the drive carries metadata again.
        drive.flags &= ~kPdfDisabled;
        drive.update_state(0);
        EXPECT_EQ(drive.wipe_metadata(), 0);
        Bytes on_disk(4096);
        ASSERT_EQ(lumra_os_disk_rw(path_, on_disk.data(), area_, on_disk.size(), true), 0);
        EXPECT_EQ(on_disk, foreign.header);
    };
    untouched(*drive_);

    // Built before the reset because it reads the old drive's flags. The disabled flag is added
    // again since untouched() has just cleared it.
    auto record = DriveHost::record(2, "lumra.blk:" + path_, kPdtGenericBlk, drive_->flags | kPdfDisabled);
    drive_.reset();
    auto again = host_.create(record);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, kPdsOffline) << host_.log.text();
    // Here 0 means that nothing was compared, not that the copy is good: the foreign header is
    // still on the disk.
    EXPECT_EQ(again->check_metadata(kEpoch, kUuidHigh, kUuidLow), 0) << "offline: not checked";
    untouched(*again);
}

TEST_F(MetadataAreaTest, UnreadableOrUnknownHeadersMarkOffline) {
    struct Case {
        const char* name;
        std::function<void(Copy&)> damage;
        std::string line;
    } cases[] = {
        {"magic without its zero byte", [](Copy& c) { c.header[15] = '!'; },
         "error PD2: invalid metadata header; mark offline"},
        {"config longer than its region",
         [](Copy& c) { put<uint32_t>(c.header, 0x38, 0x200001), reseal(c); },
         "error PD2: failed to read config in metadata; mark offline"},
        // The legacy length is eight bytes: a non-zero high half makes the old form, whose
        // length no region holds, however sound the rest of the header looks.
        {"legacy length with only its high half set",
         [](Copy& c) { c.header[0x14] = 1, reseal(c); },
         "error PD2: failed to read config in metadata; mark offline"},
    };
    for (const Case& c : cases) {
        Copy copy = current_copy();
        c.damage(copy);
        store(copy);
        // The case before left the drive offline, and an offline drive is not checked. Unlike
        // after a UUID mismatch, the online marker does bring it back here.
        drive_->apply_marker(kPdmOnline);
        ASSERT_EQ(drive_->state, kPdsUnconfiguredGood) << c.name;
        host_.log.clear();
        EXPECT_EQ(check(), -22) << c.name;
        EXPECT_TRUE(host_.log.has(c.line)) << c.name << "\n" << host_.log.text();
        EXPECT_EQ(drive_->state, kPdsOffline) << c.name;
    }
}

// A blank area holds nothing of this system yet: a free drive stays free (its copy comes with
// the next save), a member without its copy goes offline.
TEST_F(MetadataAreaTest, ABlankAreaIsNoErrorForAFreeDriveOnly) {
    Copy blank = current_copy();
    // Only the header is zeroed; the config is still stored behind it, so the area counts as blank
    // by its header alone.
    blank.header.assign(4096, 0);
    store(blank);
    ASSERT_EQ(drive_->state, kPdsUnconfiguredGood);
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(host_.log.has("info PD2: metadata area blank; a free drive")) << host_.log.text();
    EXPECT_EQ(drive_->state, kPdsUnconfiguredGood);
    EXPECT_EQ(drive_->flags & kPdfDisabled, 0u);

    // The disk stays as it was and only the drive's role changes, so the same zeros now lead to
    // -22.
    drive_->assign_to_dg(0, false);
    ASSERT_EQ(drive_->state, kPdsOnline);
    host_.log.clear();
    EXPECT_EQ(check(), -22);
    EXPECT_TRUE(host_.log.has("error PD2: invalid metadata header; mark offline"))
        << host_.log.text();
    EXPECT_EQ(drive_->state, kPdsOffline);
}

TEST_F(MetadataAreaTest, ShortReadOfTheHeaderIsNoHeader) {
    store(current_copy());
    // The copy on the disk is sound, so only the short read can fail the check. The rule stays in
    // place until the end of the test and meets the last check too.
    const int rule = lumra::sim::faults::add(
        {{"point", "win32.ReadFile"}, {"count", 0}, {"action", {{"short", 512}}}});
    ASSERT_GT(rule, 0);
    EXPECT_EQ(check(), -22);
    EXPECT_TRUE(host_.log.has("error PD2: failed to read metadata header; mark offline"))
        << host_.log.text();
    EXPECT_EQ(drive_->state, kPdsOffline);

    EXPECT_EQ(check(), 0) << "an offline drive is not checked";
    // Disabled while its state still carries metadata (the flag set, the state not yet
    // derived): refused again, with no second state change.
    drive_->flags &= ~kPdfDisabled;
    drive_->update_state(0);
    // Two counts separate the causes: events equal to before shows that setting the flag raises no
    // event, and the count after the check shows that the refusal raises none either.
    const size_t events = host_.links.events->events.size();
    drive_->flags |= kPdfDisabled;
    const size_t before = host_.links.events->events.size();
    EXPECT_EQ(check(), -22);
    EXPECT_EQ(host_.links.events->events.size(), before);
    EXPECT_EQ(before, events);
    EXPECT_EQ(drive_->state, kPdsUnconfiguredGood);
    lumra::sim::faults::remove(rule);
}

TEST_F(MetadataAreaTest, RegionLimitsAndLegacyDrives) {
    // One byte above the 2097152 of region 1. Region 0 ends at 4096, so 4097 is refused there,
    // while a read of zero bytes succeeds.
    Bytes big(0x200001);
    EXPECT_EQ(drive_->read_metadata_region(1, big.data(), big.size()), -132);
    EXPECT_EQ(drive_->write_metadata_region(0, big.data(), 4097), -132);
    EXPECT_EQ(drive_->read_metadata_region(1, big.data(), 0), 0);
    EXPECT_TRUE(host_.log.has(
        "warning PD2: Internal read LUMRA_META_CONFIG size = 2097153 too large. Need <= 2097152"));

    // No copy was stored in this test, so the 0 from the check of a legacy drive does not vouch
    // for any metadata.
    drive_->flags |= kPdfNoMetadata;
    EXPECT_EQ(drive_->read_metadata_region(0, big.data(), 4096), -1);
    EXPECT_TRUE(host_.log.has("error PD2: can not internal read metadata in legacy PD"));
    EXPECT_EQ(drive_->write_metadata_region(0, big.data(), 4096), 0);
    EXPECT_EQ(check(), 0);
}

TEST_F(MetadataAreaTest, WipeZeroesTheStartOfTheArea) {
    store(current_copy());
    EXPECT_EQ(drive_->wipe_metadata(), 0);
    // Filled with 0xEE so that the zeros must come from the disk. The 0x8000 bytes span the 4096
    // of the header and the first 28672 of the config region.
    Bytes area(0x8000, 0xEE);
    ASSERT_EQ(lumra_os_disk_rw(path_, area.data(), area_, area.size(), true), 0);
    EXPECT_EQ(area, Bytes(0x8000, 0));
    drive_->apply_marker(kPdmOffline);
    // Skipping also returns 0, so only the log line tells it from a wipe that was done.
    EXPECT_EQ(drive_->wipe_metadata(), 0);
    EXPECT_TRUE(host_.log.has("info PD2: Skip wiping PD metadata in offline state"));
}

}  // namespace

/*
 * Drives LumraConfig::instance() from start to end: a test writes chosen bytes as the
 * configuration file, loads the store, and compares the log, the store and the file afterwards.
 * Wire builds those bytes field by field, which allows old formats and inconsistent contents. The
 * store is process-wide, so a loaded one has to be released before another file can be read, while
 * a refused load leaves none behind. Each save raises config_epoch by one, which makes the epoch
 * in the file a count of the saves that took place.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lumraserver/core/config_store.h"
#include "lumraserver/core/config_test_support.h"
#include "lumraserver/core/config_versions.h"
#include "lumraserver/platform/disk_enum.h"

namespace lumra {
namespace {

using test::Wire;
namespace w = test::wire;

// The version expected to be running, shown as 1.2.6-185 in the log. A file that stores this value
// skips the running-version step.
constexpr uint64_t kRunning = test::packed_version(1, 2, 6, 185);

class ConfigLoadTest : public test::StoreTest {};

// Both bounds are inclusive, as they are in the distribution that draws the halves. The range
// excludes 0, which matters because a current file with both halves 0 counts as having no UUID.
void expect_uuid_half(uint64_t half) {
    EXPECT_GE(half, 1ULL << 61);
    EXPECT_LE(half, 1ULL << 62);
}

TEST_F(ConfigLoadTest, MissingOrEmptyFileMakesANewConfigurationAndWritesIt) {
    for (bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "empty file" : "no file");
        if (empty_file) write_conf("");
        // Without this the second pass could match the UUID line logged by the first.
        log_.clear();
        auto store = LumraConfig::instance();
        ASSERT_TRUE(store);
        const luapi::LumraConfig on_disk = parse_conf();
        EXPECT_EQ(on_disk.config_ver(), 4u);
        EXPECT_EQ(on_disk.lumra_ver(), kRunning);
        // The new configuration is given epoch 0 and then saved once, which raises it to 1.
        EXPECT_EQ(on_disk.config_epoch(), 1u);
        EXPECT_EQ(on_disk.uuid_low(), store->uuid_low());
        EXPECT_EQ(on_disk.uuid_high(), store->uuid_high());
        expect_uuid_half(on_disk.uuid_low());
        expect_uuid_half(on_disk.uuid_high());
        // The halves are drawn separately, so equal values would point to one draw being used
        // twice.
        EXPECT_NE(on_disk.uuid_low(), on_disk.uuid_high());
        EXPECT_TRUE(on_disk.pd_map_v3().empty() && on_disk.dg_map().empty());
        const std::string uuid = store->uuid_text();
        // 16 bytes give 32 hex digits, and four dashes bring the text to 36 characters.
        EXPECT_EQ(uuid.size(), 36u);
        EXPECT_TRUE(log_.has("info Config UUID: " + uuid)) << log_.text();
        // Needed before the second pass, which would otherwise be handed the existing store and
        // never look at the file.
        release_store();
        ASSERT_EQ(lumra_os_write_file(get_conf_path(), ""), 0);
    }
}

// Every case fails before anything is saved, so the file must still hold exactly the bytes
// written. That keeps a configuration from a newer format usable by the program that wrote it.
TEST_F(ConfigLoadTest, UnusableFilesAreRefusedAndLeftUntouched) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string line;
    };
    // The garbage is given with an explicit length of 13: four 0xff bytes, eight characters and
    // the closing null. The format 0 case has virtual drive 1 but no 0, and offsets are built up
    // from the lower IDs. The format 2 case maps ID 0 to a GUID that has no drive entry.
    const Case cases[] = {
        {"newer format", Wire().varint(w::kConfigVer, 5).varint(w::kConfigEpoch, 9).str(),
         "error Detected config of newer version; abort..."},
        {"not a configuration", std::string("\xff\xff\xff\xff garbage", 13),
         "error Invalid Lumra config file: " + get_conf_path()},
        {"format 0 with a gap in its VD ids",
         Wire()
             .varint(w::kConfigVer, 0)
             .entry(w::kDgMap, 0,
                    Wire().varint(w::kDgId, 0).entry(w::kDgVds, 1, Wire().varint(w::kVdId, 1)))
             .str(),
         "error Failed to upgrade config from version 0 to 4"},
        {"format 2 naming a drive it has no record of",
         Wire().varint(w::kConfigVer, 2).entry(w::kPdIdMap, 0, std::string("nqn.a")).str(),
         "error Failed to upgrade config from version 2 to 4"},
    };
    // No release is needed between the cases, since instance() drops the store itself when it
    // refuses a file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_conf(c.bytes);
        log_.clear();
        EXPECT_FALSE(LumraConfig::instance());
        EXPECT_TRUE(log_.has(c.line)) << log_.text();
        // The UUID is logged as the last step of a successful load, so its absence shows that
        // loading stopped early.
        EXPECT_EQ(log_.text().find("Config UUID"), std::string::npos);
        EXPECT_EQ(read_conf(), c.bytes);
    }

    // A refusal leaves no store behind: the next call reads the file again.
    write_conf(Wire()
                   .varint(w::kConfigVer, 4)
                   .varint(w::kUuidLow, 7)
                   .varint(w::kUuidHigh, 8)
                   .varint(w::kLumraVer, kRunning)
                   .str());
    auto store = LumraConfig::instance();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->uuid_low(), 7u);
}

TEST_F(ConfigLoadTest, UnreadableFileIsRefused) {
    const std::string bytes = Wire().varint(w::kConfigVer, 4).str();
    write_conf(bytes);
    // The planted failure makes the read return an error other than a missing file. Only a missing
    // file may lead to a new configuration; treating this error alike would overwrite settings
    // that merely could not be read.
    ASSERT_GT(sim::faults::add({{"point", "win32.ReadFile"}, {"action", {{"fail", 23}}}}), 0);
    EXPECT_FALSE(LumraConfig::instance());
    // The fault is removed before read_conf() reads the file back.
    sim::faults::clear();
    // Only the start of the line is checked, because the rest is the error text supplied by the
    // system.
    EXPECT_NE(log_.text().find("error Failed to open config file " + get_conf_path() + ": "),
              std::string::npos)
        << log_.text();
    EXPECT_EQ(read_conf(), bytes);
}

TEST_F(ConfigLoadTest, SecondCallReturnsTheSameStoreWithoutReadingAgain) {
    auto first = LumraConfig::instance();
    ASSERT_TRUE(first);
    // These bytes must have no effect, because the existing store is returned before the file is
    // opened.
    write_conf("not read again");
    EXPECT_EQ(LumraConfig::instance(), first);

    // Once shutdown released it, the store is loaded anew.
    release_store();
    write_conf(Wire().varint(w::kConfigVer, 5).str());
    // A refusal of format 5 proves that the file was read again.
    EXPECT_FALSE(LumraConfig::instance());
}

// A missing UUID is filled in memory only. Until something saves the store, each new load of such
// a file draws a different UUID.
TEST_F(ConfigLoadTest, CurrentFileWithoutUuidGetsOneThatTheNextSaveStores) {
    const std::string bytes = Wire()
                                  .varint(w::kConfigVer, 4)
                                  .varint(w::kConfigEpoch, 41)
                                  .varint(w::kLumraVer, kRunning)
                                  .str();
    write_conf(bytes);
    auto store = LumraConfig::instance();
    ASSERT_TRUE(store);
    expect_uuid_half(store->uuid_low());
    expect_uuid_half(store->uuid_high());
    EXPECT_EQ(read_conf(), bytes);  // nothing to save for a current file

    // The epoch goes from 41 to 42, and this save is the first to write the UUID.
    ASSERT_EQ(store->save(), 0);
    const luapi::LumraConfig on_disk = parse_conf();
    EXPECT_EQ(on_disk.config_epoch(), 42u);
    EXPECT_EQ(on_disk.uuid_low(), store->uuid_low());
    EXPECT_EQ(on_disk.uuid_high(), store->uuid_high());
}

// Format 2 keys its drives by GUID and keeps a second map from ID to GUID. The upgrade joins the
// two into pd_map_v3, keyed by ID.
TEST_F(ConfigLoadTest, FormatTwoDrivesMoveToTheirIdsAndTheFileIsRewritten) {
    const Wire drive_a = Wire().varint(w::kPdId, 0).varint(w::kPdDgId, 0).varint(w::kPdFlags, 1);
    const Wire drive_b = Wire().varint(w::kPdId, 1).varint(w::kPdDgId, -1);
    write_conf(
        Wire()
            .varint(w::kConfigVer, 2)
            .varint(w::kLumraVer, kRunning)
            .varint(w::kUuidLow, 11)
            .varint(w::kUuidHigh, 12)
            .entry(w::kPdMap, "nqn.a", drive_a)
            .entry(w::kPdMap, "nqn.b", drive_b)
            .entry(w::kPdIdMap, 0, std::string("nqn.a"))
            .entry(w::kPdIdMap, 1, std::string("nqn.b"))
            .entry(w::kDgMap, 0,
                   Wire().varint(w::kDgId, 0).varint(w::kDgFlags, 2).varint(w::kDgSyncPos, 5))
            .entry(w::kDgMap, 1,
                   Wire().varint(w::kDgId, 1).varint(w::kDgFlags, 2).varint(w::kDgSyncPos, 0))
            .str());
    auto store = LumraConfig::instance();
    ASSERT_TRUE(store);
    EXPECT_TRUE(log_.has("info Detected config of previous version; upgrade config..."));
    EXPECT_TRUE(log_.has("info LUMRA config upgrade done"));

    const luapi::LumraConfig on_disk = parse_conf();
    EXPECT_EQ(on_disk.config_ver(), 4u);
    // The file has no epoch, which reads as 0, so 1 means a single save. The stored version equals
    // the running one, so the second step adds none.
    EXPECT_EQ(on_disk.config_epoch(), 1u);
    ASSERT_EQ(on_disk.pd_map_v3().size(), 2u);
    std::set<uint64_t> ids;
    for (const auto& [id, guid] : {std::pair<int32_t, std::string>{0, "nqn.a"}, {1, "nqn.b"}}) {
        const luapi::PhysicalDriveConfig& drive = on_disk.pd_map_v3().at(id);
        EXPECT_EQ(drive.guid(), guid);
        EXPECT_EQ(drive.pd_id(), id);
        EXPECT_NE(drive.flags() & luapi::PDF_NO_METADATA, 0u);
        EXPECT_EQ(drive.timeout_ms(), 120000u);
        EXPECT_EQ(drive.pd_type(), luapi::PDT_NVME_PCI);
        EXPECT_EQ(drive.uuid() & 0x3F, 0u);
        ids.insert(drive.uuid());
    }
    // The new flag is added to the stored value 1 and does not replace it.
    EXPECT_EQ(on_disk.pd_map_v3().at(0).flags(), 1u | luapi::PDF_NO_METADATA);
    EXPECT_EQ(on_disk.pd_map_v3().at(0).dg_id(), 0);
    EXPECT_EQ(ids.size(), 2u);
    // The two older maps stay in the file beside the new one.
    EXPECT_EQ(on_disk.pd_map().size(), 2u);
    EXPECT_EQ(on_disk.pd_id_map().size(), 2u);
    // Both groups have the same flags; the sync position decides. Group 0 had reached 5 and
    // becomes a background initialisation, group 1 is still at 0 and gets the default type.
    EXPECT_EQ(on_disk.dg_map().at(0).init_type(), luapi::DGIT_BACKGROUND);
    EXPECT_EQ(on_disk.dg_map().at(1).init_type(), luapi::DGIT_DEFAULT);
    EXPECT_EQ(on_disk.dg_map().at(0).uuid() & 0x3F, 1u);
    // Formats from 2 on keep their UUID.
    EXPECT_EQ(on_disk.uuid_low(), 11u);
    EXPECT_EQ(on_disk.uuid_high(), 12u);
}

// Format 0 stores sizes but no offsets, so each offset is the sum of the sizes with lower IDs: 0,
// then 100, then 100 + 50 = 150.
TEST_F(ConfigLoadTest, FormatZeroVirtualDrivesGetOffsetsLinksAndANewUuid) {
    Wire group = Wire().varint(w::kDgId, 3);
    const uint64_t blocks[] = {100, 50, 25};
    for (int vd = 2; vd >= 0; --vd) {  // stored order carries no meaning
        group.entry(
            w::kDgVds, vd,
            Wire().varint(w::kVdDgId, 3).varint(w::kVdId, vd).varint(w::kVdBlockNum, blocks[vd]));
    }
    write_conf(Wire()
                   .varint(w::kConfigVer, 0)
                   .varint(w::kUuidLow, 1)
                   .varint(w::kUuidHigh, 2)
                   .entry(w::kDgMap, 3, group)
                   .str());
    auto store = LumraConfig::instance();
    ASSERT_TRUE(store);
    const luapi::LumraConfig on_disk = parse_conf();
    const auto& vds = on_disk.dg_map().at(3).virtual_drives_map();
    ASSERT_EQ(vds.size(), 3u);
    const uint64_t offsets[] = {0, 100, 150};
    for (int vd = 0; vd < 3; ++vd) {
        EXPECT_EQ(vds.at(vd).block_offset(), offsets[vd]) << vd;
        EXPECT_EQ(vds.at(vd).cache_dg_vd_id(), -1) << vd;
        EXPECT_EQ(vds.at(vd).uuid() & 0x3F, 2u) << vd;
    }
    // The stored halves 1 and 2 lie far below the generated range, so passing this check means
    // they were replaced.
    expect_uuid_half(on_disk.uuid_low());
    expect_uuid_half(on_disk.uuid_high());
    EXPECT_EQ(on_disk.config_ver(), 4u);
}

// Two NVMe controllers of the simulated machine, by the NQN that a drive's GUID is.
std::string present_nqn(int n) {
    return "nqn.2024-01.org.example.lumrasim:nvme" + std::to_string(n);
}

TEST_F(ConfigLoadTest, OldRunningVersionRestartsSyncsAndMarksHealthyGroupsDirty) {
    std::string path;
    // Group 1 can only be marked dirty if its drives are present, so the test stops here when the
    // simulated controller cannot be found.
    ASSERT_EQ(lumra_os_nvme_get_path(present_nqn(0), path, false), 0) << "simulated machine";

    const std::string a = present_nqn(0), b = present_nqn(1), gone = "nqn.2019-01.example:gone";
    // The group is taken by value and returned with its members numbered from 0 in the order
    // given.
    auto members = [](Wire group, std::initializer_list<std::string> guids) {
        int i = 0;
        for (const std::string& guid : guids) group.entry(w::kDgMembers, i++, guid);
        return group;
    };
    // The sync position 777 is a marker: still 777 afterwards means untouched, 0 means the sync
    // was started over.
    auto group = [](int id, int mode, uint32_t flags) {
        return Wire()
            .varint(w::kDgId, id)
            .varint(w::kDgMode, mode)
            .varint(w::kDgFlags, flags)
            .varint(w::kDgSyncPos, 777);
    };
    // The format is current and the UUID is set, so the old version 1.2.2-7 is the only reason to
    // change this file.
    Wire conf =
        Wire()
            .varint(w::kConfigVer, 4)
            .varint(w::kUuidLow, 1)
            .varint(w::kUuidHigh, 2)
            .varint(w::kLumraVer, test::packed_version(1, 2, 2, 7))
            .entry(w::kPdMap, a, Wire().varint(w::kPdFlags, 1))
            .entry(w::kPdMap, b, Wire())
            .entry(w::kPdMap, gone, Wire())
            .entry(w::kPdMap, "nqn.degraded", Wire().varint(w::kPdFlags, luapi::PDF_DEGRADED));
    // Each group varies one condition: mode, a flag already set, or the state of a member. Group 1
    // is the plain healthy case that the others are measured against.
    conf.entry(w::kDgMap, 0, members(group(0, luapi::DGM_RAID5, luapi::DGF_INIT), {a, b}))
        .entry(w::kDgMap, 1, members(group(1, luapi::DGM_RAID1, 0), {a, b}))
        .entry(w::kDgMap, 2, members(group(2, luapi::DGM_RAID0, luapi::DGF_INIT), {a, b}))
        .entry(w::kDgMap, 3, members(group(3, luapi::DGM_RAID1, 0), {a, gone}))
        .entry(w::kDgMap, 4, members(group(4, luapi::DGM_RAID1, 0), {a, "nqn.degraded"}))
        .entry(w::kDgMap, 5, members(group(5, luapi::DGM_RAID5, luapi::DGF_RESCUE), {a, b}))
        .entry(w::kDgMap, 6, members(group(6, luapi::DGM_RAID10, luapi::DGF_RESYNC), {a, b}));
    write_conf(conf.str());

    auto store = LumraConfig::instance();
    ASSERT_TRUE(store);
    EXPECT_TRUE(
        log_.has("info Detected old Lumra version 1.2.2-7; upgrade Lumra version to "
                 "v1.2.6-185..."))
        << log_.text();
    EXPECT_TRUE(log_.has("warning Not found guid: " + gone)) << log_.text();
    EXPECT_TRUE(log_.has("info LUMRA running version upgrade done"));

    const luapi::LumraConfig on_disk = parse_conf();
    EXPECT_EQ(on_disk.lumra_ver(), kRunning);
    // Restarting the syncs, marking groups and raising the version are all written by one save.
    EXPECT_EQ(on_disk.config_epoch(), 1u);
    struct Expect {
        int dg_id;
        uint32_t flags;
        uint64_t sync_pos;
    };
    const Expect expected[] = {
        {0, luapi::DGF_INIT, 0},      // initialisation starts again
        {1, luapi::DGF_DIRTY, 777},   // healthy and present: resynchronised
        {2, luapi::DGF_INIT, 777},    // RAID0: untouched
        {3, 0, 777},                  // a member is missing
        {4, 0, 777},                  // a member is degraded
        {5, luapi::DGF_RESCUE, 777},  // rescue: untouched
        {6, luapi::DGF_RESYNC, 0},    // resync starts again
    };
    for (const Expect& e : expected) {
        EXPECT_EQ(on_disk.dg_map().at(e.dg_id).flags(), e.flags) << e.dg_id;
        EXPECT_EQ(on_disk.dg_map().at(e.dg_id).sync_pos(), e.sync_pos) << e.dg_id;
    }
}

// Only a stored version below the running one is raised. A newer one, here 1.3.0-1, is accepted
// and kept, unlike a newer format, which is refused.
TEST_F(ConfigLoadTest, RunningVersionStepLeavesNewerConfigurationsAlone) {
    const Wire raid1 = Wire().varint(w::kDgId, 0).varint(w::kDgMode, luapi::DGM_RAID1);
    struct Case {
        uint64_t stored;
        uint64_t after;
        bool saved;
    };
    const Case cases[] = {
        {test::packed_version(1, 2, 3, 0), kRunning, true},  // raised, groups untouched
        {kRunning, kRunning, false},                         // same version
        {test::packed_version(1, 3, 0, 1), test::packed_version(1, 3, 0, 1), false},  // newer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(version_text(c.stored));
        // Format and UUID are given so that neither causes a change, leaving the version as the
        // only difference between the cases.
        const std::string bytes = Wire()
                                      .varint(w::kConfigVer, 4)
                                      .varint(w::kUuidLow, 1)
                                      .varint(w::kUuidHigh, 2)
                                      .varint(w::kLumraVer, c.stored)
                                      .entry(w::kDgMap, 0, raid1)
                                      .str();
        write_conf(bytes);
        auto store = LumraConfig::instance();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->message().lumra_ver(), c.after);
        EXPECT_EQ(store->message().dg_map().at(0).flags(), 0u);
        // A save raises the epoch, so the bytes differ whenever one took place, even if nothing
        // else had changed.
        EXPECT_EQ(read_conf() != bytes, c.saved);
        // Lets the next case read its own file instead of getting this store back.
        release_store();
    }
}

}  // namespace
}  // namespace lumra

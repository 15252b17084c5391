/*
 * Saves the store's configuration onto disks of the simulated machine and reads the disks back to
 * check what a save left there. The fixture puts four drives on four disks and keeps them both in
 * a list and in the map that save() takes. A save runs through the drive layer's region writer
 * down to internal_io(), which counts the request and transfers it; read_region() goes to the same
 * disk directly, so reading back leaves the count alone. copy_on() then joins the two regions: it
 * takes length and checksum from the header and parses the configuration they describe.
 */
#include <atomic>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lumrasim/faults.h>
#include <zlib.h>

#include "lumraserver/core/config_store.h"
#include "lumraserver/core/config_test_support.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/host/metadata_region.h"
#include "lumraserver/platform/disk_enum.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/raw_io.h"

namespace lumra {
namespace {

// A drive on a disk of the simulated machine: the drive layer's own metadata-area writer, with
// internal I/O through the platform's raw transfers, as the block-backed kinds do it.
class DiskDrive : public LumraPhysicalDrive {
  public:
    // usable_sectors decides where the metadata area begins, right behind the data: 524288 sectors
    // of 512 bytes put it at byte 268435456. The state starts as online because gets_config_copy()
    // turns down a drive whose state carries no metadata.
    DiskDrive(lumra::IPCPage* page, const luapi::PhysicalDriveConfig& config, std::string path,
              uint64_t usable_sectors)
        : LumraPhysicalDrive(nullptr, nullptr, nullptr, nullptr, page, config) {
        devpath = std::move(path);
        nr_sects = usable_sectors;
        state = kPdsOnline;
    }

    bool needs_zero_fill() const override { return false; }
    int dealloc() override { return 0; }
    int get_vwc(bool& enabled) override {
        enabled = false;
        return 0;
    }
    int set_vwc(bool) override { return 0; }
    int internal_io(InternalIoRequest& request) override {
        // Counted before the transfer and whatever its type, so a request that fails counts too.
        // The failing-header test relies on this when it expects 1, not 0, for the drive it cannot
        // reach.
        ++writes;
        return lumra_os_disk_rw(devpath, reinterpret_cast<void*>(request.buffer), request.offset,
                                request.length, request.type == kInternalIoRead);
    }
    int hot_plugged() override { return 0; }
    int hot_removed() override { return 0; }

    // What a reader finds in the region.
    std::string read_region(uint32_t region, uint64_t length) const {
        // Rounded up to whole 4 KiB blocks for the disk transfer: a length of 10050 reads 12288
        // bytes, and the return below cuts the result back to 10050, dropping the zero fill.
        std::vector<uint8_t> blocks((length + 4095) / 4096 * 4096, 0);
        EXPECT_EQ(
            lumra_os_disk_rw(devpath, blocks.data(),
                             nr_sects * 512 + kMetadataRegions[region].offset, blocks.size(), true),
            0);
        return std::string(blocks.begin(), blocks.begin() + static_cast<long>(length));
    }

    std::atomic<int> writes{0};
};

// The header as the client's restore reads it back, field by field.
struct ReadHeader {
    explicit ReadHeader(const std::string& bytes) : raw(bytes) {}
    template <class T>
    T at(size_t offset) const {
        // Copied out with memcpy because the string's bytes need not be aligned for T. Nothing
        // checks the offset, so raw must reach past it; the callers here read 4096 bytes.
        T value;
        std::memcpy(&value, raw.data() + offset, sizeof value);
        return value;
    }
    // The literal's length is given as 16 so that its closing '\0' takes part in the comparison;
    // without it the string would end after 15 bytes.
    bool magic() const { return raw.compare(0, 16, std::string("Quorvelin Magic\0", 16)) == 0; }
    // The checksum at 0x40 covers the 64 bytes in front of it, which include the configuration's
    // length at 0x38 and its checksum at 0x3C.
    bool header_crc_ok() const {
        return at<uint32_t>(0x40) == crc32(0, reinterpret_cast<const Bytef*>(raw.data()), 0x40);
    }
    std::string raw;
};

// 320 MiB disks with the 64 MiB metadata area behind 256 MiB of data.
constexpr uint64_t kUsableSectors = 256ull * 1024 * 1024 / 512;

class ConfigSaveTest : public test::StoreTest {
  protected:
    void SetUp() override {
        // A std::set hands the paths out sorted, so index i in paths_ and drives_, pd_id i and the
        // GUID "nqn.drive" plus i all mean the same disk.
        std::set<std::string> disks;
        lumra_os_enum_disks(disks, false, true);
        ASSERT_GE(disks.size(), 4u);
        int32_t id = 0;
        for (const std::string& path : disks) {
            if (id == 4) break;
            paths_.push_back(path);
            luapi::PhysicalDriveConfig record;
            record.set_pd_id(id);
            record.set_guid("nqn.drive" + std::to_string(id));
            record.set_pd_type(luapi::PDT_NVME_PCI);
            auto drive = std::make_shared<DiskDrive>(&page_, record, path, kUsableSectors);
            drives_.push_back(drive);
            // The map shares the object with drives_, so a type, state or flag that a test changes
            // through drives_ is what the next save sees.
            map_[record.guid()] = drive;
            ++id;
        }
        store_ = LumraConfig::instance();
        ASSERT_TRUE(store_);
    }

    // Reads the header first, since only it tells how many bytes behind the region's start belong
    // to the configuration. A header and a configuration from different saves show up here as a
    // checksum mismatch.
    luapi::LumraConfig copy_on(const DiskDrive& drive) const {
        const ReadHeader header(drive.read_region(kMetaHeaderRegion, 4096));
        EXPECT_TRUE(header.magic());
        EXPECT_TRUE(header.header_crc_ok());
        const std::string copy = drive.read_region(kMetaConfigRegion, header.at<uint32_t>(0x38));
        EXPECT_EQ(header.at<uint32_t>(0x3C), crc32(0, reinterpret_cast<const Bytef*>(copy.data()),
                                                   static_cast<uInt>(copy.size())));
        luapi::LumraConfig conf;
        EXPECT_TRUE(conf.ParseFromString(copy));
        return conf;
    }

    lumra::IPCPage page_{};
    std::vector<std::string> paths_;
    std::vector<std::shared_ptr<DiskDrive>> drives_;
    PhysicalDriveMap map_;
    std::shared_ptr<LumraConfig> store_;
};

TEST_F(ConfigSaveTest, EveryEligibleDriveGetsTheHeaderAndTheFilesBytes) {
    ASSERT_EQ(store_->add_pd_config("nqn.drive0", luapi::PDT_NVME_PCI, 0, 0, 1, 0, 0), 0);
    luapi::LedConfig led;
    led.set_vendor(std::string(10007, 'v'));  // a copy of several blocks and a part block
    store_->set_led_config(led);
    ASSERT_EQ(store_->save(&map_), 0);
    const std::string file = read_conf();
    for (const auto& drive : drives_) {
        const ReadHeader header(drive->read_region(kMetaHeaderRegion, 4096));
        ASSERT_TRUE(header.magic()) << drive->pd_id;
        EXPECT_EQ(header.at<uint64_t>(0x10), 0u);
        EXPECT_EQ(header.at<uint64_t>(0x18), 1u);
        EXPECT_EQ(header.at<uint64_t>(0x28), store_->uuid_low());
        EXPECT_EQ(header.at<uint64_t>(0x30), store_->uuid_high());
        // The header carries the length without the fill: a file of 10050 bytes takes up 12288 on
        // the drive but is still recorded as 10050.
        EXPECT_EQ(header.at<uint32_t>(0x38), file.size());
        EXPECT_TRUE(header.header_crc_ok());
        const uint64_t now = static_cast<uint64_t>(time(nullptr));
        // The store's clock and time() are read at different moments, so the two may lie up to 600
        // seconds apart.
        EXPECT_NEAR(static_cast<double>(header.at<uint64_t>(0x20)), static_cast<double>(now), 600);
        EXPECT_EQ(drive->read_region(kMetaConfigRegion, file.size()), file);
    }
    EXPECT_TRUE(log_.has("debug PD3: metadata updated successfully")) << log_.text();
}

TEST_F(ConfigSaveTest, TwoSavesGiveCopiesOneEpochApartUnderOneUuid) {
    ASSERT_EQ(store_->save(&map_), 0);
    const luapi::LumraConfig first = copy_on(*drives_[1]);
    const ReadHeader first_header(drives_[1]->read_region(kMetaHeaderRegion, 4096));
    ASSERT_EQ(store_->save(&map_), 0);
    const luapi::LumraConfig second = copy_on(*drives_[1]);
    const ReadHeader second_header(drives_[1]->read_region(kMetaHeaderRegion, 4096));
    // save() raises the epoch once before it serializes, so the file, the copies and the store in
    // memory all carry the same new number.
    EXPECT_EQ(second.config_epoch(), first.config_epoch() + 1);
    EXPECT_EQ(second.config_epoch(), store_->config_epoch());
    EXPECT_EQ(parse_conf().config_epoch(), store_->config_epoch());
    EXPECT_EQ(first_header.at<uint64_t>(0x28), second_header.at<uint64_t>(0x28));
    EXPECT_EQ(first_header.at<uint64_t>(0x30), second_header.at<uint64_t>(0x30));
}

TEST_F(ConfigSaveTest, OnlyRealDrivesInAMetadataStateWithAMetadataAreaGetACopy) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t state;
        uint32_t flags;
        bool copy;
    };
    // Each row below the first three differs from the accepted "online" row in one respect, so a
    // wrong answer points at the one condition of gets_config_copy() that decided it.
    const Case cases[] = {
        {"online", luapi::PDT_NVME_PCI, luapi::PDS_ONLINE, 0, true},
        {"rebuild", luapi::PDT_SCSI, luapi::PDS_REBUILD, 0, true},
        {"unconfigured good", luapi::PDT_GENERIC_BLK, luapi::PDS_UNCONFIGURED_GOOD, 0, true},
        {"fake", luapi::PDT_FAKE, luapi::PDS_ONLINE, 0, false},
        {"offline", luapi::PDT_NVME_PCI, luapi::PDS_OFFLINE, 0, false},
        {"failed", luapi::PDT_NVME_PCI, luapi::PDS_FAILED, 0, false},
        {"missing", luapi::PDT_NVME_PCI, luapi::PDS_MISSING, 0, false},
        {"unconfigured bad", luapi::PDT_NVME_PCI, luapi::PDS_UNCONFIGURED_BAD, 0, false},
        {"no metadata", luapi::PDT_NVME_PCI, luapi::PDS_ONLINE, luapi::PDF_NO_METADATA, false},
    };
    DiskDrive& drive = *drives_[0];
    PhysicalDriveMap one{{"nqn.drive0", drives_[0]}};
    for (const Case& c : cases) {
        drive.pd_type = c.type;
        drive.state = c.state;
        drive.flags = c.flags;
        drive.writes = 0;
        EXPECT_EQ(gets_config_copy(drive), c.copy) << c.name;
        // Leaving a drive out is no error: no task is added for it, and the save still returns 0.
        ASSERT_EQ(store_->save(&one), 0) << c.name;
        // Two writes make up a copy, the header and then the configuration.
        EXPECT_EQ(drive.writes, c.copy ? 2 : 0) << c.name;
    }
}

TEST_F(ConfigSaveTest, WithoutDrivesOnlyTheFileIsWritten) {
    const uint64_t epoch = store_->config_epoch();
    for (const auto& drive : drives_) drive->writes = 0;
    EXPECT_EQ(store_->save(), 0);
    EXPECT_EQ(store_->save(nullptr), 0);
    // save() and save(nullptr) are the same file-only call, and both raise the epoch, hence two
    // above the starting value.
    EXPECT_EQ(parse_conf().config_epoch(), epoch + 2);
    for (const auto& drive : drives_) EXPECT_EQ(drive->writes, 0);
}

TEST_F(ConfigSaveTest, DriveFailingItsHeaderWriteLeavesTheOthersWritten) {
    ASSERT_EQ(store_->save(&map_), 0);  // every drive holds the previous epoch
    const uint64_t previous = store_->config_epoch();
    // Cuts a piece out of the second disk's path for the fault's pattern, so that the other disks
    // stay reachable. The path has to contain "5&", or substr() throws.
    const std::string key = paths_[1].substr(paths_[1].find("5&"), 10);
    // The drive cannot be reached for its header write.
    ASSERT_GT(sim::faults::add({{"point", "win32.CreateFileW"},
                                {"match", {{"path", "*" + key + "*"}}},
                                {"count", 1},
                                {"action", {{"fail", 1117}}}}),
              0);
    // The first save has already counted two writes per drive, so the counters start again here.
    for (const auto& drive : drives_) drive->writes = 0;
    log_.clear();
    EXPECT_EQ(store_->save(&map_), -kEACCES);
    sim::faults::clear();
    EXPECT_TRUE(log_.has("error Failed to write meta header to PD1 ")) << log_.text();
    EXPECT_TRUE(log_.has("error Failed to write config to metadata")) << log_.text();
    EXPECT_EQ(drives_[1]->writes, 1);  // the header only: no configuration after it
    EXPECT_EQ(drives_[2]->writes, 2);
    // write_copy() stops at the failed header, so the old header still stands over the old
    // configuration. Had the configuration gone out regardless, copy_on() would find a checksum
    // that no longer fits.
    EXPECT_EQ(copy_on(*drives_[1]).config_epoch(), previous);
    for (int i : {0, 2, 3}) EXPECT_EQ(copy_on(*drives_[i]).config_epoch(), previous + 1) << i;
}

TEST_F(ConfigSaveTest, ConfigurationTooLargeForItsRegionFailsAfterTheFile) {
    luapi::LedConfig led;
    // 0x200001 is 2097153 bytes, one more than 2 MiB for the vendor text alone.
    // copy_in_whole_blocks() then leaves the copy unpadded, and the drive's refusal becomes the
    // result of the save.
    led.set_vendor(std::string(0x200001, 'v'));  // more than the 2 MiB region holds
    store_->set_led_config(led);
    EXPECT_EQ(store_->save(&map_), -kEOVERFLOW);
    // The file is written before the drives, so it already holds the new epoch although the save
    // reports an error.
    EXPECT_EQ(parse_conf().config_epoch(), store_->config_epoch());
    EXPECT_TRUE(log_.has("error Failed to write config to PD0 ")) << log_.text();
}

TEST_F(ConfigSaveTest, FailedFileWriteWritesNoDriveAndKeepsTheOldFile) {
    ASSERT_EQ(store_->save(), 0);
    const std::string before = read_conf();
    const uint64_t epoch = store_->config_epoch();
    // The fault has no count and stays in force until it is cleared; its code 112 comes back
    // negated as the result of save().
    ASSERT_GT(sim::faults::add({{"point", "win32.WriteFile"},
                                {"match", {{"path", "*lumra.conf*"}}},
                                {"action", {{"fail", 112}}}}),
              0);
    log_.clear();
    EXPECT_EQ(store_->save(&map_), -112);
    sim::faults::clear();
    // The epoch goes up before the write and is not taken back on failure, so memory is now one
    // ahead of the file.
    EXPECT_EQ(store_->config_epoch(), epoch + 1);
    EXPECT_TRUE(log_.has("error Failed to write config to file " + get_conf_path())) << log_.text();
    EXPECT_EQ(read_conf(), before);
    // With no drives named to go ahead of the file, the copies come after it, and a failed file
    // write returns before any is started.
    for (const auto& drive : drives_) EXPECT_EQ(drive->writes, 0);
}

TEST_F(ConfigSaveTest, DriveKeyCopiesAreNeverStored) {
    ASSERT_EQ(store_->set_sed_key("nqn.drive0", 0, "the-range-zero-key"), 0);
    ASSERT_EQ(store_->add_pd_config("nqn.drive0", luapi::PDT_NVME_PCI, 0, 0, 1, 0, 0), 0);
    // Makes sure there is a copy to leave out; otherwise the checks for an empty key below would
    // pass without testing anything.
    ASSERT_EQ(store_->message().pd_map_v3().at(0).sed_key(), "the-range-zero-key");
    (*store_->message().mutable_pd_map())["nqn.legacy"].set_sed_key("legacy-copy");
    ASSERT_EQ(store_->save(&map_), 0);

    for (const luapi::LumraConfig& stored : {parse_conf(), copy_on(*drives_[0])}) {
        EXPECT_EQ(stored.pd_map_v3().at(0).sed_key(), "");
        EXPECT_EQ(stored.pd_map().at("nqn.legacy").sed_key(), "");
        // Just the copies in the drive records are held back. The protected key under sed_conf has
        // to be stored, or it would be lost at a restart.
        EXPECT_EQ(stored.sed_conf().key_map().at("nqn.drive0").range_key().size(), 1u);
    }
    EXPECT_EQ(read_conf().find("the-range-zero-key"), std::string::npos);
    // The running drives keep their copy.
    EXPECT_EQ(store_->message().pd_map_v3().at(0).sed_key(), "the-range-zero-key");
    // SedKeyCopiesOut swaps the copies back when its scope ends, right after serialization.
    EXPECT_EQ(store_->get_sed_key("nqn.drive0", 0), "the-range-zero-key");
}

}  // namespace
}  // namespace lumra

namespace lumra {
namespace {

TEST_F(ConfigSaveTest, DrivesAcceptTheCopyOfTheirSave) {
    for (size_t vendor_bytes : {size_t{0}, size_t{10007}}) {
        SCOPED_TRACE(vendor_bytes);
        luapi::LedConfig led;
        led.set_vendor(std::string(vendor_bytes, 'v'));
        store_->set_led_config(led);
        ASSERT_EQ(store_->save(&map_), 0);
        for (const auto& drive : drives_) {
            // The store's epoch rises with each save, so the second round passes only if the drive
            // holds the copy of that round.
            EXPECT_EQ(drive->check_metadata(store_->config_epoch(), store_->uuid_high(),
                                            store_->uuid_low()),
                      0)
                << drive->pd_id << "\n"
                << log_.text();
        }
    }
}


// A save of the file alone (no drives) leaves the file ahead of the last whole save: a later
// save that finds the configuration equal to that whole save still writes, or the file would
// keep the newer state the configuration has left again.
TEST_F(ConfigSaveTest, AFileOnlySaveIsNotTakenForTheLastWholeSave) {
    luapi::LedConfig led;
    led.set_vendor("first");
    store_->set_led_config(led);
    ASSERT_EQ(store_->save(&map_), 0);
    led.set_vendor("second");
    store_->set_led_config(led);
    // Clears the remembered image. If it survived, going back to "first" would match it,
    // save_if_changed() would return 1, and the file would stay at "second".
    ASSERT_EQ(store_->save(), 0);
    ASSERT_EQ(parse_conf().led_conf().vendor(), "second");
    led.set_vendor("first");
    store_->set_led_config(led);
    EXPECT_EQ(store_->save_if_changed(map_), 0);
    EXPECT_EQ(parse_conf().led_conf().vendor(), "first");
    EXPECT_EQ(copy_on(*drives_[0]).led_conf().vendor(), "first");
    // Unchanged since that whole save: nothing is written.
    EXPECT_EQ(store_->save_if_changed(map_), 1);
}

}  // namespace
}  // namespace lumra

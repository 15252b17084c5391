// The Opal device against the simulated host's TPer model (sim/opal), which decodes frames on
// its own, and against a scripted transport for what the model cannot be made to answer.
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "drive_host_test_support.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"
#include "nvme_pci_drive.h"
#include "opal_device.h"
#include "opal_uids.h"

// Every block given back to the heap while a test watches is searched for the watched bytes
// (a key, a credential) before it goes.
namespace freed_watch {
std::atomic<bool> watching{false};
std::atomic<int> found{0};
unsigned char patterns[2][64];
size_t lengths[2] = {0, 0};

void inspect(void* block) {
    if (block == nullptr || !watching.load(std::memory_order_acquire)) return;
    const size_t size = malloc_usable_size(block);
    for (int i = 0; i < 2; ++i)
        if (lengths[i] != 0 && memmem(block, size, patterns[i], lengths[i]) != nullptr) ++found;
}
}  // namespace freed_watch

// The allocation that pairs with these releases, also under the sanitizers. GCC, inlining the
// replaced operators into the library's allocators, takes their std::free for a release of
// memory from operator new; here both are malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    freed_watch::inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    freed_watch::inspect(block);
    std::free(block);
}
#pragma GCC diagnostic pop

namespace {

using Bytes = std::vector<uint8_t>;
using lumra::test::DriveHost;
using lumra::test::nvme_nqn;

constexpr char kKey[] = "sed-key-of-nvme3";

// The credential the drive was provisioned with, derived here from the documented salt (or
// another one).
Bytes admin1_pin(const std::string& key, const std::string& salt = "Lumra-Opal-Admin1-v1") {
    Bytes pin(32);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(key.data(), int(key.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()),
                                     int(salt.size()), 75000, int(pin.size()), pin.data()),
              1);
    return pin;
}
std::string admin1_pin_hex(const std::string& key,
                           const std::string& salt = "Lumra-Opal-Admin1-v1") {
    std::string hex;
    char two[3];
    for (unsigned char b : admin1_pin(key, salt)) std::snprintf(two, sizeof two, "%02x", b), hex += two;
    return hex;
}

DriveHost::MachineEdit nvme3_opal(nlohmann::json settings) {
    return [settings](nlohmann::json& m) { m["opal"]["nvme3"] = settings; };
}

nlohmann::json locked_nvme3() {
    return {{"locked", true}, {"locking_flags", 0x07}, {"admin1_pin", admin1_pin_hex(kKey)}};
}

class OpalDeviceTest : public ::testing::Test {
  protected:
    OpalDeviceTest() { lumra_register_opal_device(); }
    ~OpalDeviceTest() override { lumra_os_set_sed_device_factory(nullptr); }

    // The instance of nvme3 in the driver, from a drive without a key.
    static int32_t nvme3_instance(DriveHost& host) {
        auto drive = host.create(DriveHost::record(3, nvme_nqn(3), kPdtNvmePci));
        return drive ? drive->instance : -1;
    }
};

TEST_F(OpalDeviceTest, LockedDriveOpensWithItsKeyOnly) {
    DriveHost host(nvme3_opal(locked_nvme3()));
    auto record = DriveHost::record(3, nvme_nqn(3), kPdtNvmePci);
    record.set_sed_key("not-the-key");
    auto refused = host.create(record);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, kPdsMissing);
    EXPECT_TRUE(host.log.has("error " + nvme_nqn(3) + ": SED unlock failed")) << host.log.text();
    EXPECT_EQ(host.log.text().find("not-the-key"), std::string::npos) << "a key is never logged";
    refused.reset();

    record.set_sed_key(kKey);
    auto drive = host.create(record);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    EXPECT_TRUE(host.log.has("debug instance " + std::to_string(drive->instance) + " is locked"));
    EXPECT_EQ(host.log.text().find(kKey), std::string::npos);
    // The media answers now.
    Bytes header(4096);
    EXPECT_EQ(drive->read_metadata_region(0, header.data(), header.size()), 0) << host.log.text();

    CLumraOpalDevice device(host.kernel, drive->instance, 10);
    ASSERT_EQ(device.Discovery0(), 0);
    EXPECT_FALSE(device.IsLocked());
}

// A drive put back in its bay was without power and came back locked: it is unlocked on its
// return to the product's driver before anything reads it, and a key that no longer opens it
// leaves it missing.
TEST_F(OpalDeviceTest, AReturningDriveIsUnlockedBeforeItsMediaAreRead) {
    DriveHost host(nvme3_opal(locked_nvme3()));
    auto record = DriveHost::record(3, nvme_nqn(3), kPdtNvmePci);
    record.set_sed_key(kKey);
    auto drive = host.create(record);
    ASSERT_TRUE(drive);
    ASSERT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
    Bytes header(4096);
    auto pull_and_reinsert = [&] {
        ASSERT_EQ(host.hook({{"hook", "ctrl.remove"}, {"ctrl", "nvme3"}}).value("ok", false), true);
        ASSERT_EQ(drive->hot_removed(), 0);
        ASSERT_EQ(host.hook({{"hook", "ctrl.insert"}, {"ctrl", "nvme3"}}).value("ok", false), true);
    };

    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(pull_and_reinsert());
        host.log.clear();
        ASSERT_EQ(drive->hot_plugged(), 0) << host.log.text();
        EXPECT_TRUE(host.log.has("debug instance " + std::to_string(drive->instance) + " is locked"))
            << "round " << round << host.log.text();
        EXPECT_EQ(drive->read_metadata_region(0, header.data(), header.size()), 0)
            << "round " << round << host.log.text();
        EXPECT_FALSE(drive->io_failed);
    }

    drive->sed_key = "not-the-key";
    ASSERT_NO_FATAL_FAILURE(pull_and_reinsert());
    host.log.clear();
    {
        std::lock_guard<std::mutex> lock(host.links.events->mutex);
        host.links.events->events.clear();
    }
    EXPECT_LT(drive->hot_plugged(), 0);
    EXPECT_EQ(drive->state, kPdsMissing);
    {
        // It stayed missing throughout: no state was published before the unlock failed.
        std::lock_guard<std::mutex> lock(host.links.events->mutex);
        EXPECT_TRUE(host.links.events->events.empty())
            << host.links.events->events.front().code << " " << host.log.text();
    }
    EXPECT_TRUE(host.log.has("error " + nvme_nqn(3) + ": SED unlock failed")) << host.log.text();
    EXPECT_EQ(host.log.text().find("not-the-key"), std::string::npos) << "a key is never logged";
}

// The salt is the server setting "opal_salt"; one of another length leaves the built-in one.
TEST_F(OpalDeviceTest, TheCredentialSaltIsTheServerSetting) {
    const std::string site_salt = "Site-Salt-0123456789";
    ASSERT_EQ(site_salt.size(), 20u);
    nlohmann::json settings = locked_nvme3();
    settings["admin1_pin"] = admin1_pin_hex(kKey, site_salt);
    DriveHost host(nvme3_opal(settings));
    auto record = DriveHost::record(3, nvme_nqn(3), kPdtNvmePci);
    record.set_sed_key(kKey);
    struct Case {
        const char* conf;  // the server configuration file; null: none
        bool unlocked;
    } cases[] = {
        {nullptr, false},
        {"[global]\nopal_salt=Site-Salt-012345678\n", false},
        {"[global]\nopal_salt=Site-Salt-0123456789\n", true},  // the drive stays unlocked
    };
    for (const Case& c : cases) {
        if (c.conf) {
            ASSERT_EQ(lumra_os_write_file(get_server_conf_path(), c.conf), 0);
        }
        host.log.clear();
        auto drive = host.create(record);
        ASSERT_TRUE(drive);
        EXPECT_EQ(drive->state, c.unlocked ? kPdsUnconfiguredGood : kPdsMissing)
            << (c.conf ? c.conf : "no file") << host.log.text();
        if (c.conf && !c.unlocked) {
            EXPECT_TRUE(host.log.has(
                "warning Setting opal_salt is not 20 bytes long; using the built-in salt"))
                << host.log.text();
        }
    }
}

TEST_F(OpalDeviceTest, DiscoveryOfTheSecuritySubsystemClasses) {
    struct Case {
        const char* name;
        nlohmann::json settings;
        uint16_t ssc;
        uint16_t comid;
        bool locked;
    } cases[] = {
        {"opal2 locked", {{"locked", true}, {"locking_flags", 0x07}}, 0x0203, 0x07FE, true},
        {"opal2 enabled, unlocked", {{"locking_flags", 0x03}}, 0x0203, 0x07FE, false},
        {"opal1 and opal2",
         {{"version", "1.0"}, {"extra_ssc", {0x0203}}, {"base_comid", 0x0801}, {"locked", true}},
         0x0203,
         0x0801,
         true},
        {"tper only", {{"version", "tper"}}, 0, 0, false},
        {"enterprise", {{"ssc", "enterprise"}, {"locked", true}}, 0x0100, 0x07FE, true},
        {"length beyond the buffer",
         {{"profiles", {"discovery_length_beyond_buffer"}}},
         0x0203,
         0x07FE,
         false},
        {"descriptors past the buffer",
         {{"profiles", {"descriptor_past_buffer"}}},
         0x0203,
         0x07FE,
         false},
        {"zero first descriptor", {{"profiles", {"zero_first_descriptor"}}}, 0, 0, false},
    };
    for (const Case& c : cases) {
        DriveHost host(nvme3_opal(c.settings));
        const int32_t instance = nvme3_instance(host);
        ASSERT_GE(instance, 0) << c.name << host.log.text();
        CLumraOpalDevice device(host.kernel, instance, 10);
        ASSERT_EQ(device.Discovery0(), 0) << c.name;
        EXPECT_EQ(device.ssc, c.ssc) << c.name;
        EXPECT_EQ(device.GetBaseComID(), c.comid) << c.name;
        EXPECT_EQ(device.IsLocked(), c.locked) << c.name;
    }
}

TEST_F(OpalDeviceTest, UnlockOutcomesOfMisbehavingTpers) {
    struct Case {
        const char* name;
        nlohmann::json extra;
        int result;
        bool unlocked;
    } cases[] = {
        {"slow TPer", {{"reply_delay_ms", 300}}, 0, true},
        {"TSN equal to the HSN", {{"profiles", {"tsn_equals_hsn"}}}, 0, true},
        {"nine-byte TSN", {{"profiles", {"tsn_9_bytes"}}}, 1380, false},
        {"Set refused", {{"profiles", {"set_fail"}}}, 1359, false},
        {"ComPacket beyond the buffer", {{"profiles", {"compacket_beyond_buffer"}}}, 1380, false},
        {"Enterprise drive", {{"ssc", "enterprise"}}, 1380, false},
    };
    for (const Case& c : cases) {
        nlohmann::json settings = locked_nvme3();
        settings.merge_patch(c.extra);
        DriveHost host(nvme3_opal(settings));
        const int32_t instance = nvme3_instance(host);
        ASSERT_GE(instance, 0) << c.name;
        CLumraOpalDevice device(host.kernel, instance, 10);
        ASSERT_EQ(device.Discovery0(), 0) << c.name;
        EXPECT_EQ(device.UnlockGlobalRange(kKey), c.result) << c.name << "\n" << host.log.text();
        CLumraOpalDevice after(host.kernel, instance, 10);
        ASSERT_EQ(after.Discovery0(), 0);
        EXPECT_EQ(!after.IsLocked(), c.unlocked) << c.name;
    }
}

TEST_F(OpalDeviceTest, DriveWithoutTperAndKeyIsNoSed) {
    DriveHost host;
    auto record = DriveHost::record(1, nvme_nqn(1), kPdtNvmePci);
    record.set_sed_key(kKey);
    auto drive = host.create(record);
    EXPECT_EQ(drive->state, kPdsUnconfiguredGood) << host.log.text();
}

// A transport whose replies the test writes and whose sends it keeps.
class ScriptedInvoker : public COpalInvoker {
  public:
    uint32_t Open() override { return 0; }
    void Close() override {}
    uint32_t AtaTrustedSend(uint32_t, const uint8_t*, uint32_t, uint8_t, uint16_t) override {
        return 50;
    }
    uint32_t ScsiSecurityProtocolOut(uint32_t, const uint8_t*, uint32_t, uint8_t,
                                     uint16_t) override {
        return 50;
    }
    uint32_t DriverSecuritySend(uint32_t, const uint8_t* buffer, uint32_t length, uint8_t,
                                uint16_t) override {
        sent.emplace_back(buffer, buffer + length);
        return 0;
    }
    uint32_t AtaTrustedReceive(uint32_t, uint8_t*, uint32_t, uint8_t, uint16_t) override {
        return 50;
    }
    uint32_t ScsiSecurityProtocolIn(uint32_t, uint8_t*, uint32_t, uint8_t, uint16_t) override {
        return 50;
    }
    uint32_t DriverSecurityReceive(uint32_t, uint8_t* buffer, uint32_t length, uint8_t,
                                   uint16_t) override {
        std::fill(buffer, buffer + length, 0);
        if (replies.empty()) return 0;
        std::copy_n(replies.front().begin(), std::min<size_t>(length, replies.front().size()),
                    buffer);
        replies.pop_front();
        return 0;
    }
    std::vector<Bytes> sent;
    std::deque<Bytes> replies;
};

Bytes frame_of(const Bytes& payload) {
    Bytes f(56 + payload.size() + 4, 0);
    const uint32_t length = uint32_t(f.size() - 20);
    for (int i = 0; i < 4; ++i) f[16 + i] = uint8_t(length >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), f.begin() + 56);
    return f;
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// An Opal 2 device on a scripted transport whose only reply is a SyncSession with status 1
// (NOT_AUTHORIZED).
ScriptedInvoker& refuse_the_session(CLumraOpalDevice& device) {
    auto scripted = std::make_unique<ScriptedInvoker>();
    ScriptedInvoker& invoker = *scripted;
    invoker.sent.reserve(4);
    device.invoker = std::move(scripted);
    device.ssc = 0x0203;
    device.opal2.data[0] = 0x07, device.opal2.data[1] = 0xFE;
    invoker.replies.push_back(
        frame_of({0xF8, 0xA8, 0, 0,    0,    0,    0,    0,    0,    0xFF, 0xA8, 0,    0,   0,
                  0,    0,    0, 0xFF, 0x03, 0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}));
    return invoker;
}

// The key and the credential derived from it exist only as long as the session start needs
// them: no memory the unlock gives back still holds either (the copy of the key, the atoms
// that carry the credential, the frame). The frame the drive was sent does hold it.
TEST_F(OpalDeviceTest, AnUnlockGivesBackNoMemoryHoldingTheKeyOrTheCredential) {
    lumra::sim::TempHost host;  // the waits between send and receive follow its clock
    lumra::test::LogCapture log;
    const std::string key = kKey;
    const Bytes pin = admin1_pin(key);
    CLumraOpalDevice device(nullptr, 0, 10);
    // The start is the only call that carries the key.
    ScriptedInvoker& invoker = refuse_the_session(device);
    std::memcpy(freed_watch::patterns[0], key.data(), key.size());
    freed_watch::lengths[0] = key.size();
    std::memcpy(freed_watch::patterns[1], pin.data(), pin.size());
    freed_watch::lengths[1] = pin.size();
    freed_watch::found = 0;
    freed_watch::watching = true;
    const int rc = device.UnlockGlobalRange(key);
    freed_watch::watching = false;
    EXPECT_EQ(rc, 1380);
    EXPECT_EQ(freed_watch::found.load(), 0);
    ASSERT_EQ(invoker.sent.size(), 1u);
    EXPECT_TRUE(contains(invoker.sent[0], pin)) << "the watch looks for what was sent";
}

TEST_F(OpalDeviceTest, RefusedSessionSendsNeitherSetNorEndAndAnEmptyKeySendsNoChallenge) {
    lumra::sim::TempHost host;  // the waits between send and receive follow its clock
    lumra::test::LogCapture log;
    CLumraOpalDevice device(nullptr, 0, 10);
    ScriptedInvoker& invoker = refuse_the_session(device);
    EXPECT_EQ(device.UnlockGlobalRange(""), 1380);
    ASSERT_EQ(invoker.sent.size(), 1u);
    const Bytes& start = invoker.sent[0];
    EXPECT_FALSE(contains(start, {0xF2, 0x00})) << "no HostChallenge without a key";
    Bytes authority{0xF2, 0x03, 0xA8};
    const OpalUid& admin1 = opal_object_uid(kUidAdmin1);
    authority.insert(authority.end(), admin1.begin(), admin1.end());
    authority.push_back(0xF3);
    EXPECT_TRUE(contains(start, authority));
    EXPECT_TRUE(contains(start, {0x84, 0x00, 0x00, 0x01, 0x01})) << "HSN 257";
    EXPECT_EQ(device.last_status, 1u);
}

}  // namespace

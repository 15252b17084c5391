// Test helpers of the configuration store: a fresh simulated host with the process-wide
// cleaner and singleton lock, the configuration file read back, and a protobuf wire encoder
// of its own, so that files under test are not written by the store's own writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>

#include <lumrasim/testing.h>

#include "lumraapi_private.pb.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra::test {

// Protobuf wire format by hand: varint fields (type 0) and length-delimited fields (type 2).
class Wire {
  public:
    Wire& varint(uint32_t field, uint64_t value) {
        key(field, 0);
        put_varint(value);
        return *this;
    }
    Wire& bytes(uint32_t field, const std::string& value) {
        key(field, 2);
        put_varint(value.size());
        out_ += value;
        return *this;
    }
    Wire& message(uint32_t field, const Wire& value) { return bytes(field, value.str()); }
    // A map entry: key field 1, value field 2.
    Wire& entry(uint32_t field, uint64_t key_value, const Wire& value) {
        return message(field, Wire().varint(1, key_value).message(2, value));
    }
    Wire& entry(uint32_t field, const std::string& key_value, const Wire& value) {
        return message(field, Wire().bytes(1, key_value).message(2, value));
    }
    Wire& entry(uint32_t field, uint64_t key_value, const std::string& value) {
        return message(field, Wire().varint(1, key_value).bytes(2, value));
    }
    const std::string& str() const { return out_; }

  private:
    void key(uint32_t field, uint32_t type) { put_varint(uint64_t{field} << 3 | type); }
    void put_varint(uint64_t v) {
        while (v >= 0x80) {
            out_ += static_cast<char>((v & 0x7F) | 0x80);
            v >>= 7;
        }
        out_ += static_cast<char>(v);
    }
    std::string out_;
};

// Field numbers of the stored records.
namespace wire {
// LumraConfig
inline constexpr uint32_t kPdMap = 1, kPdIdMap = 2, kDgMap = 3, kConfigVer = 8, kSedConf = 9,
                          kConfigEpoch = 10, kPdMapV3 = 11, kUuidLow = 14, kUuidHigh = 15,
                          kLumraVer = 16;
// PhysicalDriveConfig
inline constexpr uint32_t kPdId = 1, kPdDgId = 2, kPdGuid = 3, kPdFlags = 4, kPdType = 7,
                          kPdSedKey = 8, kPdTimeout = 9;
// DriveGroupConfig
inline constexpr uint32_t kDgId = 1, kDgMode = 3, kDgFlags = 7, kDgMembers = 8, kDgVds = 9,
                          kDgSyncPos = 12;
// VirtualDriveConfig
inline constexpr uint32_t kVdDgId = 1, kVdId = 2, kVdBlockNum = 9;
// SedConfig, SedKey
inline constexpr uint32_t kSedKeyMap = 1, kSedRangeKey = 1;
}  // namespace wire

constexpr uint64_t packed_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
    return major << 40 | minor << 32 | patch << 16 | build;
}

// A fresh simulated host per test, with the process-wide cleaner and singleton lock that the
// entry makes; the cleaner runs at the end of the test.
class StoreTest : public ::testing::Test {
  protected:
    StoreTest() {
        set_process_cleaner(&cleaner_);
        set_singleton_lock(&singleton_lock_);
    }
    ~StoreTest() override {
        cleaner_.run();
        set_process_cleaner(nullptr);
        set_singleton_lock(nullptr);
    }

    static void write_conf(const std::string& bytes) {
        ASSERT_EQ(lumra_os_write_file(get_conf_path(), bytes), 0);
    }
    static std::string read_conf() {
        std::string bytes;
        EXPECT_EQ(lumra_os_read_file(get_conf_path(), bytes, false), 0);
        return bytes;
    }
    static luapi::LumraConfig parse_conf() {
        luapi::LumraConfig conf;
        EXPECT_TRUE(conf.ParseFromString(read_conf()));
        return conf;
    }
    // Releases the process-wide store as shutdown does.
    void release_store() { cleaner_.run(); }

    lumra::sim::TempHost host_;
    LogCapture log_;
    ShutdownCleaner cleaner_;
    std::recursive_mutex singleton_lock_;
};

}  // namespace lumra::test

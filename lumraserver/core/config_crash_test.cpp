// A service killed at any moment of a save must find its whole configuration at the next
// start: the file is replaced atomically, never written in place.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lumraserver/core/config_store.h"
#include "lumraserver/core/config_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_group_test_support.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "sim/tests/devices/child_process.h"

namespace lumra {
namespace {

constexpr int kDrives = 8;
constexpr int kKills = 200;

// Drives, a group and its VDs: what a truncated or torn file would lose.
void fill(LumraConfig& store) {
    lumra::IPCPage page{};
    std::vector<std::shared_ptr<LumraPhysicalDrive>> members;
    for (int i = 0; i < kDrives; ++i) {
        auto drive = test::scripted_member(&page, i, 0);
        ASSERT_EQ(store.add_pd_config(drive->guid, luapi::PDT_NVME_PCI, 0, -1, 30000, 0, 0), i);
        members.push_back(drive);
    }
    store.add_dg_config(luapi::DGM_RAID6, luapi::DGIT_DEFAULT, members);
    auto group = LumraDriveGroup::create(0, luapi::DGM_RAID6, 30000, members, &page, nullptr,
                                         luapi::DGF_SKIP_HEAD_STRIPE, 77, ~uint64_t{0},
                                         luapi::DGIT_FORCE_CLEAN, luapi::RBS_HIGH);
    ASSERT_TRUE(group);
    for (int vd = 0; vd < 3; ++vd) ASSERT_NE(store.add_vd_config(*group, vd * 1000, 1000), nullptr);
}

bool whole(const luapi::LumraConfig& conf) {
    return conf.config_ver() == kConfigFormat && conf.pd_map_v3().size() == kDrives &&
           conf.dg_map().size() == 1 && conf.dg_map().at(0).virtual_drives_map().size() == 3 &&
           conf.dg_map().at(0).physical_drives_map().size() == kDrives;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class ConfigCrashTest : public test::StoreTest {};

TEST_F(ConfigCrashTest, KilledSaversAlwaysLeaveAWholeConfiguration) {
    uint64_t uuid_low = 0;
    uint64_t epoch = 0;
    {
        auto store = LumraConfig::instance();
        ASSERT_TRUE(store);
        fill(*store);
        ASSERT_EQ(store->save(), 0);
        uuid_low = store->uuid_low();
        epoch = store->config_epoch();
        release_store();
    }

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment_us(0, 4000);
    const std::string ready = host_.path("config-saver-ready");
    const std::string temporary = host_.path("fs/C/Program Files/Vantorix/conf/lumra.conf.tmp");
    int killed_mid_save = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        ::unlink(ready.c_str());
        ::unlink(temporary.c_str());  // left by the last kill
        const pid_t child = sim::testing::spawn_child("save-loop:" + ready);
        ASSERT_GT(child, 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!exists(ready)) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the saver never started";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (kill % 2 == 0) {
            // Every other kill lands while a save is in flight: once its temporary file
            // is there (a slow build may not show one in time; the kill comes then anyway).
            const auto latest = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!exists(temporary) && std::chrono::steady_clock::now() < latest) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random) / 10));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself";
        killed_mid_save += exists(temporary);

        auto store = LumraConfig::instance();
        ASSERT_TRUE(store) << "kill " << kill;
        ASSERT_TRUE(whole(store->message())) << "kill " << kill;
        ASSERT_EQ(store->uuid_low(), uuid_low) << "kill " << kill << ": a new configuration";
        ASSERT_GE(store->config_epoch(), epoch) << "kill " << kill;
        epoch = store->config_epoch();
        release_store();
    }
    RecordProperty("kills_with_a_save_in_flight", killed_mid_save);
    std::printf("%d of %d kills came with a save in flight\n", killed_mid_save, kKills);
}

// The other process of the crash test: loads the store, says so, and saves without end.
TEST(ChildProcess, ActsWhenAsked) {
    const char* action = std::getenv("LUMRA_TEST_CHILD");
    if (!action) GTEST_SKIP() << "runs only as the child of a cross-process case";
    const std::string text = action;
    ASSERT_EQ(text.rfind("save-loop:", 0), 0u) << "unknown child action " << text;
    auto store = LumraConfig::instance();
    ASSERT_TRUE(store);
    ASSERT_TRUE(whole(store->message()));
    ASSERT_EQ(store->save(), 0);
    std::ofstream(text.substr(10)) << "ready";
    for (uint64_t n = 0;; ++n) {
        // The size changes from save to save, so a cut or a mix of two saves would show.
        store->message().mutable_dg_map()->at(0).set_description(std::string(n % 20000, 'd'));
        store->save();
    }
}

}  // namespace
}  // namespace lumra

// The stripe cache's commands as the simulated host records them, and the answers it scripts.
#include <gtest/gtest.h>
#include <lumrasim/clock.h>
#include <lumrasim/process.h>
#include <lumrasim/testing.h>

#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_group_test_support.h"
#include "lumraserver/drives/drive_test_links.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/platform_test_support.h"
#include "lumraserver/platform/raw_io.h"

namespace lumra {
namespace {

namespace process = lumra::sim::process;

// Pairs a user drive on a three-member RAID5 with a cache drive on a RAID1, linked in both
// directions as the busy checks need. Tests compare the exact command lines the simulated host
// recorded.
class StripeCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Scripts and the command log belong to the simulated process, not to the fixture, so
        // leftovers from an earlier test would spoil the command counts.
        process::clear_scripts();
        process::clear_command_log();
        user_group_ = group(1, luapi::DGM_RAID5, 3);
        cache_group_ = group(2, luapi::DGM_RAID1, 2);
        user_ = user_group_->create_vd(record(2, 1000));
        cache_ = cache_group_->create_vd(record(0, 100));
        user_->cache_vd = cache_;
        cache_->cached_vd = user_;
        // Set by hand instead of through start(), which would need a kernel handle. The paths
        // below are preset as well, so device_path returns them without a disk lookup.
        user_->running = cache_->running = true;
        user_->devpath = "\\\\.\\PHYSICALDRIVE3";
        cache_->devpath = "C:\\cache-disk.img";
    }
    void TearDown() override {
        process::clear_scripts();
        // One test speeds the clock up, and the next must not inherit that.
        sim::clock::reset();
    }

    // Numbering members from dg_id * 8 keeps the groups apart on the shared page: 8, 9, 10 for
    // group 1 and 16, 17 for group 2.
    std::shared_ptr<LumraDriveGroup> group(int32_t dg_id, uint32_t mode, int n) {
        std::vector<std::shared_ptr<test::ScriptedMember>> m;
        for (int i = 0; i < n; ++i)
            m.push_back(test::scripted_member(&page_, dg_id * 8 + i, dg_id));
        return LumraDriveGroup::create(dg_id, mode, 5000, test::as_members(m), &page_, nullptr, 0,
                                       1, ~uint64_t{0}, luapi::DGIT_DEFAULT, luapi::RBS_HIGH);
    }
    static luapi::VirtualDriveConfig record(int32_t vd_id, uint64_t blocks) {
        luapi::VirtualDriveConfig r;
        r.set_vd_id(vd_id);
        r.set_block_num(blocks);
        r.set_nqn("nqn.test:vd" + std::to_string(vd_id));
        r.set_model("SER0001");
        r.set_serial("0000000000000001");
        r.set_fw_rev("0.01");
        return r;
    }
    static std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& entry : process::command_log()) out.push_back(entry["line"]);
        return out;
    }
    // The pattern is matched as a regular expression. An answer added later for the same command
    // takes over from the earlier one, which the flush test relies on.
    static void answer(const std::string& pattern, const std::string& out) {
        process::add_script({pattern, out, "", 0, 0});
    }

    sim::TempHost host_;
    test::LogCapture log_;
    test::RecordingLinks links_;
    IPCPage page_{};
    std::shared_ptr<LumraDriveGroup> user_group_, cache_group_;
    LumraVirtualDrive* user_ = nullptr;
    LumraVirtualDrive* cache_ = nullptr;
};

TEST_F(StripeCacheTest, SetUpStacksTheCacheInFrontOfTheDrive) {
    // Without a scripted answer the command could not start and setup would return -40.
    answer("dmsetup create .*", "");
    ASSERT_EQ(user_->setup_stripe_cache(false), 0) << log_.text();
    EXPECT_TRUE(user_->cache_active);
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0],
              "dmsetup create dg1vd2 --table \"0 8000 stripecache 2 \\\\.\\PHYSICALDRIVE3 "
              "C:\\cache-disk.img 0\"");
    EXPECT_EQ(user_->setup_stripe_cache(false), 0);
    EXPECT_EQ(commands().size(), 1u) << "set up once";
    EXPECT_EQ(user_->display_path(true), "/dev/mapper/dg1vd2");
}

TEST_F(StripeCacheTest, SetUpRefusesWhatIsNotReady) {
    // The conditions are broken from the last check to the first. Once the user drive is stopped
    // too, its message replaces the cache's, which shows that it is checked earlier. The cache
    // drive has no cache of its own and fails at the very first check.
    cache_->running = false;
    EXPECT_EQ(user_->setup_stripe_cache(false), -22);
    EXPECT_TRUE(log_.has("error BUG: Cache VD not started while setting up stripe-cache"));
    user_->running = false;
    EXPECT_EQ(user_->setup_stripe_cache(false), -22);
    EXPECT_TRUE(log_.has("error BUG: VD not started while setting up stripe-cache"));
    EXPECT_EQ(cache_->setup_stripe_cache(false), -22);
    EXPECT_TRUE(log_.has("error BUG: cache_vd not set while setting up stripe-cache"));
    EXPECT_TRUE(commands().empty());
}

TEST_F(StripeCacheTest, MissingDiskPathIsRetriedSixTimesThenNoDevice) {
    // A faster simulated clock keeps the five one-second pauses from holding up the test.
    sim::clock::set_rate(1000);
    // An empty path makes each attempt search by NQN instead of returning the preset value.
    cache_->devpath.clear();  // no disk of that NQN exists on the simulated host
    const auto start = sim::clock::now_ns();
    EXPECT_EQ(user_->setup_stripe_cache(false), -19);
    // Five pauses of a second between the six lookups.
    EXPECT_GE(sim::clock::now_ns() - start, 5'000'000'000u);
    EXPECT_TRUE(commands().empty());
}

TEST_F(StripeCacheTest, ZeroingTheCacheComesFirstAndAFailedCommandIsReturned) {
    std::vector<uint8_t> block(4096, 0xFF);
    ASSERT_EQ(lumra_os_zero_file(cache_->devpath, 0, 8192), 0);
    // The file starts out zeroed, so its first 4096 bytes are overwritten with 0xFF; otherwise the
    // final comparison would pass even if setup zeroed nothing.
    ASSERT_EQ(lumra_os_disk_rw(cache_->devpath, block.data(), 0, 4096, false), 0);
    // No script for dmsetup: the command cannot be started.
    EXPECT_EQ(user_->setup_stripe_cache(true), -40);
    ASSERT_EQ(lumra_os_disk_rw(cache_->devpath, block.data(), 0, 4096, true), 0);
    EXPECT_EQ(block, std::vector<uint8_t>(4096, 0)) << "the cache's first block is zeroed";
    EXPECT_TRUE(log_.has("error Failed to add stripe cache: -40")) << log_.text();
    EXPECT_FALSE(user_->cache_active);
}

TEST_F(StripeCacheTest, BusyUnlessTheTargetSaysItIsClosed) {
    EXPECT_EQ(user_->check_busy(), 0) << "no target set up: no command";
    EXPECT_TRUE(commands().empty());
    // Marks the target as set up without running the create command; only the query is of interest
    // here.
    user_->cache_active = true;
    struct Case {
        const char* out;
        int busy;
    };
    for (const Case& c : {Case{"0\n", 0}, Case{"1\n", -16}, Case{"", -16}, Case{"x0", -16}}) {
        process::clear_scripts();
        answer("dmsetup info -c -o open --noheadings /dev/mapper/dg1vd2", c.out);
        EXPECT_EQ(user_->check_busy(), c.busy) << c.out;
        // The only script names dg1vd2, so a query built from the cache drive's own ids would find
        // no answer, and the "0" case would fail.
        EXPECT_EQ(cache_->check_busy(), c.busy) << "the cache asks for its user's target";
    }
    process::clear_scripts();
    EXPECT_EQ(user_->check_busy(), -16) << "a command that cannot start counts as busy";
    EXPECT_EQ(user_group_->check_vd_busy(2), -16);
    // The group has no drive 5, and -1 tells that apart from the busy code.
    EXPECT_EQ(user_group_->check_vd_busy(5), -1);
    // No script is left at this point, so 0 can only come from the running check that precedes the
    // query.
    user_->running = false;
    EXPECT_EQ(user_->check_busy(), 0);
}

TEST_F(StripeCacheTest, FlushProgressAndRemoval) {
    user_->cache_active = true;
    answer("dmsetup message /dev/mapper/dg1vd2 0 cleaner", "");
    EXPECT_EQ(user_->start_cache_flush(), 0);
    answer("dmsetup status /dev/mapper/dg1vd2", "0 8000 stripecache 2 400 200 more");
    float progress = 0;
    ASSERT_EQ(user_->flush_progress(progress), 0);
    EXPECT_FLOAT_EQ(progress, 0.5f);
    // Half flushed is not enough: the removal is refused with -EAGAIN, still hands out the
    // fraction and leaves the cache active.
    EXPECT_EQ(user_->remove_stripe_cache(true, &progress), -11);
    EXPECT_FLOAT_EQ(progress, 0.5f);
    EXPECT_TRUE(user_->cache_active);

    // 400 of 400 passes the flush check, so the call now gets as far as the removal itself and
    // returns that error.
    answer("dmsetup status /dev/mapper/dg1vd2", "0 8000 stripecache 2 400 400");
    EXPECT_EQ(user_->remove_stripe_cache(true), -130) << "this platform cannot remove a target";
    EXPECT_TRUE(log_.has("error Failed to remove stripe cache: -130"));
    EXPECT_TRUE(user_->cache_active);

    // A total of 0 cannot be turned into a fraction and is an error, not a finished flush. The
    // shorter answer after it fails earlier, on the number of fields.
    answer("dmsetup status /dev/mapper/dg1vd2", "0 8000 stripecache 2 0 0");
    EXPECT_EQ(user_->flush_progress(progress), -22);
    EXPECT_TRUE(log_.has("debug Failed to parse total dirty blocks"));
    answer("dmsetup status /dev/mapper/dg1vd2", "0 8000 stripecache");
    EXPECT_EQ(user_->flush_progress(progress), -22);
    EXPECT_TRUE(log_.has("debug Failed to parse progress string"));

    float own = 0;
    EXPECT_EQ(cache_->flush_progress(own), 0);
    EXPECT_EQ(own, 1.0f) << "a drive without a cache is always flushed";
}

}  // namespace
}  // namespace lumra

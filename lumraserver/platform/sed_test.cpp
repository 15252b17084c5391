/*
 * Runs the SED query and unlock against a fake Opal device, so no drive or kernel handle is
 * needed. The fixture registers a factory that builds a fake for each call, and the fakes share
 * one FakeOpal, through which a test sets the answers and reads back what was called. Since the
 * registered factory is global, the fixture removes it at the end.
 */
#include "sed.h"

#include <gtest/gtest.h>

#include "platform_test_support.h"

namespace {

// Lives in the fixture because the platform layer builds and destroys a device within each call;
// the state has to outlast it.
struct FakeOpal {
    int discovery = 0;
    bool locked = false;
    bool locking_enabled = true;
    int unlock_result = 0;
    int method_status = 0;
    std::string correct_key = "secret";
    int unlock_calls = 0;
    uint32_t instance = 0;
    int retries = 0;
};

class FakeSedDevice : public SedDevice {
public:
    explicit FakeSedDevice(FakeOpal& state) : state_(state) {}
    int Discovery0() override { return state_.discovery; }
    bool IsLocked() override { return state_.locked; }
    bool LockingEnabled() override { return state_.locking_enabled; }
    int UnlockGlobalRange(const std::string& key) override {
        ++state_.unlock_calls;
        // A wrong key shows in the method status, while the return value stays what the test set.
        // The status is not reset by a later correct key, so a test that goes on must clear it.
        if (key != state_.correct_key) state_.method_status = 1;  // NOT_AUTHORIZED
        else state_.locked = false;
        return state_.unlock_result;
    }
    int last_method_status() const override { return state_.method_status; }

private:
    FakeOpal& state_;
};

class SedTest : public ::testing::Test {
protected:
    SedTest() {
        lumra_os_set_sed_device_factory([this](const std::shared_ptr<LumraHandle>&, uint32_t instance,
                                               int retries) {
            opal_.instance = instance;
            opal_.retries = retries;
            return std::make_unique<FakeSedDevice>(opal_);
        });
    }
    // The factory captures this and refers to opal_, so it is unregistered before the members are
    // destroyed.
    ~SedTest() override { lumra_os_set_sed_device_factory(nullptr); }

    lumra::test::LogCapture log_;
    FakeOpal opal_;
};

TEST_F(SedTest, UnlockedDriveNeedsNothingMoreThanDiscovery) {
    // Starts as locked, so the false below must have been written by the query.
    SedProbeResult probe{true};
    EXPECT_EQ(lumra_os_sed_query(nullptr, 4, probe), 0);
    EXPECT_FALSE(probe.locked);
    EXPECT_EQ(opal_.instance, 4u);
    EXPECT_EQ(opal_.retries, 10);
    // Discovery shows locking enabled but not locked, which counts as success without using the
    // key.
    EXPECT_EQ(lumra_os_sed_unlock(nullptr, 4, "secret"), 0);
    EXPECT_EQ(opal_.unlock_calls, 0);
}

TEST_F(SedTest, LockedDriveIsUnlockedWithItsKey) {
    opal_.locked = true;
    SedProbeResult probe;
    EXPECT_EQ(lumra_os_sed_query(nullptr, 2, probe), 0);
    EXPECT_TRUE(probe.locked);
    EXPECT_EQ(lumra_os_sed_unlock(nullptr, 2, "secret"), 0);
    EXPECT_EQ(opal_.unlock_calls, 1);
    EXPECT_FALSE(opal_.locked);
}

TEST_F(SedTest, FailuresArePermissionDenied) {
    opal_.discovery = 7;
    SedProbeResult probe;
    EXPECT_EQ(lumra_os_sed_query(nullptr, 1, probe), -13);
    EXPECT_EQ(lumra_os_sed_unlock(nullptr, 1, "secret"), -13);
    // One line for each of the two calls: both stop at the discovery.
    EXPECT_EQ(log_.count_level("error"), 2u);
    EXPECT_TRUE(log_.has("error Try SED Discovery0 failed(7)"));

    opal_.discovery = 0;
    opal_.locked = true;
    log_.clear();
    // The call itself returns 0 and the status is 1, so this fails on the status alone.
    EXPECT_EQ(lumra_os_sed_unlock(nullptr, 1, "wrong"), -13);
    EXPECT_TRUE(log_.has("error UnlockGlobalRange failed(0) (1)")) << log_.text();

    // Now the reverse: a clean status and a failing return value. The drive is still locked, since
    // the wrong key did not open it.
    opal_.method_status = 0;
    opal_.unlock_result = 5;
    EXPECT_EQ(lumra_os_sed_unlock(nullptr, 1, "secret"), -13);
    EXPECT_TRUE(log_.has("error UnlockGlobalRange failed(5) (0)"));
}

// The drive was found locked, and the unlock's own discovery answers nothing of locking (all
// zeros): the drive was not opened, and saying so is the only true answer.
TEST_F(SedTest, AnUnlockWhoseDiscoveryShowsNoLockingFails) {
    opal_.locked = true;
    SedProbeResult probe;
    ASSERT_EQ(lumra_os_sed_query(nullptr, 3, probe), 0);
    ASSERT_TRUE(probe.locked);
    // Changes the drive's answer between query and unlock, as the unlock runs a discovery of its
    // own.
    opal_.locked = false;
    opal_.locking_enabled = false;
    EXPECT_EQ(lumra_os_sed_unlock(nullptr, 3, "secret"), -13);
    EXPECT_EQ(opal_.unlock_calls, 0);
    EXPECT_TRUE(log_.has("error SED discovery of instance 3 shows no locking; unlock failed"))
        << log_.text();
}

// Uses no fixture, as the point is to have no factory registered. Both calls then give -130 and
// not the -13 of a failed discovery.
TEST(SedWithoutOpal, ReportsNotSupported) {
    lumra_os_set_sed_device_factory(nullptr);
    SedProbeResult probe;
    EXPECT_EQ(lumra_os_sed_query(nullptr, 1, probe), -130);
    EXPECT_EQ(lumra_os_sed_unlock(nullptr, 1, "k"), -130);
}

}  // namespace

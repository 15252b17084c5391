/*
 * Runs os_exec against scripted processes instead of real programs, covering captured output, a
 * nonzero exit code and a failed launch.
 */
#include "os_exec.h"

#include <gtest/gtest.h>
#include <lumrasim/process.h>

#include "platform_test_support.h"

namespace {

class OsExecTest : public ::testing::Test {
protected:
    // The scripts live outside the fixture, so they are cleared here to keep them from answering a
    // later test.
    ~OsExecTest() override { lumra::sim::process::clear_scripts(); }
    lumra::sim::TempHost host_;
    lumra::test::LogCapture log_;
};

TEST_F(OsExecTest, OutputIsCollectedWhole) {
    // 102400 bytes take at least 1600 reads of the 64-byte chunk, so the read loop has to join
    // many pieces.
    const std::string big(100 * 1024, 'x');
    lumra::sim::process::add_script({"dmsetup info -c --noheadings lumra_vd0", "open 1\n", "", 0, 0});
    lumra::sim::process::add_script({"dmsetup table big", big, "", 3, 0});
    std::string out = "stale";
    EXPECT_EQ(os_exec("dmsetup info -c --noheadings lumra_vd0", out), 0);
    EXPECT_EQ(out, "open 1\n");
    EXPECT_EQ(os_exec("dmsetup table big", out), 0) << "the exit code is not the result";
    EXPECT_EQ(out, big);
}

TEST_F(OsExecTest, UnknownProgramCannotBeLaunched) {
    std::string out;
    // No script is registered for this command, so the launch fails with system error 2, file not
    // found.
    EXPECT_EQ(os_exec("dmsetup remove lumra_vd0", out), -40);
    EXPECT_TRUE(log_.has("debug os_exec (dmsetup remove lumra_vd0)\n")) << log_.text();
    EXPECT_TRUE(log_.has("error os_exec launch failed. (2)\n")) << log_.text();
}

}  // namespace

// A free drive's deletion cut at each of its durable steps (the replacement of the
// configuration file, the wipe of the drive's metadata area and its flush) by a kill or a power
// cut, on simulated NVMe drives with volatile write caches, beside a group whose members keep
// their copies. The next start must find the drive as it was (free and good) or gone, never
// offline, and the group as it was.
#include <ostream>
#include <string>
#include <vector>

#include "durable_cut_test_support.h"

namespace lumra {
namespace {

using test::CutKind;
using test::eventually;
using test::sim_nvme_nqn;

using test::kCutDrives;
using test::kCutNamespaceBytes;

struct CutCase {
    // The held step: the n-th write or flush of the deleted drive, or (0) the first
    // replacement of the configuration file.
    uint64_t drive_write;
    CutKind kind;
};

std::string case_name(const CutCase& c) {
    std::string name = c.drive_write ? "DriveWrite" + std::to_string(c.drive_write) : "FileReplace";
    return name + "_" + test::cut_kind_name(c.kind);
}

void PrintTo(const CutCase& c, std::ostream* os) { *os << case_name(c); }

class PdDeleteCut : public test::VolatileCacheMachine<kCutDrives, kCutNamespaceBytes>,
                    public test::DurableCutHost,
                    public ::testing::WithParamInterface<CutCase> {
  protected:
    // The drive's state, or 0 when the service has no such drive.
    uint32_t state_of(int n) {
        return test::under_service_lock(s(), [&] {
            auto found = s().pd_map.find(sim_nvme_nqn(n));
            return found == s().pd_map.end() ? 0u : found->second->state;
        });
    }
    int32_t instance_of(int n) {
        return test::under_service_lock(s(),
                                        [&] { return s().pd_map.at(sim_nvme_nqn(n))->instance; });
    }
};

TEST_P(PdDeleteCut, TheNextStartFindsTheDriveAsItWasOrGone) {
    const CutCase c = GetParam();
    create_drives({0, 1, 2});
    if (HasFatalFailure()) return;
    create(luapi::DGM_RAID1, {1, 2});
    ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();
    const nlohmann::json hold = c.drive_write
                                    ? test::hold_drive_write(instance_of(0), c.drive_write)
                                    : test::hold_file_replace(1);
    const bool reached = cut_at(hold, c.kind, controllers(kCutDrives), [&] {
        luapi::PhysicalDriveDeleteRequest request;
        request.add_pd_ids(0);
        luapi::PhysicalDriveDeleteReply reply;
        call(&Stub::PhysicalDriveDelete, request, &reply);
    });
    ASSERT_TRUE(reached) << "the call never came to the held step\n" << log_.text();
    if (HasFatalFailure()) return;

    EXPECT_FALSE(logged("mark offline")) << log_.text();
    const luapi::LumraConfig on_file = file();
    if (on_file.pd_map_v3().count(0) == 1) {
        EXPECT_EQ(state_of(0), uint32_t(kPdsUnconfiguredGood)) << log_.text();
    } else {
        EXPECT_EQ(state_of(0), 0u) << "a deleted drive is back";
        create_drives({0});
        if (HasFatalFailure()) return;
        EXPECT_EQ(state_of(0), uint32_t(kPdsUnconfiguredGood)) << log_.text();
    }
    for (int n : {1, 2}) EXPECT_EQ(state_of(n), uint32_t(kPdsOnline)) << "PD" << n;
    EXPECT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();
}

INSTANTIATE_TEST_SUITE_P(Steps, PdDeleteCut,
                         ::testing::Values(CutCase{0, CutKind::kKill}, CutCase{1, CutKind::kKill},
                                           CutCase{2, CutKind::kKill},
                                           CutCase{0, CutKind::kPowerCut},
                                           CutCase{1, CutKind::kPowerCut},
                                           CutCase{2, CutKind::kPowerCut}),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace lumra

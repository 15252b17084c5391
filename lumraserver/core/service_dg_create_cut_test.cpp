// A drive-group creation cut at each of its durable steps (a member's writes and flushes, the
// replacement of the configuration file) by a kill or a power cut, on simulated NVMe drives with
// volatile write caches. The next start must find the state before the call (free drives, good
// and usable) or after it (the group, all members online), never members out of their group.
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
    luapi::DriveGroupMode mode;
    std::vector<int32_t> members;
    // The held step: the n-th write or flush of the first member, or (0) the first
    // replacement of the configuration file.
    uint64_t member_write;
    CutKind kind;
};

std::string case_name(const CutCase& c) {
    std::string name = luapi::DriveGroupMode_Name(c.mode) + "_";
    name += c.member_write ? "MemberWrite" + std::to_string(c.member_write) : "FileReplace";
    return name + "_" + test::cut_kind_name(c.kind);
}

void PrintTo(const CutCase& c, std::ostream* os) { *os << case_name(c); }

std::vector<CutCase> cut_cases() {
    std::vector<CutCase> cases;
    for (CutKind kind : {CutKind::kKill, CutKind::kPowerCut}) {
        // Every write and flush a member of a RAID 1 gets up to its copy of the configuration.
        for (uint64_t step : {0, 1, 2, 3, 4, 5})
            cases.push_back({luapi::DGM_RAID1, {0, 1}, step, kind});
        for (uint64_t step : {0, 3, 5}) cases.push_back({luapi::DGM_RAID5, {0, 1, 2}, step, kind});
    }
    return cases;
}

class DgCreateCut : public test::VolatileCacheMachine<kCutDrives, kCutNamespaceBytes>,
                    public test::DurableCutHost,
                    public ::testing::WithParamInterface<CutCase> {
  protected:
    struct Drive {
        int32_t dg_id = -2;  // -2: not in the service
        uint32_t state = 0;
        int32_t instance = -1;
    };
    Drive drive(int32_t pd_id) {
        return test::under_service_lock(s(), [&] {
            auto found = s().pd_map.find(sim_nvme_nqn(pd_id));
            if (found == s().pd_map.end()) return Drive{};
            return Drive{found->second->dg_id, found->second->state, found->second->instance};
        });
    }
};

TEST_P(DgCreateCut, TheNextStartFindsTheStateBeforeOrAfterTheCall) {
    const CutCase c = GetParam();
    create_drives({0, 1, 2});
    if (HasFatalFailure()) return;
    const nlohmann::json hold =
        c.member_write ? test::hold_drive_write(drive(c.members[0]).instance, c.member_write)
                       : test::hold_file_replace(1);
    const bool reached = cut_at(hold, c.kind, controllers(kCutDrives), [&] {
        grpc::Status status;
        create(c.mode, c.members, &status);
    });
    ASSERT_TRUE(reached) << "the call never came to the held step\n" << log_.text();
    if (HasFatalFailure()) return;

    EXPECT_FALSE(logged("mark offline")) << log_.text();
    const luapi::LumraConfig on_file = file();
    if (on_file.dg_map().count(0) == 0) {
        // Before: the drives are free and good, and make the group.
        for (int32_t pd_id : c.members) {
            EXPECT_EQ(drive(pd_id).dg_id, -1) << "PD" << pd_id;
            EXPECT_EQ(drive(pd_id).state, uint32_t(kPdsUnconfiguredGood)) << "PD" << pd_id;
        }
        grpc::Status status;
        EXPECT_EQ(create(c.mode, c.members, &status).dg_id(), 0);
        EXPECT_TRUE(status.ok()) << status.error_message() << "\n" << log_.text();
    } else {
        // After: the group with every member online.
        for (int32_t pd_id : c.members) {
            EXPECT_EQ(drive(pd_id).dg_id, 0) << "PD" << pd_id;
            EXPECT_EQ(drive(pd_id).state, uint32_t(kPdsOnline)) << "PD" << pd_id << "\n"
                                                                << log_.text();
        }
    }
    EXPECT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << luapi::DriveGroupState_Name(describe(0).state()) << "\n"
        << log_.text();
}

INSTANTIATE_TEST_SUITE_P(Steps, DgCreateCut, ::testing::ValuesIn(cut_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace lumra

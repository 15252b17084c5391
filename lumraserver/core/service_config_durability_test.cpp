// What a reported configuration change leaves on the drives when the power goes right after it,
// on simulated NVMe drives whose volatile write caches lose what was not flushed. The service
// goes down with the power (nothing it does after the cut reaches its configuration file, and so
// no drive either) and starts again on the same host from what the file and the media hold:
// every drive that was given a copy of the configuration must hold the copy of the file's save,
// and every drive comes back in the state the change gave it.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <lumrasim/faults.h>
#include <lumrasim/miniport.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/nvme_controller.h>

#include "handlers_test_support.h"
#include "lumraserver/core/metadata_header.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/host/metadata_region.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"

namespace lumra {
namespace {

using test::eventually;

constexpr int kDrives = 2;
// 32 MiB of every drive usable, behind them the 64 MiB of the metadata area.
constexpr uint64_t kNamespaceBytes = 96ull << 20;

enum class Change { DriveJoins, RebuildSpeedSet, MemberMarkedBad };

struct Case {
    const char* name;
    Change change;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A drive as the test follows it across the cut.
struct Followed {
    int n = 0;
    int32_t pd_id = -1;
    uint32_t state = 0;
    uint64_t tail = 0;  // first byte of the metadata area
    bool copy = false;  // the service gives it a copy of the configuration
};

class ConfigCopyDurability : public test::VolatileCacheMachine<kDrives, kNamespaceBytes>,
                             public test::HandlerHost,
                             public ::testing::WithParamInterface<Case> {
  protected:
    grpc::Status create_drives(const std::vector<int>& ns) {
        luapi::PhysicalDriveCreateRequest request;
        for (int n : ns) request.add_nvme_devs(test::sim_nvme_nqn(n));
        luapi::PhysicalDriveCreateReply reply;
        grpc::Status st = call(&Stub::PhysicalDriveCreate, request, &reply);
        for (const auto& r : reply.pds()) EXPECT_EQ(r.code(), 0u) << r.error_message();
        return st;
    }
    grpc::Status mark(int32_t pd_id, const std::string& marker) {
        luapi::PhysicalDriveEditRequest request;
        request.set_pd_id(pd_id);
        request.set_attr("marker");
        request.set_val(marker);
        luapi::PhysicalDriveEditReply reply;
        return call(&Stub::PhysicalDriveEdit, request, &reply);
    }

    std::map<std::string, Followed> follow() {
        return test::under_service_lock(s(), [&] {
            std::map<std::string, Followed> drives;
            for (int n = 0; n < kDrives; ++n) {
                auto found = s().pd_map.find(test::sim_nvme_nqn(n));
                if (found == s().pd_map.end()) continue;
                const LumraPhysicalDrive& d = *found->second;
                drives[d.guid] = {n, d.pd_id, d.state, d.nr_sects * 512, gets_config_copy(d)};
            }
            return drives;
        });
    }

    // The power goes: every drive's cache loses what it held. From then on the service can
    // replace its configuration file no more, so that no later save reaches a drive either.
    // Under the service mutex, which every save holds (or its kicker, for the GPU thread's):
    // no save is half made at the cut.
    void cut_power() {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        const int dead = sim::faults::add({{"point", "win32.MoveFileExW"},
                                           {"match", {{"path", "*lumra.conf.tmp"}}},
                                           {"action", {{"fail", 21}}},
                                           {"count", 0}});
        ASSERT_GT(dead, 0);
        dead_ = dead;
        auto miniport = sim::owned_miniport();
        ASSERT_TRUE(miniport);
        for (int n = 0; n < kDrives; ++n) {
            // A controller that was never given to the service has nothing of its own cached.
            if (auto controller = miniport->controller(test::sim_nvme_nqn(n)))
                controller->power_loss();
        }
    }


    // The copy of the configuration that a drive's media hold, as a reader finds it; empty
    // with the reason in `why` when there is none that holds.
    bool media_copy(const Followed& d, luapi::LumraConfig& copy, MetadataHeader& header,
                    std::string& why) {
        const std::string head = media(d.n, d.tail, kMetadataHeaderBytes);
        if (parse_metadata_header(head, header) != MetadataHeaderStatus::kCurrent) {
            why = "no valid header";
            return false;
        }
        const std::string bytes =
            media(d.n, d.tail + kMetadataRegions[kMetaConfigRegion].offset, header.config_length);
        if (!metadata_copy_matches(header, bytes)) {
            why = "a copy that does not match its header";
            return false;
        }
        if (!copy.ParseFromString(bytes)) {
            why = "a copy that does not parse";
            return false;
        }
        return true;
    }

    int dead_ = 0;
};

TEST_P(ConfigCopyDurability, DrivesHoldTheSavedCopyAfterAPowerCutAtTheChange) {
    const Case c = GetParam();
    if (c.change == Change::DriveJoins) {
        ASSERT_TRUE(create_drives({0}).ok()) << log_.text();
    } else {
        ASSERT_TRUE(create_drives({0, 1}).ok()) << log_.text();
        create(luapi::DGM_RAID1, {0, 1});
        ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
            << log_.text();
        // A change of the group's record that the GPU engine is not restarted for, and a
        // member taken out, which it is.
        const grpc::Status changed =
            c.change == Change::RebuildSpeedSet ? edit(0, "rebuild_speed", "low") : mark(1, "bad");
        ASSERT_TRUE(changed.ok()) << changed.error_message() << log_.text();
    }
    if (HasFatalFailure()) return;
    // The change is reported done: the power goes now.
    cut_power();
    if (HasFatalFailure()) return;
    const std::map<std::string, Followed> before = follow();
    ASSERT_EQ(before.size(), c.change == Change::DriveJoins ? 1u : 2u);
    if (c.change == Change::MemberMarkedBad) {
        ASSERT_EQ(before.at(test::sim_nvme_nqn(1)).state, uint32_t(kPdsFailed));
        ASSERT_FALSE(before.at(test::sim_nvme_nqn(1)).copy);
    }

    restart_service([&] {
        sim::faults::remove(dead_);
        std::string file;
        ASSERT_EQ(lumra_os_read_file(get_conf_path(), file, false), 0);
        luapi::LumraConfig saved;
        ASSERT_TRUE(saved.ParseFromString(file));
        for (const auto& [guid, d] : before) {
            if (!d.copy) continue;
            luapi::LumraConfig copy;
            MetadataHeader header;
            std::string why;
            if (!media_copy(d, copy, header, why)) {
                ADD_FAILURE() << "PD" << d.pd_id << ": " << why << " on the media";
                continue;
            }
            EXPECT_EQ(header.uuid_low, saved.uuid_low()) << "PD" << d.pd_id;
            EXPECT_EQ(header.uuid_high, saved.uuid_high()) << "PD" << d.pd_id;
            EXPECT_EQ(copy.config_epoch(), saved.config_epoch())
                << "PD" << d.pd_id << ": the media hold an older save than the file";
        }
    });
    if (HasFatalFailure()) return;

    // The start took every drive with its copy for this configuration, up to date.
    EXPECT_FALSE(logged("mark offline")) << log_.text();
    EXPECT_FALSE(logged("valid but outdated")) << log_.text();
    const std::map<std::string, Followed> after = follow();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [guid, d] : before)
        EXPECT_EQ(after.at(guid).state, d.state) << "PD" << d.pd_id << "\n" << log_.text();
    if (c.change == Change::RebuildSpeedSet) {
        EXPECT_EQ(saved().dg_map().at(0).rebuild_speed(), luapi::RBS_LOW);
    }
    if (c.change == Change::MemberMarkedBad) {
        // The failed member stays out: the group goes on without it.
        EXPECT_EQ(describe(0).state(), luapi::DGS_DEGRADED) << log_.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ConfigCopyDurability,
                         ::testing::Values(Case{"ADriveJoins", Change::DriveJoins},
                                           Case{"TheRebuildSpeedOfAGroupIsSet",
                                                Change::RebuildSpeedSet},
                                           Case{"AMemberIsMarkedBad", Change::MemberMarkedBad}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumra

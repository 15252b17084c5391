// Changes whose configuration save does not reach the file, against a started service core on
// simulated NVMe controllers. A management call whose change can be taken back is undone and
// answered with an error, leaving the service as the file has it (nothing of a deleted group
// or VD torn down first); a change the service must keep (a spare taking a failed member's
// place) stays in force and reaches the file once saves work again. A deleted group's spares
// leave the file with it. While the file cannot be written, the retries of a change in force
// back off.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <lumrasim/clock.h>
#include <lumrasim/faults.h>
#include <lumrasim/miniport_device.h>

#include "handlers_test_support.h"
#include "lumraserver/drives/hotspare_manager.h"
#include "lumraserver/platform/raw_io.h"

namespace lumra {
namespace {

using grpc::StatusCode;
using test::eventually;
using test::sim_nvme_nqn;

// 32 MiB of every drive usable, behind them the 64 MiB of the metadata area.
constexpr uint64_t kNamespaceBytes = 96ull << 20;

// The records of drives, groups, VDs and spares, in one byte order: two equal texts are one
// content.
std::string records(const luapi::LumraConfig& full) {
    luapi::LumraConfig config;
    *config.mutable_pd_map_v3() = full.pd_map_v3();
    *config.mutable_dg_map() = full.dg_map();
    *config.mutable_hotspares() = full.hotspares();
    std::string bytes;
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    config.SerializeToCodedStream(&coded);
    return bytes;
}

class UnsavedChange : public test::NvmeMachine<9, kNamespaceBytes>, public test::HandlerHost {
  protected:
    // The whole configuration as the next save would write it, the registry of spares saved
    // into it and its epoch aside (every try of a save counts it up).
    std::string next_save() {
        return test::under_service_lock(s(), [&] {
            luapi::LumraConfig config = s().config_store->message();
            s().hotspares.save(config);
            config.clear_config_epoch();
            return config.DebugString();  // map entries in key order
        });
    }
    std::vector<luapi::PhysicalDriveCreateResult> create_drives(const std::vector<int>& ns) {
        luapi::PhysicalDriveCreateRequest request;
        for (int n : ns) request.add_nvme_devs(sim_nvme_nqn(n));
        luapi::PhysicalDriveCreateReply reply;
        const grpc::Status st = call(&Stub::PhysicalDriveCreate, request, &reply);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return {reply.pds().begin(), reply.pds().end()};
    }
    uint32_t dg_state(int32_t dg_id) {
        return test::under_service_lock(s(), [&] {
            auto group = s().dg_map.find(dg_id);
            return group == s().dg_map.end() ? uint32_t(luapi::DGS_UNKNOWN) : group->second->state;
        });
    }
    // The disk of a VD once the driver serves it.
    std::string vd_disk(int32_t dg_id, int32_t vd_id) {
        std::string disk;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(s().service_mutex);
            LumraVirtualDrive* vd = s().dg_map.at(dg_id)->find_vd(vd_id);
            disk = vd ? vd->device_path() : "N/A";
            return disk != "N/A";
        }));
        return disk;
    }
    std::set<int32_t> spare_groups(int n) {
        return test::under_service_lock(s(), [&] {
            std::set<int32_t> groups;
            s().hotspares.get_spare_dgs(sim_nvme_nqn(n), groups);
            return groups;
        });
    }
    const LumraPhysicalDrive& drive(int n) { return *s().pd_map.at(sim_nvme_nqn(n)); }
};

// PD0 to PD5 made from controllers 0 to 5; DG0 a RAID 1 of PD0 and PD1 with VD0 holding data,
// DG1 a RAID 1 of PD2 and PD3 without VDs, PD4 to PD7 free; controller 8 is no drive. Every
// call below meets a configuration file that cannot be replaced: each answers its error, the
// configuration held and the file are as before, and the live objects are untouched.
TEST_F(UnsavedChange, ACallWhoseSaveFailsIsUndoneAndAnsweredWithAnError) {
    for (const auto& r : create_drives({0, 1, 2, 3, 4, 5, 6, 7}))
        ASSERT_EQ(r.code(), 0) << r.error_message();
    ASSERT_EQ(create(luapi::DGM_RAID1, {0, 1}).dg_id(), 0);
    ASSERT_EQ(create(luapi::DGM_RAID1, {2, 3}).dg_id(), 1);
    ASSERT_EQ(create_vd(0, 16ull << 20).vd_id(), 0);
    ASSERT_TRUE(eventually(
        [&] { return dg_state(0) == luapi::DGS_OPTIMAL && dg_state(1) == luapi::DGS_OPTIMAL; }));
    std::vector<uint8_t> data(65536);
    std::mt19937 random(11);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    const std::string disk = vd_disk(0, 0);
    ASSERT_EQ(lumra_os_disk_rw(disk, data.data(), 4096 * 10, data.size(), false), 0);

    struct Case {
        const char* name;
        std::function<grpc::Status()> change;
        std::string text;
        // Under the service mutex: the live objects are as before the call.
        std::function<void()> unchanged;
    };
    auto first_failure = [](const auto& failed) {
        if (failed.empty()) return grpc::Status::OK;
        return grpc::Status(static_cast<StatusCode>(failed.begin()->code()),
                            failed.begin()->error_message());
    };
    const std::vector<Case> cases = {
        {"create a drive",
         [&] {
             const auto results = create_drives({8});
             return results.empty() ? grpc::Status(StatusCode::UNKNOWN, "no result")
                                    : first_failure(results);
         },
         "PD8 not created: failed to save the configuration",
         [&] { EXPECT_EQ(s().pd_map.count(sim_nvme_nqn(8)), 0u); }},
        {"locate a drive", [&] { return edit_pd(4, "locating", "start"); },
         "PD4: failed to save the configuration",
         [&] { EXPECT_FALSE(drive(4).flags & kPdfLocating); }},
        {"make a drive a global spare", [&] { return edit_pd(6, "hotspare", "global"); },
         "PD6: failed to save the configuration",
         [&] {
             EXPECT_FALSE(drive(6).flags & kPdfHotspare);
             EXPECT_EQ(drive(6).state, kPdsUnconfiguredGood);
             EXPECT_EQ(s().hotspares.spares().count(sim_nvme_nqn(6)), 0u);
         }},
        {"make a drive a group's spare", [&] { return edit_pd(7, "hotspare", "0"); },
         "PD7: failed to save the configuration",
         [&] { EXPECT_FALSE(drive(7).flags & kPdfHotspare); }},
        {"delete a drive",
         [&] {
             luapi::PhysicalDriveDeleteRequest request;
             request.add_pd_ids(6);
             luapi::PhysicalDriveDeleteReply reply;
             const grpc::Status st = call(&Stub::PhysicalDriveDelete, request, &reply);
             return st.ok() ? first_failure(reply.failed_pds()) : st;
         },
         "PD6 not deleted: failed to save the configuration",
         [&] { EXPECT_EQ(s().pd_map.count(sim_nvme_nqn(6)), 1u); }},
        {"create a group",
         [&] {
             grpc::Status status;
             create(luapi::DGM_RAID1, {4, 5}, &status);
             return status;
         },
         "DG2 not created: failed to save the configuration",
         [&] {
             EXPECT_EQ(s().dg_map.count(2), 0u);
             for (int n : {4, 5}) {
                 EXPECT_EQ(drive(n).dg_id, -1);
                 EXPECT_EQ(drive(n).state, kPdsUnconfiguredGood);
             }
         }},
        {"change a group's rebuild speed", [&] { return edit(0, "rebuild_speed", "low"); },
         "DG0: failed to save the configuration",
         [&] { EXPECT_NE(s().dg_map.at(0)->rebuild_speed, luapi::RBS_LOW); }},
        {"locate a group", [&] { return edit(0, "locating", "start"); },
         "DG0: failed to save the configuration",
         [&] {
             EXPECT_FALSE(drive(0).flags & kPdfLocating);
             EXPECT_FALSE(drive(1).flags & kPdfLocating);
         }},
        {"delete a group", [&] { return first_failure(delete_groups({1}).failed_dgs()); },
         "DG1 not deleted: failed to save the configuration",
         [&] {
             ASSERT_EQ(s().dg_map.count(1), 1u);
             EXPECT_EQ(s().dg_map.at(1)->members.size(), 2u);
             EXPECT_EQ(drive(2).dg_id, 1);
             EXPECT_EQ(drive(3).state, kPdsOnline);
             EXPECT_TRUE(pending_dg_destroys().empty());
         }},
        {"delete a VD", [&] { return first_failure(delete_vds(0, {0}).failed_vds()); },
         "DG0/VD0 not deleted: failed to save the configuration",
         [&] {
             LumraVirtualDrive* vd = s().dg_map.at(0)->find_vd(0);
             ASSERT_NE(vd, nullptr);
             EXPECT_EQ(vd->device_path(), disk) << "stopped in the driver";
         }},
        {"create a VD",
         [&] {
             grpc::Status status;
             create_vd(0, 4ull << 20, &status);
             return status;
         },
         "DG0/VD1 not created: failed to save the configuration",
         [&] { EXPECT_EQ(s().dg_map.at(0)->vds.size(), 1u); }},
        // Last: once the calls go through, the worker puts a spare in the place of the member
        // this takes out, and no call above may meet a spare that became a member.
        {"mark a member offline", [&] { return edit_pd(1, "marker", "offline"); },
         "PD1: failed to save the configuration",
         [&] {
             EXPECT_EQ(drive(1).state, kPdsOnline);
             EXPECT_EQ(s().dg_map.at(0)->state, uint32_t(luapi::DGS_OPTIMAL));
         }},
    };

    const int unsaved = refuse_file_replace();
    ASSERT_GT(unsaved, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string held_before = records(saved());
        const std::string next_before = next_save();
        const luapi::LumraConfig file_before = file();
        const grpc::Status status = c.change();
        EXPECT_EQ(status.error_code(), StatusCode::INTERNAL) << status.error_message();
        EXPECT_EQ(status.error_message(), c.text);
        EXPECT_EQ(records(saved()), held_before) << "the change was not undone";
        EXPECT_EQ(next_save(), next_before) << "the undo left what the next save would write";
        const luapi::LumraConfig file_after = file();
        EXPECT_EQ(file_after.config_epoch(), file_before.config_epoch()) << "the file was replaced";
        EXPECT_EQ(records(file_after), held_before);
        std::lock_guard<std::mutex> lock(s().service_mutex);
        c.unchanged();
    }
    EXPECT_GE(sim::faults::fired(unsaved), cases.size());
    sim::faults::remove(unsaved);

    // The VD kept its data; a start finds what the service held; and with the save back each
    // change goes through, the undone group and VD leaving nothing behind in the driver.
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(lumra_os_disk_rw(disk, back.data(), 4096 * 10, back.size(), true), 0);
    EXPECT_EQ(back, data);
    const std::string held = records(saved());
    restart_service();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(records(saved()), held);
    ASSERT_TRUE(eventually([&] { return dg_state(0) == luapi::DGS_OPTIMAL; }));
    ASSERT_EQ(lumra_os_disk_rw(vd_disk(0, 0), back.data(), 4096 * 10, back.size(), true), 0);
    EXPECT_EQ(back, data);
    for (const Case& c : cases) {
        const grpc::Status status = c.change();
        EXPECT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    }
}

// A member fails while no save reaches the file: the worker takes it out and a spare takes its
// place and is rebuilt, all in force though the file still names the failed member and the
// spare. Once saves work again the file gets the group as it runs, without another call.
TEST_F(UnsavedChange, ASpareThatTookAFailedMembersPlaceReachesTheFileOnceSavesWork) {
    for (const auto& r : create_drives({0, 1, 2})) ASSERT_EQ(r.code(), 0) << r.error_message();
    ASSERT_EQ(create(luapi::DGM_RAID1, {0, 1}).dg_id(), 0);
    ASSERT_TRUE(eventually([&] { return dg_state(0) == luapi::DGS_OPTIMAL; }));
    ASSERT_TRUE(edit_pd(2, "hotspare", "global").ok());

    const int unsaved = refuse_file_replace();
    ASSERT_GT(unsaved, 0);
    {
        // A failed internal I/O: the worker's next pass takes the drive offline.
        std::lock_guard<std::mutex> lock(s().service_mutex);
        s().pd_map.at(sim_nvme_nqn(1))->io_failed = true;
    }
    ASSERT_TRUE(eventually([&] {
        return test::under_service_lock(s(), [&] {
            const LumraDriveGroup& group = *s().dg_map.at(0);
            return group.members.at(1)->guid == sim_nvme_nqn(2) && drive(2).state == kPdsOnline &&
                   group.state == luapi::DGS_OPTIMAL;
        });
    })) << log_.text();
    EXPECT_TRUE(spare_groups(2).empty());
    // The file is the one from before the failure.
    const luapi::LumraConfig stale = file();
    EXPECT_EQ(stale.dg_map().at(0).physical_drives_map().at(1), sim_nvme_nqn(1));
    ASSERT_EQ(stale.hotspares().count(HotspareManager::kAnyGroup), 1u);
    EXPECT_TRUE(logged("The configuration was not saved; the change stays in force"));
    sim::faults::remove(unsaved);

    ASSERT_TRUE(eventually([&] {
        const luapi::LumraConfig now = file();
        return now.dg_map().at(0).physical_drives_map().at(1) == sim_nvme_nqn(2);
    })) << "the group as it runs never reached the file";
    restart_service();
    ASSERT_FALSE(HasFatalFailure());
    std::lock_guard<std::mutex> lock(s().service_mutex);
    const LumraDriveGroup& group = *s().dg_map.at(0);
    EXPECT_EQ(group.members.at(1), s().pd_map.at(sim_nvme_nqn(2)));
    EXPECT_EQ(drive(2).state, kPdsOnline);
    EXPECT_EQ(group.state, uint32_t(luapi::DGS_OPTIMAL));
    EXPECT_EQ(drive(1).dg_id, -1);
    EXPECT_EQ(s().hotspares.spares().count(sim_nvme_nqn(2)), 0u);
}

// While the file cannot be written (a full disk), the worker's retries of a change in force
// back off from a second to a minute: a failure in the log about a minute, not one every pass,
// and the next retry after the file can be written again still saves it.
TEST_F(UnsavedChange, RetriesOfAChangeInForceBackOffWhileTheFileCannotBeWritten) {
    for (const auto& r : create_drives({0})) ASSERT_EQ(r.code(), 0) << r.error_message();
    const int unsaved = refuse_file_replace();
    ASSERT_GT(unsaved, 0);
    ASSERT_TRUE(
        sim::miniport_hook({{"hook", "ctrl.remove"}, {"ctrl", "nvme0"}}).value("ok", false));
    s().handle_driver_event(1, sim_nvme_nqn(0));
    ASSERT_TRUE(logged("The configuration was not saved; the change stays in force"))
        << log_.text();
    const auto failures = [&] {
        const std::string text = log_.text(), line = "Failed to write config to file";
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    struct RealTime {
        ~RealTime() { sim::clock::reset(); }
    } real_time;
    // Five minutes of the worker's passes (one a second), a hundred times as fast.
    const std::size_t before = failures();
    sim::clock::set_rate(100);
    const uint64_t from = sim::clock::now_ns();
    ASSERT_TRUE(eventually([&] { return sim::clock::now_ns() >= from + 300'000'000'000ull; }));
    const std::size_t tries = failures() - before;
    EXPECT_GE(tries, 5u) << log_.text();
    EXPECT_LE(tries, 15u) << "one failure a pass: the retries do not back off";
    sim::faults::remove(unsaved);
    ASSERT_TRUE(eventually([&] { return logged("The configuration reached the file again"); }))
        << log_.text();
}

// A deleted group's spares: one that served only that group is no spare any more, one that
// served another group too serves that one, in the file as in the service, so that a start
// does not hand the group's spare to the next group made under its number.
TEST_F(UnsavedChange, ADeletedGroupsSparesLeaveTheFileWithIt) {
    for (const auto& r : create_drives({0, 1, 2, 3, 4, 5}))
        ASSERT_EQ(r.code(), 0) << r.error_message();
    ASSERT_EQ(create(luapi::DGM_RAID1, {0, 1}).dg_id(), 0);
    ASSERT_EQ(create(luapi::DGM_RAID1, {2, 3}).dg_id(), 1);
    ASSERT_TRUE(edit_pd(4, "hotspare", "1").ok());
    ASSERT_TRUE(edit_pd(5, "hotspare", "0, 1").ok());

    const luapi::DriveGroupDeleteReply deleted = delete_groups({1});
    ASSERT_EQ(deleted.failed_dgs_size(), 0);
    EXPECT_TRUE(spare_groups(4).empty());
    EXPECT_EQ(spare_groups(5), (std::set<int32_t>{0}));
    const luapi::LumraConfig on_file = file();
    EXPECT_EQ(on_file.hotspares().count(1), 0u);
    EXPECT_FALSE(on_file.pd_map_v3().at(4).flags() & kPdfHotspare);
    EXPECT_TRUE(on_file.pd_map_v3().at(5).flags() & kPdfHotspare);
    for (int n : {2, 3}) {
        EXPECT_EQ(on_file.pd_map_v3().at(n).dg_id(), -1);
        EXPECT_FALSE(on_file.pd_map_v3().at(n).flags() & kPdfUsed);
    }

    restart_service();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(spare_groups(4).empty());
    EXPECT_EQ(spare_groups(5), (std::set<int32_t>{0}));
    EXPECT_FALSE(test::under_service_lock(s(), [&] { return drive(4).flags; }) & kPdfHotspare);
    ASSERT_EQ(create(luapi::DGM_RAID1, {2, 3}).dg_id(), 1);
    EXPECT_TRUE(spare_groups(4).empty()) << "the old group's spare serves the new one";
}

// The settings of the service: an LED or SED configuration, the subscription switch and the
// consistency-check settings. A call whose save does not reach the file answers its error and
// leaves the setting as the file has it.
TEST_F(UnsavedChange, ASettingWhoseSaveFailsIsPutBackAndAnsweredWithAnError) {
    auto config_edit = [&](const luapi::ConfigEditRequest& request) {
        luapi::ConfigEditReply reply;
        return call(&Stub::ConfigEdit, request, &reply);
    };
    auto config_delete = [&](luapi::ConfigType type, uint32_t flags) {
        luapi::ConfigDeleteRequest request;
        request.set_type(type);
        request.mutable_sed_req()->set_flags(flags);
        luapi::ConfigDeleteReply reply;
        return call(&Stub::ConfigDelete, request, &reply);
    };
    luapi::ConfigEditRequest led;
    led.set_type(luapi::CT_LED);
    led.mutable_led_conf()->set_product("PowerEdge R750");
    luapi::ConfigEditRequest sed;
    sed.set_type(luapi::CT_SED);
    (*(*sed.mutable_sed_conf()->mutable_key_map())["nqn.a"].mutable_range_key())[0] = "key-a";
    ASSERT_TRUE(config_edit(led).ok());
    ASSERT_TRUE(config_edit(sed).ok());
    luapi::ConfigEditRequest other_sed = sed;
    (*(*other_sed.mutable_sed_conf()->mutable_key_map())["nqn.b"].mutable_range_key())[0] = "key-b";
    luapi::ConfigEditRequest other_led = led;
    other_led.mutable_led_conf()->set_product("PowerEdge R760");

    struct Case {
        const char* name;
        std::function<grpc::Status()> change;
        std::string text;
    };
    const std::string cc_text =
        "Consistency check setting not changed: failed to save the configuration";
    const std::vector<Case> cases = {
        {"edit the LED config", [&] { return config_edit(other_led); },
         "LED config not changed: failed to save the configuration"},
        {"delete the LED config", [&] { return config_delete(luapi::CT_LED, 0); },
         "LED config not changed: failed to save the configuration"},
        {"add an SED key", [&] { return config_edit(other_sed); },
         "SED config not changed: failed to save the configuration"},
        {"delete the SED keys", [&] { return config_delete(luapi::CT_SED, 1); },
         "SED config not changed: failed to save the configuration"},
        {"enable the subscription",
         [&] {
             luapi::Void reply;
             return call(&Stub::SubscriptionEnable, luapi::Void(), &reply);
         },
         "Subscription not changed: failed to save the configuration"},
        {"set the check schedule",
         [&] {
             luapi::CCSetScheduleModeRequest request;
             request.set_mode(luapi::CCS_DAILY);
             request.set_base_epoch(1700000000);
             luapi::Void reply;
             return call(&Stub::CCSetScheduleMode, request, &reply);
         },
         cc_text},
        {"set the check policy",
         [&] {
             luapi::CCSetPolicyRequest request;
             request.set_policy(luapi::CCP_AUTO_FIX);
             luapi::Void reply;
             return call(&Stub::CCSetPolicy, request, &reply);
         },
         cc_text},
        {"exclude groups from checks",
         [&] {
             luapi::CCSetExcludedDGsRequest request;
             request.add_dg_ids(2);
             luapi::Void reply;
             return call(&Stub::CCSetExcludedDGs, request, &reply);
         },
         cc_text},
    };
    auto whole = [](luapi::LumraConfig config) {
        config.clear_config_epoch();
        return config.DebugString();  // map entries in key order
    };
    const int unsaved = refuse_file_replace();
    ASSERT_GT(unsaved, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = whole(saved());
        const bool subscribed =
            test::under_service_lock(s(), [&] { return s().config_store->subscription_enabled(); });
        const grpc::Status status = c.change();
        EXPECT_EQ(status.error_code(), StatusCode::INTERNAL) << status.error_message();
        EXPECT_EQ(status.error_message(), c.text);
        EXPECT_EQ(whole(saved()), before) << "the setting was not put back";
        EXPECT_EQ(
            test::under_service_lock(s(), [&] { return s().config_store->subscription_enabled(); }),
            subscribed);
    }
    sim::faults::remove(unsaved);
    for (const Case& c : cases) {
        const grpc::Status status = c.change();
        EXPECT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    }
}

}  // namespace
}  // namespace lumra

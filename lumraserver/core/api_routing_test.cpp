// Every call of the public, private and asynchronous services against a ready core on the
// simulated host, each with a request whose answer only its own handler gives: a text, an id,
// a log line with the handler's prefix, or the state the call leaves. The status calls answer
// while another handler holds the service mutex.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "async_api_service.h"
#include "cc_manager.h"
#include "handlers_test_support.h"
#include "lumraapi_ping_mask.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/host/version.h"

namespace lumra {
namespace {

using grpc::StatusCode;
using Public = luapi::LumraAPIPublic::Stub;
using Private = luapi::LumraAPIPrivate::Stub;

// What a call answered: its status and its reply in text form.
struct Answer {
    // Compared exactly by expect_answers, as is the message; the reply is searched for parts
    // instead.
    StatusCode code;
    std::string message;
    // ShortDebugString puts the whole message on one line and leaves out unset fields, so a reply
    // in which the handler set nothing compares equal to an empty text.
    std::string reply;
};

// Turns a stub method into a call that can be stored in the table and made later. Request and
// Reply are deduced from the method pointer, so a row names only the method, and a row without a
// request sends a default-constructed one. Nothing goes over the wire until the returned function
// is invoked.
template <class Stub, class Request, class Reply>
std::function<Answer()> asking(Stub* stub,
                               grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&,
                                                            Reply*),
                               Request request = {},
                               std::chrono::seconds deadline = std::chrono::seconds(60)) {
    // Captures by copy: the request and the deadline live inside the function, so it stays valid
    // after every_route() has returned. Only the stub is held by pointer, and it must outlive the
    // call.
    return [=] {
        // A ClientContext serves one call only, so each invocation makes its own.
        grpc::ClientContext context;
        // The deadline counts from the invocation and not from the building of the table;
        // otherwise the later rows would have less than their 60 seconds left once the earlier
        // ones had run.
        context.set_deadline(std::chrono::system_clock::now() + deadline);
        Reply reply;
        const grpc::Status status = (stub->*method)(&context, request, &reply);
        // The reply is turned into text whatever the status, so the rows for refusals also check
        // that it stayed empty.
        return Answer{status.error_code(), status.error_message(), reply.ShortDebugString()};
    };
}

// One call of the table and what only its handler answers.
struct Route {
    // Must be the method's name exactly as the proto file spells it: the first test compares these
    // names with the service descriptors, and the second picks its rows by them.
    std::string call;
    std::function<Answer()> ask;
    StatusCode code;
    // The full status text, compared for equality; empty for the rows that expect OK.
    std::string message;
    // Parts of the reply's text form; none: the reply is empty.
    std::vector<std::string> reply_has{};
    // A line that only this handler logs, for the refusals whose texts other handlers share.
    std::string log_line{};
    // The state that only this call leaves, for the calls with an empty reply.
    std::function<bool()> effect{};
};

// A ready core with DG0 (RAID 5 of three simulated NVMe drives) holding VD0, served on the
// loopback routers and with the asynchronous service on a port of its own.
class ReadyCoreApi : public test::HandlerHost {
  protected:
    // Builds the state that the table's fixed numbers rely on: drives 0 to 2 in DG0, and VD0 on
    // it. The drive with index 3 is deliberately not added here, since the NVMeDriveList row
    // expects it as a candidate.
    void SetUp() override {
        test::HandlerHost::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // set-up would go on with a half-built host.
        if (HasFatalFailure()) return;
        // The returned id must equal the drive's index, because the table pairs PD ids with
        // sim_nvme_nqn of the same number: PD1 is expected to show the name of simulated drive 1.
        for (int n = 0; n < 3; ++n) ASSERT_EQ(add_nvme(n), n);
        ASSERT_EQ(create(luapi::DGM_RAID5, {0, 1, 2}, nullptr, luapi::DGIT_FORCE_CLEAN).dg_id(), 0);
        ASSERT_EQ(create_vd(0, 16ull << 20).vd_id(), 0);
        ASSERT_TRUE(s().ready);

        // The asynchronous service works on the same notifier and the same service object as the
        // handlers under test, so a change made through the public stub can reach a listener on
        // this second server.
        async_ = std::make_unique<LumraAsyncAPIService>(s().notifier, service_);
        async_->Initialize();
        grpc::ServerBuilder builder;
        // Port 0 lets the system choose a free port. The builder writes the chosen number here
        // during BuildAndStart, so it may be read only after that call, as the channel's address
        // below does.
        int port = 0;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(async_.get());
        async_server_ = builder.BuildAndStart();
        ASSERT_NE(async_server_, nullptr);
        async_stub_ = luapi::LumraAsyncAPI::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    }
    // Also runs when SetUp stopped early, hence the null checks. The order matters: listeners are
    // cancelled first, because Shutdown without a deadline waits for open calls and a listening
    // stream does not end by itself. The service is stopped once no call can arrive, and the
    // server is destroyed before the service, as it holds only a raw pointer to it. The base host,
    // which owns the notifier's surroundings, goes last.
    void TearDown() override {
        if (async_server_) {
            s().notifier->cancel_listeners();
            async_server_->Shutdown();
        }
        if (async_) async_->Stop();
        async_server_.reset();
        async_.reset();
        test::HandlerHost::TearDown();
    }

    std::vector<Route> every_route();

    // Makes the calls strictly in the order of the table, since some rows depend on earlier ones.
    // The checks are non-fatal, so one wrong answer does not hide the rest, though a failed
    // creation can also make later rows fail.
    void expect_answers(const std::vector<Route>& routes) {
        for (const Route& route : routes) {
            // Emptied before each call, so that a matching line comes from this row and not from
            // an earlier call that logged the same text.
            log_.clear();
            const Answer answer = route.ask();
            EXPECT_EQ(answer.code, route.code) << route.call << ": " << answer.message;
            EXPECT_EQ(answer.message, route.message) << route.call;
            // No parts listed is itself an expectation: the reply must then be empty, not merely
            // unchecked.
            if (route.reply_has.empty()) {
                EXPECT_EQ(answer.reply, "") << route.call;
            }
            // Parts are plain substrings, each searched from the start of the reply, so their
            // order in the row does not matter. Order is checked only inside a part, as in
            // "pd_ids: 0 pd_ids: 1 pd_ids: 2".
            for (const std::string& part : route.reply_has)
                EXPECT_NE(answer.reply.find(part), std::string::npos)
                    << route.call << " answered " << answer.reply << "\nwithout " << part;
            if (!route.log_line.empty()) {
                // Read as soon as the answer is in, without waiting, so the handler has to log its
                // line before it completes the call.
                EXPECT_TRUE(log_.has(route.log_line)) << route.call << "\n" << log_.text();
            }
            // Evaluated after the call has returned, and therefore sees the state before the next
            // row can change it.
            if (route.effect) {
                EXPECT_TRUE(route.effect()) << route.call << "\n" << log_.text();
            }
        }
    }

    // Runs a read of the core's state under the service lock, because handler threads of the
    // servers may touch the same maps. It must not be used by a thread that already holds the
    // service mutex, which is not recursive.
    template <class Read>
    auto locked(Read read) {
        return test::under_service_lock(s(), read);
    }

    // Declared before the server, so that even without TearDown the members would be destroyed in
    // the order stub, server, service, and the server would never outlive the service registered
    // with it.
    std::unique_ptr<LumraAsyncAPIService> async_;
    std::unique_ptr<grpc::Server> async_server_;
    std::unique_ptr<luapi::LumraAsyncAPI::Stub> async_stub_;
};

// Builds a request inside an expression, so that a row can stay a single initialiser. The message
// type is given explicitly; the type of the filling function is deduced.
template <class Request, class Fill>
Request request(Fill fill) {
    Request r;
    fill(r);
    return r;
}

// Text form puts string fields in quotes. Searching with both quotes matches the whole value, so a
// name ending in 1 is not found inside one ending in 10. Nothing is escaped here, so the text must
// hold no character that the text form would escape.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A part that every reply holds, for a reply whose content is not the handler's alone.
const std::string kAnyReply;

// Each call of the three services but the stream, in an order where each row finds what the
// rows before it left.
std::vector<Route> ReadyCoreApi::every_route() {
    Public* pub = pub_.get();
    Private* priv = priv_.get();
    const std::string not_implemented = "This method is not implemented yet";
    const std::string not_offered = "Feature not supported for Windows";
    // These values are read from the running core while the table is built, before any of its
    // calls is made, and are then copied into the expected texts.
    const uint64_t uuid_low = locked([&] { return s().config_store->uuid_low(); });
    const uint64_t dg0_uuid = locked([&] { return s().dg_map.at(0)->uuid; });
    const std::string nqn3 = quoted(test::sim_nvme_nqn(3));

    // Examples of the dependence between rows: VirtualDriveCreate makes VD1, so VirtualDriveListID
    // expects 0 and 1, and ExtendedVirtualDriveCreate later gets id 2. EventList must come before
    // EventDelete, which removes what it looks for, and the CCSet rows before CCDescribe, which
    // reports their values. The ids from 74 to 82 name nothing that SetUp created. A new row that
    // creates or deletes something can shift the numbers expected below it.
    return {
        {"Version", asking(pub, &Public::Version), StatusCode::OK, "",
         {"server_version: " + quoted(version_text()), "uuid_low: " + std::to_string(uuid_low),
          "gpu_type: 27"}},
        {"Ping", asking(pub, &Public::Ping, request<luapi::PingRequest>([](auto& r) { r.set_seed(0x1234); })),
         StatusCode::OK, "", {"seed: " + std::to_string(0x1234u ^ kPingSeedMask)}},
        {"ServiceStatus", asking(pub, &Public::ServiceStatus), StatusCode::OK, "",
         {"service_ready: true", "controller_available: true"}},
        {"ConfigEdit",
         asking(pub, &Public::ConfigEdit, request<luapi::ConfigEditRequest>([](auto& r) {
                    // The cast sends a number that the core does not accept as a config type. The
                    // refusal repeats it, which shows that the value of this request arrived.
                    r.set_type(static_cast<luapi::ConfigType>(71));
                })),
         StatusCode::NOT_FOUND, "Unknown config type: 71"},
        {"ConfigDescribe",
         asking(pub, &Public::ConfigDescribe, request<luapi::ConfigDescribeRequest>([](auto& r) {
                    r.set_type(static_cast<luapi::ConfigType>(72));
                })),
         StatusCode::NOT_FOUND, "Unknown config type: 72"},
        {"ConfigDelete",
         asking(pub, &Public::ConfigDelete, request<luapi::ConfigDeleteRequest>([](auto& r) {
                    r.set_type(static_cast<luapi::ConfigType>(73));
                })),
         StatusCode::NOT_FOUND, "Unknown config type: 73"},
        // The drives of the service are no candidates; the fourth drive of the machine is.
        {"NVMeDriveList", asking(pub, &Public::NVMeDriveList), StatusCode::OK, "",
         {"nvme_drives { nqn: " + nqn3}},
        {"NVMeDriveListPath", asking(pub, &Public::NVMeDriveListPath), StatusCode::OK, "",
         {"nvme_paths: "}},
        {"SCSIDriveList", asking(pub, &Public::SCSIDriveList), StatusCode::OK, "",
         {"scsi_drives { wwid: "}},
        {"PhysicalDriveCreate",
         asking(pub, &Public::PhysicalDriveCreate,
                request<luapi::PhysicalDriveCreateRequest>(
                    [](auto& r) { r.add_nvme_devs("nqn.2024-01.org.example:absent"); })),
         StatusCode::OK, "", {"reqname: \"nqn.2024-01.org.example:absent\"", "pd_id: -1"}},
        {"PhysicalDriveList",
         asking(pub, &Public::PhysicalDriveList,
                request<luapi::PhysicalDriveListRequest>([](auto& r) { r.set_dg_id(0); })),
         StatusCode::OK, "", {quoted(test::sim_nvme_nqn(0)), quoted(test::sim_nvme_nqn(2))}},
        {"PhysicalDriveListID", asking(pub, &Public::PhysicalDriveListID), StatusCode::OK, "",
         {"pd_ids: 0 pd_ids: 1 pd_ids: 2"}},
        {"PhysicalDriveDescribe",
         asking(pub, &Public::PhysicalDriveDescribe,
                request<luapi::PhysicalDriveDescribeRequest>([](auto& r) { r.set_pd_id(1); })),
         StatusCode::OK, "", {"physical_drive_detail {", quoted(test::sim_nvme_nqn(1)), "smart_log {"}},
        {"PhysicalDriveDelete",
         asking(pub, &Public::PhysicalDriveDelete,
                request<luapi::PhysicalDriveDeleteRequest>([](auto& r) { r.add_pd_ids(74); })),
         StatusCode::OK, "", {"failed_pds { id: 74 code: 5 error_message: \"PD74 not in lumra config\" }"}},
        {"PhysicalDriveReplace",
         asking(pub, &Public::PhysicalDriveReplace,
                request<luapi::PhysicalDriveReplaceRequest>([](auto& r) {
                    // PD1 exists, so the refusal can only concern the new device, whose name the
                    // expected text repeats. DG0 keeps its three drives for the rows that follow.
                    r.set_old_pd_id(1);
                    r.set_new_dev("nqn.2024-01.org.example:absent");
                })),
         StatusCode::NOT_FOUND, "Not found device guid nqn.2024-01.org.example:absent", {},
         "error PDReplace: Not found device guid nqn.2024-01.org.example:absent"},
        {"PhysicalDriveEdit",
         asking(pub, &Public::PhysicalDriveEdit, request<luapi::PhysicalDriveEditRequest>([](auto& r) {
                    // An existing drive with an unknown attribute: the call has to get past the
                    // drive's id for the expected text to appear.
                    r.set_pd_id(1);
                    r.set_attr("colour");
                })),
         StatusCode::INVALID_ARGUMENT, "Unknown attribute: colour"},
        {"DriveGroupCreate",
         asking(pub, &Public::DriveGroupCreate, request<luapi::DriveGroupCreateRequest>([](auto& r) {
                    // PD76 does not exist, while PD1 already belongs to DG0. The expected text
                    // names PD76, and no group is created, so DriveGroupListID below still finds
                    // only DG0.
                    r.set_mode(luapi::DGM_RAID1);
                    r.add_pd_ids(76);
                    r.add_pd_ids(1);
                })),
         StatusCode::NOT_FOUND, "Failed to get PD76 guid", {}, "error CreateDG: Failed to get PD76 guid"},
        {"DriveGroupEdit",
         asking(pub, &Public::DriveGroupEdit, request<luapi::DriveGroupEditRequest>([](auto& r) {
                    r.set_dg_id(77);
                    r.set_attr("rebuild_speed");
                    r.set_val("high");
                })),
         StatusCode::NOT_FOUND, "DG77 not found", {}, "warning DriveGroupEdit: DG77 not found"},
        {"DriveGroupList",
         asking(pub, &Public::DriveGroupList,
                request<luapi::DriveGroupListRequest>([](auto& r) { r.add_dg_ids(0); })),
         StatusCode::OK, "", {"drive_groups {", "uuid: " + std::to_string(dg0_uuid)}},
        {"DriveGroupListID", asking(pub, &Public::DriveGroupListID), StatusCode::OK, "",
         {"dg_ids: 0"}},
        {"DriveGroupDescribe",
         asking(pub, &Public::DriveGroupDescribe,
                request<luapi::DriveGroupDescribeRequest>([](auto& r) { r.set_dg_id(0); })),
         StatusCode::OK, "", {"drive_group {", "mode: DGM_RAID5", "uuid: " + std::to_string(dg0_uuid)}},
        {"DriveGroupDelete",
         asking(pub, &Public::DriveGroupDelete,
                request<luapi::DriveGroupDeleteRequest>([](auto& r) { r.add_dg_ids(78); })),
         StatusCode::OK, "", {"failed_dgs { id: 78 code: 5 error_message: \"DG78 not found\" }"},
         "warning DeleteDG: DG78 not found"},
        {"DGStartCopyback", asking(pub, &Public::DGStartCopyback), StatusCode::UNIMPLEMENTED,
         not_implemented},
        {"DGStopCopyback", asking(pub, &Public::DGStopCopyback), StatusCode::UNIMPLEMENTED,
         not_implemented},
        {"VirtualDriveCreate",
         asking(pub, &Public::VirtualDriveCreate, request<luapi::VirtualDriveCreateRequest>([](auto& r) {
                    // No force-clean is requested here, so the effect below expects the new disk's
                    // clean_layout to be false. ExtendedVirtualDriveCreate is the counterpart that
                    // expects true.
                    r.set_dg_id(0);
                    r.set_size(4ull << 20);
                })),
         StatusCode::OK, "", {"vd_id: 1"}, "",
         [&] {
             // The reply gives only the new id; the effect confirms that DG0 really holds VD1 and
             // looks up its pending disk action by the index made from group 0 and drive 1.
             return locked([&] {
                 return s().dg_map.at(0)->vds.count(1) == 1 &&
                        !pending_disk_actions()[vd_kernel_index(0, 1)].clean_layout;
             });
         }},
        {"VirtualDriveEdit",
         asking(pub, &Public::VirtualDriveEdit, request<luapi::VirtualDriveEditRequest>([](auto& r) {
                    r.set_dg_id(0);
                    r.set_vd_id(0);
                    r.set_attr("colour");
                })),
         StatusCode::INVALID_ARGUMENT, "Unknown VD attribute colour"},
        {"VirtualDriveList",
         asking(pub, &Public::VirtualDriveList,
                request<luapi::VirtualDriveListRequest>([](auto& r) { r.add_dg_ids(0); })),
         StatusCode::OK, "", {"virtual_drives {"}},
        {"VirtualDriveListID",
         asking(pub, &Public::VirtualDriveListID,
                request<luapi::VirtualDriveListIDRequest>([](auto& r) { r.set_dg_id(0); })),
         StatusCode::OK, "", {"vd_ids: 0 vd_ids: 1"}},
        {"VirtualDriveDescribe",
         asking(pub, &Public::VirtualDriveDescribe,
                request<luapi::VirtualDriveDescribeRequest>([](auto& r) {
                    // The group exists and the virtual drive does not, so the answer must name
                    // both, as DG0/VD79.
                    r.set_dg_id(0);
                    r.set_vd_id(79);
                })),
         StatusCode::NOT_FOUND, "DG0/VD79 not found", {},
         "warning VirtualDriveDescribe: DG0/VD79 not found"},
        {"VirtualDriveDelete",
         asking(pub, &Public::VirtualDriveDelete,
                request<luapi::VirtualDriveDeleteRequest>([](auto& r) {
                    // A deletion answers OK even when an item could not be deleted: the failure is
                    // an entry in the reply, with the id and its own text. The PhysicalDriveDelete
                    // and DriveGroupDelete rows rely on the same rule.
                    r.set_dg_id(0);
                    r.add_vd_ids(80);
                })),
         StatusCode::OK, "", {"id: 80", "VD80 not found in DG0"},
         "warning DeleteVD: VD80 not found in DG0"},
        // Export targets are accepted without effect; remote targets are not offered.
        {"NVMeoFTargetCreate", asking(pub, &Public::NVMeoFTargetCreate), StatusCode::OK, ""},
        {"NVMeoFTargetDelete", asking(pub, &Public::NVMeoFTargetDelete), StatusCode::OK, ""},
        {"RemoteTargetConnect", asking(pub, &Public::RemoteTargetConnect),
         StatusCode::UNIMPLEMENTED, not_offered},
        {"RemoteTargetDisconnect", asking(pub, &Public::RemoteTargetDisconnect),
         StatusCode::UNIMPLEMENTED, not_offered},
        {"RemoteTargetList", asking(pub, &Public::RemoteTargetList), StatusCode::UNIMPLEMENTED,
         not_offered},
        {"NVMeoFTargetExport", asking(pub, &Public::NVMeoFTargetExport), StatusCode::OK, ""},
        {"NVMeoFTargetUnexport", asking(pub, &Public::NVMeoFTargetUnexport), StatusCode::OK, ""},
        {"NVMeoFTargetList", asking(pub, &Public::NVMeoFTargetList), StatusCode::OK, ""},
        {"NVMeoFTargetDescribe", asking(pub, &Public::NVMeoFTargetDescribe), StatusCode::OK, ""},
        {"ControllerList", asking(pub, &Public::ControllerList), StatusCode::UNIMPLEMENTED,
         not_implemented},
        {"ControllerEnable", asking(pub, &Public::ControllerEnable), StatusCode::UNIMPLEMENTED,
         not_implemented},
        {"ControllerDisable", asking(pub, &Public::ControllerDisable), StatusCode::UNIMPLEMENTED,
         not_implemented},
        {"ControllerReplace", asking(pub, &Public::ControllerReplace), StatusCode::UNIMPLEMENTED,
         not_implemented},
        {"ControllerDelete", asking(pub, &Public::ControllerDelete), StatusCode::UNIMPLEMENTED,
         not_implemented},
        {"ControllerDescribe", asking(pub, &Public::ControllerDescribe), StatusCode::UNIMPLEMENTED,
         not_implemented},
        {"ControllerScan", asking(pub, &Public::ControllerScan), StatusCode::UNIMPLEMENTED,
         not_implemented},
        {"MDDriveImport", asking(pub, &Public::MDDriveImport), StatusCode::UNIMPLEMENTED,
         not_implemented},
        // The group's creation event, then the purge down to the newest event: the group's
        // creation goes, as do all but (at most) the last VD creation.
        {"EventList",
         asking(pub, &Public::EventList, request<luapi::EventListRequest>([](auto& r) {
                    // All bits set, shifted right by one, gives 9223372036854775807, the largest
                    // value that also fits a signed 64-bit integer, so the end time cuts off no
                    // event.
                    r.set_endtime(~uint64_t{0} >> 1);
                })),
         StatusCode::OK, "", {"event_type: 20009", "event_type: 30002"}},
        {"EventDelete",
         asking(pub, &Public::EventDelete,
                request<luapi::EventDeleteRequest>([](auto& r) { r.set_entries(1); })),
         StatusCode::OK, "", {}, "",
         [&] { return events(20009) == 0 && events(30002) <= 1; }},
        {"EventJson", asking(pub, &Public::EventJson), StatusCode::OK, "", {"code: 20009"}},
        {"CCSetScheduleMode",
         asking(pub, &Public::CCSetScheduleMode, request<luapi::CCSetScheduleModeRequest>([](auto& r) {
                    r.set_mode(luapi::CCS_MONTHLY);
                    // Larger than 2147483647, so a value squeezed through a signed 32-bit integer
                    // on its way would not compare equal in the effect or in CCDescribe.
                    r.set_base_epoch(4102444800);
                })),
         StatusCode::OK, "", {}, "",
         [&] {
             // The reply is empty, so the stored values are the only evidence. Both are read under
             // one lock and thus belong to the same moment.
             return locked([&] {
                 return s().cc_manager->schedule_mode() == luapi::CCS_MONTHLY &&
                        s().cc_manager->base_epoch() == 4102444800;
             });
         }},
        {"CCSetPolicy",
         asking(pub, &Public::CCSetPolicy, request<luapi::CCSetPolicyRequest>([](auto& r) {
                    r.set_policy(luapi::CCP_STOP_ON_ERROR);
                })),
         StatusCode::OK, "", {}, "",
         [&] { return locked([&] { return s().cc_manager->policy() == luapi::CCP_STOP_ON_ERROR; }); }},
        {"CCSetExcludedDGs",
         asking(pub, &Public::CCSetExcludedDGs, request<luapi::CCSetExcludedDGsRequest>([](auto& r) {
                    // Given as 81 then 0 and expected back as 0 then 81: the manager's std::set
                    // sorts them, and the CCDescribe row relies on that order. DG81 does not
                    // exist, yet it is expected to be kept.
                    r.add_dg_ids(81);
                    r.add_dg_ids(0);
                })),
         StatusCode::OK, "", {}, "",
         [&] { return locked([&] { return s().cc_manager->excluded_dgs() == std::set<int>{0, 81}; }); }},
        {"CCDescribe", asking(pub, &Public::CCDescribe), StatusCode::OK, "",
         {"schedule_mode: CCS_MONTHLY", "schedule_base_epoch: 4102444800",
          "excluded_dgs: 0 excluded_dgs: 81", "cc_policy: CCP_STOP_ON_ERROR", "cur_tasks {"}},
        {"CCStartManualTask",
         asking(pub, &Public::CCStartManualTask,
                request<luapi::CCStartManualTaskRequest>([](auto& r) { r.add_dg_ids(82); })),
         StatusCode::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC."},
        {"CCStopCurrentTask", asking(pub, &Public::CCStopCurrentTask), StatusCode::NOT_FOUND,
         "Failed to stop current CC: No running CC task."},
        {"SubscriptionEnable", asking(pub, &Public::SubscriptionEnable), StatusCode::OK, "", {},
         "info Subscription: enabled",
         [&] { return locked([&] { return s().config_store->subscription_enabled(); }); }},
        {"SubscriptionDisable", asking(pub, &Public::SubscriptionDisable), StatusCode::OK, "", {},
         "info Subscription: disabled",
         [&] { return locked([&] { return !s().config_store->subscription_enabled(); }); }},
        // The driver's words follow its own counters; their fields are checked on a scripted
        // driver.
        {"Test", asking(priv, &Private::Test), StatusCode::OK, "", {kAnyReply}},
        {"ExtendedVersion", asking(priv, &Private::ExtendedVersion), StatusCode::OK, "",
         {"kmod_version: "}},
        // The private create passes force-clean on: the new disk's layout is removed.
        {"ExtendedVirtualDriveCreate",
         asking(priv, &Private::ExtendedVirtualDriveCreate,
                request<luapi::ExtendedVirtualDriveCreateRequest>([](auto& r) {
                    r.set_dg_id(0);
                    r.set_size(4ull << 20);
                    // The one difference in the request from the VirtualDriveCreate row apart from
                    // the message type, and the reason why clean_layout is expected to be true for
                    // VD2.
                    r.set_force_clean(true);
                })),
         StatusCode::OK, "", {"vd_id: 2"}, "",
         [&] {
             return locked([&] {
                 return s().dg_map.at(0)->vds.count(2) == 1 &&
                        pending_disk_actions()[vd_kernel_index(0, 2)].clean_layout;
             });
         }},
        {"ManagedResources", asking(async_stub_.get(), &luapi::LumraAsyncAPI::Stub::ManagedResources),
         StatusCode::OK, "", {"dgs {", "vds {", "pds {"}},
    };
}

// Runs the table first, then the stream, which does not fit the table's pattern of one request and
// one reply, and finally compares the names called with those the services declare.
TEST_F(ReadyCoreApi, EveryCallAnswersWhatOnlyItsOwnHandlerGives) {
    const std::vector<Route> routes = every_route();
    expect_answers(routes);

    // The stream of resource changes: a change after the listener registered reaches it.
    grpc::ClientContext context;
    // Read blocks until a message arrives or the call ends, so the deadline turns a lost change
    // into a failure instead of a hang.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto reader = async_stub_->ListenResourceChange(&context, luapi::Void());
    // Opening the stream on the client does not mean that the server has registered the listener
    // yet. A change made before that would be missed, and the Read below would wait in vain.
    ASSERT_TRUE(test::eventually([&] { return s().notifier->listener_count() == 1; }));
    luapi::Void done;
    // The table's last subscription call was SubscriptionDisable, so this one really changes the
    // setting.
    ASSERT_TRUE(call(&Stub::SubscriptionEnable, luapi::Void(), &done).ok());
    luapi::ResourceChangeInfo change;
    ASSERT_TRUE(reader->Read(&change));
    EXPECT_GT(change.types_size(), 0);
    // The stream stays open for further changes, so it is cancelled before Finish, which would
    // otherwise wait for its end. The status is ignored because a cancelled call does not end with
    // OK.
    context.TryCancel();
    reader->Finish();

    // The table holds every call of the three services.
    std::set<std::string> asked{"ListenResourceChange"};
    // insert reports false for a name already present, so a call listed twice fails here.
    // ListenResourceChange is put in beforehand because it was exercised above without a row.
    for (const Route& route : routes) EXPECT_TRUE(asked.insert(route.call).second) << route.call;
    std::set<std::string> offered;
    for (const char* name : {luapi::LumraAPIPublic::service_full_name(),
                             luapi::LumraAPIPrivate::service_full_name(),
                             luapi::LumraAsyncAPI::service_full_name()}) {
        // The generated pool knows the services compiled into this program, so the list follows
        // the proto files: a method added there without a row makes the two sets differ.
        const google::protobuf::ServiceDescriptor* service =
            google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
        ASSERT_NE(service, nullptr) << name;
        // Names from the three services go into one set without the service's name, so they have
        // to be distinct across the services for the comparison to count each one.
        for (int m = 0; m < service->method_count(); ++m) offered.insert(service->method(m)->name());
    }
    EXPECT_EQ(asked, offered);
}

// The calls a client uses to see whether the service is there answer while another handler
// holds the service mutex (a long creation or deletion).
TEST_F(ReadyCoreApi, StatusCallsAnswerWhileAnotherHandlerHoldsTheServiceMutex) {
    // Rows chosen here must have no effect function that reads through locked(), because the
    // test's own thread holds the mutex while expect_answers runs.
    const std::set<std::string> lock_free = {"Ping",
                                             "Version",
                                             "ServiceStatus",
                                             "Test",
                                             "ExtendedVersion",
                                             "RemoteTargetConnect",
                                             "RemoteTargetDisconnect",
                                             "RemoteTargetList"};
    std::vector<Route> routes;
    // The temporary table lives until the loop ends and is then dropped, so the chosen rows can be
    // moved out of it.
    for (Route& route : every_route())
        if (lock_free.count(route.call) != 0) routes.push_back(std::move(route));
    // A misspelt or renamed call would otherwise simply be left out, and the test would pass
    // without trying it.
    ASSERT_EQ(routes.size(), lock_free.size());
    // Taken only after every_route(), which itself reads the core through locked(). The calls are
    // answered by server threads, so a handler that wanted this mutex would block and its row
    // would fail at the 60-second deadline. The lock is released when the test body ends, before
    // TearDown shuts the servers down.
    std::lock_guard<std::mutex> lock(s().service_mutex);
    expect_answers(routes);
}

}  // namespace
}  // namespace lumra


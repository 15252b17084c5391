// describe virtual_drive: one virtual drive in labelled lines, with its exported targets.
#include <fmt/format.h>

#include "internal/luapi/listing.h"
#include "internal/luoutput/state_text.h"
#include "internal/luoutput/streams.h"
#include "internal/luoutput/table.h"
#include "internal/subcmd/describe/describe_commands.h"
#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/args.h"
#include "pkg/common/attributes.h"
#include "pkg/common/goparse.h"

namespace lumractl::subcmd {
namespace {

// One exported target as text ready for a table cell. address and interface stay empty when the
// reply names no interface address.
struct Target {
    std::int32_t port = 0;
    std::string trans_type, address, interface, addr_family, service_id;
};

// Filled by run or run_imported. The state is one finished string here, with any progress already
// worked in. An imported drive leaves description and exported empty.
struct Result {
    std::int32_t vd_id = 0, dg_id = 0;
    std::string model, nqn, device_path;
    std::uint64_t size = 0;
    std::string state, description;
    std::vector<Target> exported;
};

// A virtual drive is looked up inside its group, so the two numbers travel together from check to
// run.
struct Ids {
    std::int32_t dg_id = 0, vd_id = 0;
};

luoutput::Json result_json(const Result& r) {
    luoutput::Json json = luoutput::Json::object();
    json["VdId"] = r.vd_id;
    json["DgId"] = r.dg_id;
    json["Model"] = r.model;
    json["NQN"] = r.nqn;
    json["DevicePath"] = r.device_path;
    json["Size"] = r.size;
    json["State"] = r.state;
    json["Description"] = r.description;
    // Made as an array up front, so a drive without targets gives an empty array rather than null.
    luoutput::Json targets = luoutput::Json::array();
    for (const Target& t : r.exported) {
        luoutput::Json e = luoutput::Json::object();
        e["Port"] = t.port;
        e["TransportType"] = t.trans_type;
        e["Address"] = t.address;
        e["Interface"] = t.interface;
        e["AddressFamily"] = t.addr_family;
        e["ServiceId"] = t.service_id;
        targets.push_back(std::move(e));
    }
    json["Exported"] = targets;
    return json;
}

void print(const Result& r) {
    describe::line("DG ID:", std::to_string(r.dg_id));
    describe::line("VD ID:", std::to_string(r.vd_id));
    describe::line("Model:", r.model);
    describe::line("NQN:", r.nqn);
    describe::line("DevicePath:", r.device_path);
    describe::line("Size:", describe::size_with_bytes(r.size));
    describe::line("State:", r.state);
    describe::line("Description:", r.description);
    // Without targets a plain "[]" stands on the label's own line and the table, header included,
    // is left out.
    if (r.exported.empty()) {
        describe::line("Exported:", "[]");
        return;
    }
    luoutput::out() << "Exported:\n";
    luoutput::Table table;
    table.columns = {{"Port", true}, {"Transport Type"}, {"Address"},
                     {"Interface"},  {"Address Family"}, {"Service Id"}};
    for (const Target& t : r.exported) {
        // The cells must follow the order of the columns set above, as nothing but position links
        // them.
        table.rows.push_back({std::to_string(t.port), t.trans_type, t.address, t.interface,
                              t.addr_family, t.service_id});
    }
    luoutput::PrintTable(table, 0, false);
}

// Both numbers are parsed before either is stored, so a bad VD ID does not leave a new DG ID
// behind in ids.
Error check(cli::Command& cmd, const cli::Args& args, Ids* ids) {
    std::string count = common::ExactArgs(args, 2);
    if (!count.empty()) return report(cmd, luoutput::SyntaxError("{}", count));
    // A width of 32 bits means the value fits the int32 fields, so the casts at the end lose
    // nothing.
    common::ParsedInt dg = common::parse_int(args[0], 10, 32);
    if (!dg.error.empty()) {
        return report(cmd, luoutput::SyntaxError("Specified DG ID incorrect format: {}", dg.error));
    }
    common::ParsedInt vd = common::parse_int(args[1], 10, 32);
    if (!vd.error.empty()) {
        return report(cmd, luoutput::SyntaxError("Specified VD ID incorrect format: {}", vd.error));
    }
    ids->dg_id = static_cast<std::int32_t>(dg.value);
    ids->vd_id = static_cast<std::int32_t>(vd.value);
    return {};
}

// Finds the group first and then the drive inside it; when neither exists, the message is about
// the group.
Error run_imported(cli::Command& cmd, const Ids& ids) {
    mdutil::MDLock lock;
    ::luapi::MDConfig config;
    // The end() start value stands for "not found" if the load fails, so the user gets the same
    // message as for a missing group.
    auto dg = config.dg_map().end();
    if (mdutil::LoadMDConfig(lock, &config).empty()) dg = config.dg_map().find(ids.dg_id);
    if (dg == config.dg_map().end()) {
        return report(cmd, luoutput::NonExistError("DG{} does not exist", ids.dg_id));
    }
    // Needs the return above: dg points to a real entry only once end() has been ruled out.
    auto vd = dg->second.vds().find(ids.vd_id);
    if (vd == dg->second.vds().end()) {
        return report(cmd, luoutput::NonExistError("VD{} does not exist", ids.vd_id));
    }
    Result r;
    r.vd_id = vd->second.id();
    r.dg_id = vd->second.dg_id();
    r.size = vd->second.capacity();
    r.model = "LUMRA MD";
    // The NQN and the device path are both derived from the array's UUID rather than read from the
    // configuration.
    r.nqn = std::string(mdutil::kMdNqnPrefix) + vd->second.md_uuid();
    r.device_path = mdutil::md_device_path(vd->second.md_uuid());
    mdutil::MD md;
    // The state comes from looking up the array itself, not from the stored configuration. An
    // empty result means the lookup worked and md is filled in; any error text makes the drive
    // "OFFLINE".
    r.state = mdutil::GetMDInfoByUUID(vd->second.md_uuid(), &md).empty()
                  ? mdutil::state_with_progress(md)
                  : "OFFLINE";
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{result_json(r), [r](cli::Command&) { print(r); }});
    return {};
}

Error run(cli::Command& cmd, const Ids& ids) {
    // Groups above 3 are imported Linux MD arrays, kept in the client's own MD configuration.
    if (ids.dg_id >= mdutil::kFirstImportedDg) return run_imported(cmd, ids);
    ::luapi::VirtualDriveDescribeRequest request;
    // Both IDs are sent, since the VD number alone does not name a drive: "0 1" asks for VD1 of
    // DG0.
    request.set_dg_id(ids.dg_id);
    request.set_vd_id(ids.vd_id);
    ::luapi::VirtualDriveDescribeReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().VirtualDriveDescribe(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    const ::luapi::VirtualDriveInfo& vd = reply.virtual_drive();
    Result r;
    r.vd_id = vd.vd_id();
    r.dg_id = vd.dg_id();
    // Blocks of 4096 bytes are turned into bytes: 25600 blocks give 104857600.
    r.size = vd.block_num() * 4096;
    r.model = vd.model();
    r.nqn = vd.nqn();
    r.device_path = vd.dev_path();
    // Virtual drive states are named through the same lookup as drive group states.
    r.state = luoutput::TransformState(luoutput::DGStateName(vd.state()));
    r.description = vd.description();
    for (const auto& t : vd.exported_targets()) {
        Target e;
        e.port = t.port_id();
        e.trans_type = t.trans_type();
        // A target may come without an interface address, and its two columns are then left blank.
        if (t.has_iface_ip()) {
            e.address = t.iface_ip().ip();
            e.interface = t.iface_ip().interface();
        }
        e.addr_family = t.addr_fam();
        e.service_id = t.srvc_id();
        // e is declared anew on each pass, so moving it out leaves nothing behind for the next
        // target.
        r.exported.push_back(std::move(e));
    }
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{result_json(r), [r](cli::Command&) { print(r); }});
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribeVirtualDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("virtual_drive <DG_ID> <VD_ID>");
    cmd->aliases = {"vd"};
    cmd->short_help = "Describe virtual drive information";
    cmd->long_help = "Describe virtual drive information";
    cmd->example = "\n  # Describe VD1 from DG0\n    lumractl describe vd 0 1";
    // Shared by the two callbacks below: pre_run fills it and run reads it, so pre_run has to come
    // first. Each callback holds a reference, which keeps the values alive after this function has
    // returned.
    auto ids = std::make_shared<Ids>();
    cmd->pre_run = [ids](cli::Command& c, const cli::Args& args) {
        return check(c, args, ids.get());
    };
    cmd->run = [ids](cli::Command& c, const cli::Args&) { return run(c, *ids); };
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        cli::CompletionAnswer answer;
        answer.directive = cli::kDirectiveNoFileComp;
        // The first word completes to group IDs, the second to the drives of the group already
        // typed, and later words get nothing.
        if (args.empty()) {
            answer.candidates = common::GetAllMatchedPrefix(api::GetExistDGIDs(), word);
        } else if (args.size() == 1) {
            common::ParsedInt dg = common::parse_int(args[0], 10, 4);
            // Only groups 0 to 3 are looked up, so an imported group gets no drive candidates. The
            // lower bound also keeps a negative number from turning into a huge one in the
            // unsigned cast. An unreadable group gives an empty list rather than an error.
            if (dg.error.empty() && dg.value >= 0 && dg.value <= 3) {
                answer.candidates = common::GetAllMatchedPrefix(
                    api::GetExistVDIDs(static_cast<std::uint32_t>(dg.value)), word);
            }
        }
        return answer;
    };
    return cmd;
}

}  // namespace lumractl::subcmd

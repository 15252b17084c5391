// describe drive_group: one drive group in labelled lines.
#include <fmt/format.h>

#include "internal/luapi/listing.h"
#include "internal/luoutput/state_text.h"
#include "internal/luoutput/streams.h"
#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/describe/describe_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/args.h"
#include "pkg/common/attributes.h"
#include "pkg/common/goparse.h"

namespace lumractl::subcmd {
namespace {

// Filled either by run from the service's reply or by run_imported from the local MD
// configuration, then read by result_json and print. run_imported leaves free, attrs and the
// progress and status of state at their defaults, so those defaults are what the user gets for an
// imported group.
struct Result {
    std::int32_t dg_id = 0;
    std::string mode;
    std::uint64_t capacity = 0, free = 0, used = 0;
    luoutput::StateText state;
    std::vector<std::int32_t> pd_ids;
    std::int32_t num_vds = 0;
    std::map<std::string, std::string> attrs;
};

// Sizes stay raw byte counts, and state, progress and status keep separate keys; print formats the
// sizes and folds those three into one line.
luoutput::Json result_json(const Result& r) {
    luoutput::Json json = luoutput::Json::object();
    json["DgId"] = r.dg_id;
    json["Mode"] = r.mode;
    json["Capacity"] = r.capacity;
    json["Free"] = r.free;
    json["Used"] = r.used;
    json["State"] = r.state.state;
    json["Progress"] = r.state.progress;
    json["Status"] = r.state.status;
    json["PdIds"] = r.pd_ids;
    json["NumOfVds"] = r.num_vds;
    // A group without attributes gives null here, not an empty object.
    json["Attrs"] = r.attrs.empty() ? luoutput::Json(nullptr) : describe::attrs_json(r.attrs);
    return json;
}

void print(const Result& r) {
    describe::line("DG ID:", std::to_string(r.dg_id));
    describe::line("Mode:", r.mode);
    describe::line("Capacity:", describe::size_with_bytes(r.capacity));
    describe::line("Free Space:", describe::size_with_bytes(r.free));
    describe::line("Used Space:", describe::size_with_bytes(r.used));
    describe::line("State:", describe::state_text(r.state.state, r.state.progress, r.state.status));
    describe::line("PD IDs:", describe::list_text(r.pd_ids));
    describe::line("Number of VDs:", std::to_string(r.num_vds));
    describe::attributes("Attributes:", r.attrs);
}

// Writes the ID only after the argument count and the number have both passed, so a refused
// command line leaves the caller's value alone.
Error check(cli::Command& cmd, const cli::Args& args, std::int32_t* dg_id) {
    std::string count = common::ExactArgs(args, 1);
    // The text goes in as an argument of "{}", so a brace inside it is not read as a format
    // placeholder.
    if (!count.empty()) return report(cmd, luoutput::SyntaxError("{}", count));
    // The last argument is a signed width of 4 bits, which holds -8 to 7: "5" passes, while "12"
    // is refused here before anything is looked up.
    common::ParsedInt dg = common::parse_int(args[0], 10, 4);
    if (!dg.error.empty()) {
        return report(cmd, luoutput::SyntaxError("Specified DG ID incorrect format: {}", dg.error));
    }
    *dg_id = static_cast<std::int32_t>(dg.value);
    return {};
}

Error run_imported(cli::Command& cmd, std::int32_t dg_id) {
    // Taken before the load, which needs it, and held until the function returns.
    mdutil::MDLock lock;
    ::luapi::MDConfig config;
    // Starting at end() lets the one test below cover both a configuration that did not load and a
    // group that is not in it; both end in the "does not exist" message.
    auto dg = config.dg_map().end();
    if (mdutil::LoadMDConfig(lock, &config).empty()) dg = config.dg_map().find(dg_id);
    if (dg == config.dg_map().end()) {
        return luoutput::PrintCommandResult(cmd,
                                            Error::plain(fmt::format("DG{} does not exist", dg_id)),
                                            fmt::format("DG{}", dg_id));
    }
    Result r;
    r.dg_id = dg_id;
    r.mode = dg->second.mode();
    // An imported group counts as fully used: used equals capacity and free stays 0.
    r.capacity = r.used = dg->second.capacity();
    r.state.state = mdutil::GetDGState(dg->second);
    // The map key is the drive number and the GUID is not needed. Protobuf promises no order for
    // map entries, so the numbers come out as the map yields them.
    for (const auto& [member, guid] : dg->second.pds()) {
        (void)guid;
        r.pd_ids.push_back(member);
    }
    r.num_vds = dg->second.vds_size();
    // The view carries both forms of the result. The callback holds its own copy of r, so it does
    // not depend on this stack frame.
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{result_json(r), [r](cli::Command&) { print(r); }});
    return {};
}

Error run(cli::Command& cmd, std::int32_t dg_id) {
    // Groups above 3 are imported Linux MD arrays, kept in the client's own MD configuration.
    if (dg_id >= mdutil::kFirstImportedDg) return run_imported(cmd, dg_id);
    ::luapi::DriveGroupDescribeRequest request;
    request.set_dg_id(dg_id);
    ::luapi::DriveGroupDescribeReply reply;
    // The Error tests true when the call failed; the reply is then left unread.
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().DriveGroupDescribe(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    const ::luapi::DriveGroupInfo& dg = reply.drive_group();
    Result r;
    r.dg_id = dg.dg_id();
    r.mode = luoutput::TransformState(luoutput::DGModeName(dg.mode()));
    // Rescue is tested first, so a group with both flags set shows only "(Rescue)".
    if (dg.is_rescue_mode_enabled()) {
        r.mode += " (Rescue)";
    } else if (dg.is_readonly_mode_enabled()) {
        r.mode += " (Read-Only)";
    }
    // The reply counts blocks of 4096 bytes, while Result holds bytes: 262144 blocks become
    // 1073741824.
    r.capacity = dg.block_num() * 4096;
    r.free = dg.free_block_num() * 4096;
    r.used = dg.used_block_num() * 4096;
    r.state = luoutput::GetDGIState(dg);
    r.pd_ids.assign(dg.pd_ids().begin(), dg.pd_ids().end());
    r.num_vds = dg.vd_num();
    // Copying into a std::map sorts the keys, so the attributes are listed in the same order on
    // each run.
    r.attrs = std::map<std::string, std::string>(dg.attrs().begin(), dg.attrs().end());
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{result_json(r), [r](cli::Command&) { print(r); }});
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribeDriveGroupCommand() {
    auto cmd = std::make_unique<cli::Command>("drive_group <DG_ID>");
    cmd->aliases = {"dg"};
    cmd->short_help = "Describe drive group information";
    cmd->long_help = "Describe drive group information";
    cmd->example = "  # Describe DG0\n    lumractl describe dg 0";
    // Joins the two steps: the ID that check writes through its pointer is the one run receives by
    // value.
    bind_request(*cmd, check, run);
    // Offers the existing group IDs for the first argument and nothing after it. The directive
    // keeps the shell from falling back to file names.
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        cli::CompletionAnswer answer;
        answer.directive = cli::kDirectiveNoFileComp;
        if (args.empty())
            answer.candidates = common::GetAllMatchedPrefix(api::GetExistDGIDs(), word);
        return answer;
    };
    return cmd;
}

}  // namespace lumractl::subcmd

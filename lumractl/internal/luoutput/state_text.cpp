/*
 * Turns drive and drive-group records into the words shown for their state, progress and status.
 * Each Get function picks the needed fields out of its message type into PDFields or DGFields, so
 * that one routine serves both message types of a drive and another both of a group. That routine
 * takes the enumeration name without its prefix and asks for a percentage just in the states that
 * have a running position. A StateText field left empty means that the state has nothing to say
 * there.
 */
#include "internal/luoutput/state_text.h"

#include <cmath>

#include <fmt/format.h>

namespace lumractl::luoutput {
namespace {

struct PDFields {
    ::luapi::PhysicalDriveState state;
    ::luapi::DriveGroupState dg_state;
    std::uint64_t rebuild_cur_pos;
    std::uint64_t rebuild_end_pos;
    std::int32_t dg_id;
    std::int32_t rebuilding_dg_id;
    // Held by reference, so the string it is bound to must outlive this struct; the callers build
    // the struct as a temporary argument that ends with the call.
    const std::string& hotspare;
};

struct DGFields {
    ::luapi::DriveGroupState state;
    std::uint64_t sync_cur_pos;
    std::uint64_t sync_end_pos;
    std::int32_t dg_id;
    std::int32_t rebuilding_dg_id;
    bool cc_running;
    bool cc_error;
};

// A value the enumeration does not define is named by its number.
template <typename Enum, typename NameFn>
std::string enum_name(Enum value, NameFn name_of) {
    // Protobuf's _Name functions return an empty string for an undefined number. An unknown 42
    // thus becomes "42", which TransformState leaves alone for want of an underscore.
    std::string name = name_of(value);
    return name.empty() ? std::to_string(static_cast<int>(value)) : name;
}

}  // namespace

std::string DGModeName(::luapi::DriveGroupMode mode) {
    return enum_name(mode, [](auto v) { return ::luapi::DriveGroupMode_Name(v); });
}

std::string DGStateName(::luapi::DriveGroupState state) {
    return enum_name(state, [](auto v) { return ::luapi::DriveGroupState_Name(v); });
}

namespace {

StateText pd_state(const PDFields& f) {
    StateText t;
    if (f.state == ::luapi::PDS_REBUILD) {
        t.state = "REBUILD";
        t.progress = progress_percent(f.rebuild_cur_pos, f.rebuild_end_pos);
        // The drive's status follows its group. In recovery, a drive of group 2 is "pending" while
        // rebuilding_dg_id is 1 and "in-progress" once it is 2.
        switch (f.dg_state) {
            case ::luapi::DGS_RECOVERY:
                t.status = f.dg_id == f.rebuilding_dg_id ? "in-progress" : "pending";
                break;
            case ::luapi::DGS_FAILED:
            case ::luapi::DGS_RESCUE:
                t.status = "failed";
                break;
            case ::luapi::DGS_RESYNC:
                t.status = "pending";
                break;
            default:
                t.status = "in-progress";
                break;
        }
        return t;
    }
    t.state = TransformState(
        enum_name(f.state, [](auto v) { return ::luapi::PhysicalDriveState_Name(v); }));
    if (!f.hotspare.empty()) t.state += " (HOTSPARE: " + f.hotspare + ")";
    return t;
}

StateText dg_state(const DGFields& f) {
    StateText t;
    t.state =
        TransformState(DGStateName(f.state));
    // Both flags together add "(cc!)", an error without a running check adds "(!)".
    if (f.cc_running || f.cc_error) {
        t.state += "(";
        if (f.cc_running) t.state += "cc";
        if (f.cc_error) t.state += "!";
        t.state += ")";
    }
    // Used by recovery, init and resync alone; the other states keep an empty status.
    std::string status = f.dg_id == f.rebuilding_dg_id ? "in-progress" : "pending";
    switch (f.state) {
        case ::luapi::DGS_RECOVERY:
            t.status = status;
            break;
        case ::luapi::DGS_INIT:
        case ::luapi::DGS_RESYNC:
            t.progress = progress_percent(f.sync_cur_pos, f.sync_end_pos);
            t.status = status;
            break;
        default:
            break;
    }
    return t;
}

}  // namespace

std::string TransformState(const std::string& name) {
    std::size_t underscore = name.find('_');
    return underscore == std::string::npos ? name : name.substr(underscore + 1);
}

std::string progress_percent(std::uint64_t cur, std::uint64_t end) {
    // Both operands become doubles before the division, so a zero end gives NaN or infinity, where
    // an integer division would be undefined. Unsigned input rules out a negative infinity. 1 of 3
    // gives "33.33%".
    double value = static_cast<double>(cur) / static_cast<double>(end) * 100;
    if (std::isnan(value)) return "NaN%";
    if (std::isinf(value)) return "+Inf%";
    return fmt::format("{:2.2f}%", value);
}

StateText GetPDIState(const ::luapi::PhysicalDriveDetailInfo& pd) {
    return pd_state({pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(),
                     pd.dg_id(), pd.rebuilding_dg_id(), pd.hotspare()});
}

StateText GetPDAState(const ::luapi::PhysicalDriveInfo& pd) {
    return pd_state({pd.state(), pd.dg_state(), pd.rebuild_cur_pos(), pd.rebuild_end_pos(),
                     pd.dg_id(), pd.rebuilding_dg_id(), pd.hotspare()});
}

StateText GetDGIState(const ::luapi::DriveGroupInfo& dg) {
    return dg_state({dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(),
                     dg.rebuilding_dg_id(), dg.cc_running(), dg.cc_error()});
}

StateText GetDGAState(const ::luapi::DriveGroupAbstract& dg) {
    return dg_state({dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(),
                     dg.rebuilding_dg_id(), dg.cc_running(), dg.cc_error()});
}

}  // namespace lumractl::luoutput

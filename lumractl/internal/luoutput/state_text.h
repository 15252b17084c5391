// Drive and drive-group states as words: the enumeration name without its prefix, with
// the progress and status of rebuilds, initialisations and consistency checks.
#pragma once

#include <string>

#include "lumraapi_public.pb.h"

namespace lumractl::luoutput {

// "PDS_UNCONFIGURED_GOOD" gives "UNCONFIGURED_GOOD"; a name without an underscore stays.
std::string TransformState(const std::string& name);

// Enumeration names; a value the enumeration does not define is named by its decimal number.
std::string DGModeName(::luapi::DriveGroupMode mode);
std::string DGStateName(::luapi::DriveGroupState state);

struct StateText {
    std::string state;
    std::string progress;
    std::string status;  // the rebuild status of a drive, the sync status of a group
};

StateText GetPDIState(const ::luapi::PhysicalDriveDetailInfo& pd);
StateText GetPDAState(const ::luapi::PhysicalDriveInfo& pd);
StateText GetDGIState(const ::luapi::DriveGroupInfo& dg);
StateText GetDGAState(const ::luapi::DriveGroupAbstract& dg);

// "%2.2f%%" of cur / end × 100; an end of 0 shows what the division gives (NaN, +Inf).
std::string progress_percent(std::uint64_t cur, std::uint64_t end);

}  // namespace lumractl::luoutput

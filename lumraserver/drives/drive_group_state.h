// Deriving a drive group's state from its RAID mode, its flags and the states and flags of its
// members. LumraDriveGroup::update_state stores the result and records the change; the
// derivation itself is a pure function, so every combination can be checked on its own.
#pragma once

#include <cstdint>
#include <span>

namespace lumra {

// What the derivation reads of one member.
struct DgMemberStatus {
    uint32_t state = 0;  // PhysicalDriveState
    uint32_t flags = 0;  // PhysicalDriveFlag bits (PDF_DEGRADED matters)
};

struct DgStateResult {
    uint32_t state = 0;  // DriveGroupState
    uint32_t flags = 0;  // the group's flags afterwards (DGF_RESYNC cleared or marked inconsistent)
    bool derived = true;  // false for a mode the derivation does not know: keep the stored state
};

// members are in member order (RAID 10 pairs member i with member n-1-i). dg_id only names the
// group in the error lines.
DgStateResult derive_dg_state(int32_t dg_id, uint32_t mode, uint32_t flags,
                              std::span<const DgMemberStatus> members);

// The flags after "mark inconsistent": INIT, RESYNC and ZERO_INIT cleared, INCONSISTENT set.
uint32_t dg_mark_inconsistent(uint32_t flags);

// Class of a group state in the driver's group records: 3 OFFLINE/FAILED, 1 OPTIMAL,
// 4 INIT/RESYNC, 2 for every other state.
uint32_t dg_state_class(uint32_t state);

}  // namespace lumra

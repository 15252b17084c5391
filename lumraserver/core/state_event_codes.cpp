/*
 * Two stateless lookups turn the state of a drive group or of a drive into an event code, 20000 to
 * 20008 for groups and 10000 to 10006 for drives, with -1 for a state that has no code.
 */
#include "lumraserver/core/event_catalogue.h"

namespace lumra {

int32_t dg_state_event_code(luapi::DriveGroupState state) {
    switch (state) {
        case luapi::DGS_OFFLINE:
            return 20001;
        case luapi::DGS_OPTIMAL:
            return 20005;
        case luapi::DGS_DEGRADED:
            return 20002;
        case luapi::DGS_PARTIALLY_DEGRADED:
            return 20004;
        case luapi::DGS_RECOVERY:
            return 20006;
        case luapi::DGS_FAILED:
            return 20000;
        case luapi::DGS_INIT:
            return 20007;
        case luapi::DGS_RESYNC:
            return 20008;
        case luapi::DGS_RESCUE:
            return 20003;
        // With this default in place compilers usually stay silent about a missing case, so a
        // newly added group state yields -1 until it gets its own case.
        default:
            return -1;
    }
}

int32_t pd_state_event_code(luapi::PhysicalDriveState state) {
    switch (state) {
        case luapi::PDS_ONLINE:
            return 10004;
        case luapi::PDS_FAILED:
            return 10001;
        case luapi::PDS_OFFLINE:
            return 10002;
        case luapi::PDS_REBUILD:
            return 10005;
        case luapi::PDS_MISSING:
            return 10003;
        case luapi::PDS_UNCONFIGURED_GOOD:
            return 10006;
        case luapi::PDS_UNCONFIGURED_BAD:
            return 10000;
        default:
            return -1;
    }
}

}  // namespace lumra

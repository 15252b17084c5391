// The BMC model behind the simulated IPMI provider of WMI: what it was asked, for tests.
#pragma once

#include <cstdint>
#include <vector>

namespace lumra::sim::bmc {

struct Request {
    uint8_t netfn = 0;
    uint8_t cmd = 0;
    uint8_t lun = 0;
    uint8_t responder = 0;
    std::vector<uint8_t> data;
};

struct DriveState {
    uint8_t bay = 0;
    uint8_t slot = 0;
    uint16_t code = 0;
};

// Every request that reached the provider in this process, in order.
std::vector<Request> requests();
// The drive states set through the backplane command.
std::vector<DriveState> drive_states();
void clear();

}  // namespace lumra::sim::bmc

// The Dell backplane drive state, set over IPMI for the bay that holds a PCI device.
#pragma once

#include <cstdint>

// Always 0; failures are logged.
int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t code);

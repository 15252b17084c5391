// The Dell backplane drive state, set over IPMI for the bay that holds a PCI device.
#pragma once

#include <cstdint>

// Always 0; failures are logged. The server type is asked of the BMC once per process, by the
// first call that needs it.
int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t code);

// Forgets the server type, as a new process starts without it (for tests).
void dell_forget_server_type();

// Raw IPMI requests to the local BMC (responder 0x20, LUN 0) through the IPMI provider of WMI
// (ROOT\WMI, Microsoft_IPMI.RequestResponse), and the command texts of the LED descriptions.
// The transport is process-wide and unlocked: callers never let requests overlap (the LED
// manager sends them under its mutex).
#pragma once

#include <cstdint>
#include <string>

int ipmi_open_ms();
// 0 when the provider carried the request out (whatever the completion code), -1 otherwise.
int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, const uint8_t* data,
                   int data_len, uint8_t* reply, int* reply_len, uint8_t* ccode);
void ipmi_close_ms();
// Closes the transport when it is open and clears the open flag (what the callers do after
// every request).
void ipmi_close_ms_if_open();

// Sends "ipmitool raw <netfn> <cmd> <data>..." requests joined by "&&"; failures are logged.
// Always 0.
int send_ipmi_commands(const std::string& text);

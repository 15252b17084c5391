// Host settings the service changes, and sleeping.
#pragma once

// Switches hardware-accelerated GPU scheduling on (HwSchMode = 2). changed tells whether the
// value was written, which means that a reboot is needed for it to take effect.
void lumra_os_enable_hags(bool& changed);

void lumra_os_sleep(unsigned seconds);
void lumra_os_msleep(unsigned milliseconds);

// Console control events of the simulated host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lumra::sim {

// Delivers a console control event (CTRL_C_EVENT 0, CTRL_CLOSE_EVENT 2 ...) to this process's
// handlers on a new thread, as Windows does; returns after the handlers ran.
void console_ctrl(uint32_t type);
// The same for another process of the machine (through its control socket).
bool console_ctrl(pid_t pid, uint32_t type);

// The CPU brand string __cpuid reports (empty: the host's own).
void set_cpu_brand(const std::string& brand);

}  // namespace lumra::sim

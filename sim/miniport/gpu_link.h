// The link between the miniport's simulated physical memory and the GPU stand-in: while a
// miniport run-time lives, the GPU's host registration of a mapping handed out by
// IOCTL_MAP_ADDR gives a device view of the same memfd pages, a BAR0 register window has to
// be registered as I/O memory, and doorbell stores of device code wake the controller behind
// them.
#pragma once

namespace lumra::sim {

// Called when a miniport run-time starts and ends; the resolver stays installed while any
// run-time of the process lives.
void gpu_link_attach();
void gpu_link_detach();

}  // namespace lumra::sim

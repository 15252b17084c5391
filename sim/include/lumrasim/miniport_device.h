// The miniport on the simulated host: the opener of the virtual adapter's storage-port path,
// ownership by the first process that opens it, the controllers bound to the product driver,
// custom events as device notifications, and the devnodes and handles of VD disks.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "lumrasim/miniport.h"

namespace lumra::sim {

class VdDisk;
class DeviceObject;

// Registers the openers of the adapter path and of VD disk paths (once per process).
void register_miniport_device();

// The run-time of this process while it owns the miniport; null otherwise.
std::shared_ptr<Miniport> owned_miniport();

// Test and simctl hooks of this process's owner run-time, {"hook": NAME, ...}: controller
// hot-plug, fatal status and the recovery from it ("ctrl.remove", "ctrl.insert", "ctrl.fatal",
// "ctrl.recover", with "ctrl" = description name or "nqn"), a power cycle of the drive
// ("ctrl.power_cycle": the volatile cache is lost, the TPer relocks), custom events ("event", {"code",
// "text"}), SMART bytes ("smart", {"offset", "value"}), the VD request time-out ("vd.timeout",
// {"ms"}) and the IPC page's work_pending word ("ipc.peek", "ipc.poke" {"value"}). The answer
// has "ok": true (and "value" for a peek) or an "error" text. Other processes reach the same
// hooks as control-socket requests of type "hook" (simctl miniport).
nlohmann::json miniport_hook(const nlohmann::json& body);

// In-process access to a VD disk by its disk number (load inside the owner process).
std::shared_ptr<VdDisk> vd_disk(int disk_number);

// The DeviceObject of a VD disk handle (local route), opened with `desired_access`
// (GENERIC_READ / GENERIC_WRITE as CreateFileW got them).
std::shared_ptr<DeviceObject> open_vd_disk_object(const std::shared_ptr<VdDisk>& disk, uint32_t desired_access);

}  // namespace lumra::sim

// simctl's hot-plug of the simulated drives: a drive pulled from its bay and put back, as the
// host and the product's driver see it on real hardware.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumra::simctl {

// Sends a hook to the process that owns the miniport now; false (with the reason in `reply`)
// when no live process owns it or the hook failed.
bool miniport_request(const nlohmann::json& body, nlohmann::json& reply);

// `simctl drive pull NAME` and `simctl drive insert NAME`; NAME is the controller ("nvme1"),
// its namespace ("nvme1n1") or the drive's GUID.
int drive_pull(const std::string& name);
int drive_insert(const std::string& name);

}  // namespace lumra::simctl

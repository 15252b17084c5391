// Test hooks of the simulated service control manager and the event log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <minwindef.h>

namespace lumra::sim::scm {

// The service record as CreateServiceW stored it (null when missing).
nlohmann::json service(const std::string& name);

// Starts the installed service's program (its image path mapped through the program table)
// as a service process; returns its pid, or -1 with `error` set.
pid_t start_service(const std::string& name, std::string* error = nullptr);
// Sends a control to the running service and returns the handler's result (-1 when the
// service is not connected).
int64_t send_control(const std::string& name, DWORD control, DWORD event_type = 0,
                     const std::string& event_data = {});
// Every SetServiceStatus report of the service: [{t_ms, type, state, controls, exit, specific,
// checkpoint, wait_hint}], oldest first.
nlohmann::json status_log(const std::string& name);
// Waits (sim clock) until the service reported `state`; false on time-out.
bool wait_for_state(const std::string& name, DWORD state, uint64_t timeout_ms);
// Waits for the service process to exit; returns its exit code or -1.
int wait_for_exit(const std::string& name, uint64_t timeout_ms);

// The event log entries: [{t_ms, source, type, category, event_id, strings}].
nlohmann::json event_log();

// In-process delivery of a control to this process's service control handler, on the
// dispatcher thread, serially; returns the handler's result, or -1 without a registered
// handler. `event_data` stays valid during the call (device events pass their record here).
int64_t deliver_control(DWORD control, DWORD event_type, void* event_data);
// True when this process runs a service control handler (RegisterServiceCtrlHandlerExW).
bool has_control_handler();
// The status handle of this process's service, or nullptr.
SERVICE_STATUS_HANDLE status_handle();

}  // namespace lumra::sim::scm

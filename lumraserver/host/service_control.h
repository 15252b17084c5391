// Windows service control: the service entry, status reports, the service control handler
// and, for console mode, the console control handler. A stop is always negotiated with the
// service core first and carried out by shutting the gRPC server down, which lets the server
// main run its orderly shutdown.
#pragma once

#include <chrono>

#include "lumraserver/platform/win_api.h"

namespace grpc {
class Server;
}

namespace lumra {

// The service entry the dispatcher calls.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

// Sets the state word and, in service mode, reports the state to the service control manager:
// pending states carry the next checkpoint, RUNNING and STOPPED carry 0; every state but
// STOPPED accepts stop, power events and pre-shutdown.
void report_service_status(DWORD state, DWORD exit_code, DWORD wait_hint);

// RUNNING, reported, when the service is still starting. False when a stop arrived during
// start-up: the server main then skips its wait and shuts down at once.
bool report_running_if_starting();

DWORD service_state();
// The status handle, null in console mode.
SERVICE_STATUS_HANDLE service_status_handle();

DWORD WINAPI service_ctrl_handler(DWORD control, DWORD event_type, LPVOID event_data,
                                  LPVOID context);
void HandlePowerEvent(DWORD event_type, const void* event_data);
BOOL WINAPI console_ctrl_handler(DWORD ctrl_type);

// The running gRPC server, published by the server main once started and withdrawn before it
// is deleted.
void publish_grpc_server(grpc::Server* server);
void withdraw_grpc_server();
bool grpc_server_exists();
// Calls in progress get this long to finish once a stop begins: half the shortest time the
// service reports it needs to stop, the rest left to the core's own shutdown.
inline constexpr std::chrono::milliseconds kServerShutdownGrace{30000};

// No new calls are accepted; returns when the calls in progress have finished. Calls still
// open after the grace are cancelled (a client may hold one open for ever, or never send its
// request), and the return waits only for handlers that were running then.
void shutdown_grpc_server(std::chrono::milliseconds grace = kServerShutdownGrace);

// The pre-shutdown wait: reports STOP_PENDING this many times, one second apart, before the
// core is asked whether it may stop.
inline constexpr int kPreshutdownWaitSeconds = 20;
inline constexpr DWORD kPreshutdownTimeoutMs = 120000;

}  // namespace lumra

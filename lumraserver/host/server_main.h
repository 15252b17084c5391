// The server run: start-up in order, serve the management API until told to stop, then
// release everything in the reverse order.
#pragma once

#include <cstdint>
#include <string>

namespace lumra {

inline constexpr int kServerResultNoKernel = -19;
inline constexpr int kServerResultNotifications = -22;
inline constexpr int kServerResultNoConfig = -9;

// 0 after a normal shutdown, -19 without the kernel interface, -9 without the configuration
// store, -22 when device notifications cannot be registered (service mode), -100 when the
// management API cannot listen.
int server_main();

// The worker count for the service core: the driver's CPU count compared as an unsigned
// number and capped at 128, so a failed query (negative) gives 128.
uint32_t worker_count_for(int cpu_count);

// "127.0.0.1:" followed by the port: the management API listens on loopback only.
std::string listen_address(int port);

}  // namespace lumra

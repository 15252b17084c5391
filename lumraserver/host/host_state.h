// Process-wide settings of the service host, written by the entry before any other thread
// exists and read by the server main and the control handlers.
#pragma once

#include <cstdint>

namespace lumra {

inline constexpr int kDefaultGrpcPort = 50056;
inline constexpr const char* kServiceName = "LumraServer";

// Port of the management API (changed by "-p").
int grpc_port();
void set_grpc_port(int port);

// Set by "debug": the server runs on the main thread and reports nothing to the service
// control manager.
bool console_mode();
void set_console_mode(bool on);

// The management API's port from command-line text: a decimal number in 1..65535, else -1.
int parse_grpc_port(const char* text);

}  // namespace lumra

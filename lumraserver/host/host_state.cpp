#include "lumraserver/host/host_state.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace lumra {

namespace {
std::atomic<int> g_grpc_port{kDefaultGrpcPort};
std::atomic<bool> g_console_mode{false};
}  // namespace

int grpc_port() { return g_grpc_port.load(); }
void set_grpc_port(int port) { g_grpc_port.store(port); }

bool console_mode() { return g_console_mode.load(); }
void set_console_mode(bool on) { g_console_mode.store(on); }

int parse_grpc_port(const char* text) {
    // A port no client can reach (0, or one the system picks at random) is refused instead of
    // served, so a typo on the command line cannot hide the management API.
    if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return -1;
    int value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
    }
    return (value >= 1 && value <= 65535) ? value : -1;
}

}  // namespace lumra

// The platform layer that the client shares with the storage service logs through the
// service's logger name. In the client those lines belong in the client's log file, not on
// the console among the command's own output.
#pragma once

namespace lumractl::lulog {

// Registers the logger of the platform layer with a sink into the client's file log, unless
// one of that name is registered already.
void route_platform_log();

}  // namespace lumractl::lulog

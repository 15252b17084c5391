// The liveness mask of the management API's Ping call: the service answers a ping with the
// request's seed exclusive-or this constant, and the client accepts only that answer. A peer
// on the port that merely echoes (or is built with another mask) is not taken for the
// service. Included by both programs so the two can never disagree.
#pragma once

#include <cstdint>

namespace lumra {

inline constexpr std::uint32_t kPingSeedMask = 0x4C554D52u;

}  // namespace lumra

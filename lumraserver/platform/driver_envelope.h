// The envelope that carries every command to the product's kernel-mode miniport, and the rule
// by which the miniport's inner command codes are formed. Kept free of the Windows
// declarations so that the byte layout can be built and checked anywhere.
#pragma once

#include <cstdint>
#include <vector>

namespace lumra {

// CTL_CODE(4, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr uint32_t lumra_inner_code(uint32_t function) { return 0x40000u | (function << 2); }

// The envelope header; the payload and four zero bytes follow it.
struct LumraIoctlHeader {
    uint32_t total_length;  // payload length + 16
    uint32_t code;          // inner command code
    uint32_t payload_length;
};
static_assert(sizeof(LumraIoctlHeader) == 12);

inline constexpr uint32_t kEnvelopeOverhead = sizeof(LumraIoctlHeader) + 4;

// The whole input buffer of one command: header, a copy of the payload, four zero bytes.
std::vector<uint8_t> build_ioctl_envelope(uint32_t code, const void* payload,
                                          uint32_t payload_length);

}  // namespace lumra

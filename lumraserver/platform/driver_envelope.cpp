/*
 * Packs a command code and its payload into one zero-filled buffer, which leaves the last four
 * bytes zero.
 */
#include "driver_envelope.h"

#include <cstring>

namespace lumra {

std::vector<uint8_t> build_ioctl_envelope(uint32_t code, const void* payload,
                                          uint32_t payload_length) {
    std::vector<uint8_t> buffer(size_t{payload_length} + kEnvelopeOverhead, 0);
    const LumraIoctlHeader header{payload_length + kEnvelopeOverhead, code, payload_length};
    std::memcpy(buffer.data(), &header, sizeof header);
    // memcpy must not get a null pointer, even for zero bytes.
    if (payload_length != 0) std::memcpy(buffer.data() + sizeof header, payload, payload_length);
    return buffer;
}

}  // namespace lumra

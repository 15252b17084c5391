// The records the tests send to the miniport (the query of a controller by its NQN, the
// description of a drive group) and their way to it through an open adapter.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "lumrasim/device_object.h"
#include "miniport_fixture.h"

namespace lumra::sim::testing {

// Sends `payload` as the miniport's `inner` request through the adapter's pass-through code.
inline Reply send(DeviceObject& adapter, uint32_t inner, const Bytes& payload, uint32_t out_len = 0) {
    const Bytes in = envelope(inner, payload);
    Reply r;
    r.out.assign(out_len, 0);
    r.error = adapter.ioctl(0x4D038, in.data(), uint32_t(in.size()), out_len ? r.out.data() : nullptr,
                            out_len, &r.returned);
    return r;
}

inline Bytes query_record(const std::string& nqn) {
    Bytes q(384, 0);
    std::memcpy(&q[76], nqn.data(), nqn.size());
    return q;
}

// A member is `instance << 16 | slot`; `mode` 4 and 5 carry their parity kind.
inline Bytes dg_record(uint32_t dg_id, uint64_t total_blocks, std::vector<uint32_t> members,
                       uint32_t mode = 1) {
    Bytes b(160, 0);
    put<uint32_t>(b, 0, dg_id);
    put<uint64_t>(b, 8, total_blocks);
    b[16] = mode == 4 ? 1 : mode == 5 ? 2 : 0;
    b[17] = uint8_t(members.size());
    put<uint32_t>(b, 20, 1);
    put<uint32_t>(b, 24, mode);
    for (size_t i = 0; i < members.size(); ++i) put<uint32_t>(b, 28 + 4 * i, members[i]);
    return b;
}

}  // namespace lumra::sim::testing

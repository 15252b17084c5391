#include "lumraserver/led/dell_backplane.h"

#include <algorithm>

#include "lumraserver/led/ipmi_wmi.h"
#include "lumraserver/platform/logger.h"

namespace {

constexpr uint8_t kBmcAddress = 0x20;
constexpr uint8_t kNetFnApp = 0x06;
constexpr uint8_t kGetSystemInfo = 0x59;
constexpr uint8_t kNetFnOem = 0x30;
constexpr uint8_t kOemBackplane = 0xD5;
constexpr int kReplyCapacity = 20;

uint8_t g_server_type = 0;  // 0: not known yet

struct Operations {
    uint8_t map;
    uint8_t set;
};

bool operations_of(uint8_t type, Operations& ops) {
    switch (type) {
        case 0x10:
        case 0x11:
            ops = {0x07, 0x04};
            return true;
        case 0x20:
        case 0x21:
            ops = {0x17, 0x14};
            return true;
        case 0x30:
        case 0x31:
        case 0x40:
        case 0x41:
        case 0x50:
        case 0x51:
            ops = {0x37, 0x34};
            return true;
        default:
            return false;
    }
}

// One request on a fresh connection; the failed ones are logged. The reply buffer is cleared
// first and `reply_len` is the length of this request's reply: no byte of an earlier reply is
// taken for one of this reply.
int request(uint8_t netfn, uint8_t cmd, const uint8_t* data, int length, uint8_t* reply,
            int& reply_len, uint8_t& ccode) {
    std::fill(reply, reply + kReplyCapacity, uint8_t{0});
    reply_len = kReplyCapacity;
    ccode = 0;
    const int rc =
        ipmi_cmdraw_ms(cmd, netfn, 0, kBmcAddress, data, length, reply, &reply_len, &ccode);
    if (rc < 0 || ccode != 0)
        lumra::log()->debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, ccode);
    if (rc == 0 && (reply_len < 0 || reply_len > kReplyCapacity)) reply_len = 0;
    ipmi_close_ms_if_open();
    return rc;
}

// The reply bytes the requests read: the server type of Get System Info Parameters, the bay
// and slot of the map request.
constexpr int kServerTypeByte = 10;
constexpr int kBayByte = 7;
constexpr int kSlotByte = 8;

}  // namespace

int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t code) {
    uint8_t reply[kReplyCapacity] = {};
    int reply_len = 0;
    uint8_t ccode = 0;
    if (g_server_type == 0) {
        const uint8_t query[] = {0x00, 0xDD, 0x02, 0x00};
        if (request(kNetFnApp, kGetSystemInfo, query, sizeof(query), reply, reply_len, ccode) !=
            0) {
            lumra::log()->debug("Unable to issue IPMI command GetSystemInfo");
            return 0;
        }
        Operations probe{};
        if (reply_len <= kServerTypeByte || !operations_of(reply[kServerTypeByte], probe)) {
            lumra::log()->debug("Unable to determine Dell Server type");
            return 0;
        }
        g_server_type = reply[kServerTypeByte];
    }
    Operations ops{};
    operations_of(g_server_type, ops);
    const uint8_t map[] = {0x01, ops.map, 0x06, 0x00,
                           0x00, 0x00,    bus,  static_cast<uint8_t>(device << 3 | (function & 7))};
    const int mapped =
        request(kNetFnOem, kOemBackplane, map, sizeof(map), reply, reply_len, ccode);
    // A reply too short to hold the bay and slot names no drive: the set request would go to
    // whatever bay the missing bytes stand for.
    if (mapped < 0 || ccode != 0 || reply_len <= kSlotByte || reply[kBayByte] == 0xFF ||
        reply[kSlotByte] == 0xFF) {
        lumra::log()->error("Unable to find the bay and slot of device {:02x}:{:02x}.{:x}", bus,
                            device, function);
        return 0;
    }
    const uint8_t bay = reply[kBayByte];
    const uint8_t slot = reply[kSlotByte];
    const uint8_t set[20] = {0x00,
                             ops.set,
                             0x0E,
                             0x00,
                             0x00,
                             0x00,
                             0x0E,
                             0x00,
                             bay,
                             slot,
                             static_cast<uint8_t>(code & 0xFF),
                             static_cast<uint8_t>(code >> 8)};
    if (request(kNetFnOem, kOemBackplane, set, sizeof(set), reply, reply_len, ccode) != 0)
        lumra::log()->error("Unable to set the drive state of device {:02x}:{:02x}.{:x}", bus,
                            device, function);
    return 0;
}

void dell_forget_server_type() { g_server_type = 0; }

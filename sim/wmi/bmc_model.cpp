// The BMC model: the local management controller at responder 0x20, LUN 0, as the machine
// description's "bmc" section describes it (server type, PCI device to bay and slot table,
// completion code for other commands). It answers Get System Info Parameters and the Dell
// backplane map and set-drive-state commands, and records every request.
#include <mutex>

#include <nlohmann/json.hpp>

#include <lumrasim/bmc.h>
#include <lumrasim/machine.h>
#include <lumrasim/trace.h>

namespace lumra::sim {
namespace {

std::mutex g_mutex;
std::vector<bmc::Request> g_requests;
std::vector<bmc::DriveState> g_states;

constexpr uint8_t kInvalidCommand = 0xC1;
constexpr uint8_t kInvalidData = 0xCC;

uint8_t map_operation(int type) {
    switch (type) {
        case 0x10:
        case 0x11:
            return 0x07;
        case 0x20:
        case 0x21:
            return 0x17;
        case 0x30:
        case 0x31:
        case 0x40:
        case 0x41:
        case 0x50:
        case 0x51:
            return 0x37;
        default:
            return 0;
    }
}

}  // namespace

namespace wmi {

std::vector<uint8_t> bmc_answer(const bmc::Request& request) {
    const nlohmann::json& desc = current_machine().bmc;
    trace::emit("bmc.request", {{"netfn", request.netfn},
                                {"cmd", request.cmd},
                                {"lun", request.lun},
                                {"responder", request.responder},
                                {"data", request.data}});
    {
        std::lock_guard lock(g_mutex);
        g_requests.push_back(request);
    }
    if (request.responder != 0x20 || request.lun != 0) return {kInvalidCommand};
    const int type = desc.value("server_type", 0x20);
    const auto& d = request.data;
    if (request.netfn == 0x06 && request.cmd == 0x59) {
        if (d.size() != 4 || d[1] != 0xDD) return {kInvalidData};
        std::vector<uint8_t> reply(13, 0);  // completion code and 12 data bytes
        reply[1] = 0x11;
        reply[1 + 10] = static_cast<uint8_t>(type);
        return reply;
    }
    if (request.netfn == 0x30 && request.cmd == 0xD5 && d.size() == 8 && d[0] == 0x01) {
        if (d[1] != map_operation(type)) return {kInvalidData};
        std::vector<uint8_t> reply(10, 0);
        reply[1 + 7] = 0xFF;
        reply[1 + 8] = 0xFF;
        for (const auto& entry : desc.value("bay_map", nlohmann::json::array())) {
            const PciAddress a = parse_pci_address(entry.value("bdf", ""));
            const std::string text = entry.value("bdf", "");
            const uint32_t function = text.empty() ? 0 : static_cast<uint32_t>(text.back() - '0');
            if (a.bus == d[6] && (a.device << 3 | (function & 7)) == d[7]) {
                reply[1 + 7] = entry.value("bay", 0);
                reply[1 + 8] = entry.value("slot", 0);
            }
        }
        return reply;
    }
    if (request.netfn == 0x30 && request.cmd == 0xD5 && d.size() == 20 && d[0] == 0x00) {
        std::lock_guard lock(g_mutex);
        g_states.push_back({d[8], d[9], static_cast<uint16_t>(d[10] | d[11] << 8)});
        return {0};
    }
    return {static_cast<uint8_t>(desc.value("completion_code", 0))};
}

}  // namespace wmi

namespace bmc {

std::vector<Request> requests() {
    std::lock_guard lock(g_mutex);
    return g_requests;
}

std::vector<DriveState> drive_states() {
    std::lock_guard lock(g_mutex);
    return g_states;
}

void clear() {
    std::lock_guard lock(g_mutex);
    g_requests.clear();
    g_states.clear();
}

}  // namespace bmc
}  // namespace lumra::sim

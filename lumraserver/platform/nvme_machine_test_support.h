// A machine description of many NVMe controllers alike, for tests that need more drives than
// the default machine has, or larger ones.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <lumrasim/machine.h>
#include <nlohmann/json.hpp>

namespace lumra::test {

// The default machine with `count` NVMe controllers alike, each a copy of its first controller
// (512-byte blocks, no Opal) under its own name "nvme<n>", NQN
// "nqn.2024-01.org.example.lumrasim:nvme<n>", serial, identifiers, backing file, address and
// slot; namespaces of `namespace_bytes` when that is not 0.
inline nlohmann::json nvme_machine(uint32_t count, uint64_t namespace_bytes = 0) {
    auto hex2 = [](uint32_t v) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", v & 0xFF);
        return std::string(b);
    };
    nlohmann::json machine = sim::default_machine_json();
    const nlohmann::json model = machine["nvme"][0];
    const nlohmann::json slot_model = machine["pci"]["slots"][0];
    nlohmann::json controllers = nlohmann::json::array();
    nlohmann::json slots = nlohmann::json::array();
    for (uint32_t n = 0; n < count; ++n) {
        nlohmann::json c = model;
        const std::string name = "nvme" + std::to_string(n);
        c["name"] = name;
        c["subnqn"] = "nqn.2024-01.org.example.lumrasim:" + name;
        c["sn"] = "SIMNVME00000000000" + hex2(n);
        nlohmann::json& ns = c["namespaces"][0];
        ns["backing_file"] = "disks/" + name + "n1.img";
        ns["nguid"] = "5f5f5f5f00000000000000000000" + hex2(n) + "01";
        ns["eui64"] = "5ffffff0000001" + hex2(n);
        if (namespace_bytes != 0) ns["bytes"] = namespace_bytes;
        c["bdf"] = "0000:" + hex2(0x31 + n) + ":00.0";
        c["slot"] = "port" + std::to_string(n + 1);
        controllers.push_back(c);
        nlohmann::json s = slot_model;
        s["name"] = "port" + std::to_string(n + 1);
        s["bdf"] = "0000:30:" + hex2(n / 8 + 1) + "." + std::to_string(n % 8);
        slots.push_back(s);
    }
    machine["nvme"] = controllers;
    machine["pci"]["slots"] = slots;
    return machine;
}

}  // namespace lumra::test

// The embedded default machine and its named overlays (JSON merge patches).
#include <cstdio>
#include <map>

#include "lumrasim/machine.h"

namespace lumra::sim {

using nlohmann::json;

namespace {

// Builds the JSON description of the default simulated machine and the named patches that vary it.
// default_machine_json assembles the full document from small builders for controllers, slots and
// disks, and apply_machine_profiles merges patches from the table in profiles() into a
// description, in the order named. Merging follows JSON merge patch rules: objects combine key by
// key, but an array replaces the old one whole. Sections refer to each other by plain strings such
// as a PCI address or a disk name, so a renamed item must be changed wherever it is mentioned.
json driver_json(const DriverDesc& d) {
    return {{"description", d.description}, {"inf", d.inf_name}, {"inf_path", d.inf_path}, {"provider", d.provider}};
}

// Pads to two lowercase hex digits, the form PCI addresses use: 5 gives "05" and 0x31 + 2 gives
// "33".
std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v);
    return b;
}

// Controllers count from 0 and n must stay a single digit, because it fills one position in the
// fixed-length serial number and identifiers. Most fields are equal for every n; the exceptions
// let one machine cover several cases, such as 4 KiB blocks on controller 4 and NUMA node 1 on
// controller 5.
json default_controller(int n) {
    // 320 MiB: 256 MiB of data after the 64 MiB metadata area.
    const uint64_t ns_bytes = 335544320;
    // lbads is the block size as a power of two: 9 gives 512 bytes and 655360 blocks, while 12 on
    // controller 4 gives 4096 bytes and 81920 blocks. The capacity divides evenly by both.
    json ns = {{"nsid", 1},
               {"bytes", ns_bytes},
               {"lbads", n == 4 ? 12 : 9},
               {"backing_file", "disks/nvme" + std::to_string(n) + "n1.img"},
               {"nguid", "5f5f5f5f000000000000000000000" + std::to_string(n) + "01"},
               {"eui64", "5ffffff00000010" + std::to_string(n)}};
    // Several fields use NVMe encodings. mqes is zero-based, so 1023 allows 1024 queue entries; to
    // counts 500 ms units, so 30 is 15 seconds; mdts 6 with the 4 KiB page of mpsmin 0 limits a
    // transfer to 64 pages, or 256 KiB. The slot name is one higher than n because slots count
    // from 1.
    json c = {{"name", "nvme" + std::to_string(n)},
              {"subnqn", n == 5 ? "" : "nqn.2024-01.org.example.lumrasim:nvme" + std::to_string(n)},
              {"vid", 0xFFFE},
              {"ssvid", 0xFFFE},
              {"sn", "SIMNVME000000000000" + std::to_string(n)},
              {"mn", "SIM NVMe Disk"},
              {"fr", "1.0"},
              {"ver", 0x00010400},
              {"namespaces", json::array({ns})},
              {"mqes", 1023},
              {"to", 30},
              {"dstrd", 0},
              {"mpsmin", 0},
              {"mdts", 6},
              {"io_queues", 32},
              {"oacs", n == 3 ? 1 : 0},
              {"oncs", 0x0C},
              {"vwc", true},
              {"dlfeat", 1},
              {"bdf", "0000:" + hex2(0x31 + n) + ":00.0"},
              {"slot", "port" + std::to_string(n + 1)},
              {"numa_node", n == 5 ? 1 : 0},
              {"driver", kSystemNvmeDriverDesc},
              {"compatible", json::array({driver_json(product_nvme_driver()), driver_json(system_nvme_driver())})},
              {"need_reboot", false},
              {"smart", {{"temperature_k", 308}, {"available_spare", 100}, {"spare_threshold", 10}, {"percentage_used", 1}}},
              {"forced_forwarding", false},
              {"cache_model", "write-through"}};
    // Goes with the oacs value chosen above for the same controller: its bit 0 announces the
    // Security Send and Receive commands that carry Opal traffic. Moving Opal to another
    // controller means changing both conditions.
    if (n == 3) {
        // An Opal 2.0 TPer with locking supported but not enabled: discoverable and unlocked.
        c["opal"] = {{"version", "2.0"}, {"locking_flags", 0x01}, {"locked", false}};
    }
    return c;
}

// Slots count from 1, so slot n holds controller n - 1. The number also becomes the device part of
// the address: slot 3 is "0000:30:03.0".
json default_slot(int n) {
    json s = {{"name", "port" + std::to_string(n)}, {"bdf", "0000:30:" + hex2(n) + ".0"}};
    // Gives three kinds of slot: 1 to 4 have both indicators, 5 has npem instead, and 6 has none
    // of these keys.
    if (n <= 4) {
        s["attention_indicator"] = true;
        s["power_indicator"] = true;
    } else if (n == 5) {
        s["npem"] = true;
    }
    return s;
}

// naa_hex needs at least 8 characters: with fewer, the subtraction for the serial wraps around and
// substr throws. For "5ffffff0000000b0" the serial becomes "SIM000000b0", so disks must differ in
// their last 8 digits to get distinct serials.
json naa_disk(const std::string& name, uint64_t bytes, const std::string& product, const std::string& naa_hex,
              bool boot) {
    // json::array is spelled out because the library turns a brace list made only of string-first
    // pairs into an object; identifiers has to be an array even with one entry.
    return {{"name", name},
            {"boot", boot},
            {"bytes", bytes},
            {"sector_size", 512},
            {"vendor", "SIM"},
            {"product", product},
            {"revision", "1.0"},
            {"serial", "SIM" + naa_hex.substr(naa_hex.size() - 8)},
            {"bus_type", 10},
            {"backing_file", "disks/" + name + ".img"},
            {"identifiers", json::array({{{"code_set", 1}, {"type", 3}, {"association", 0}, {"hex", naa_hex}}})}};
}

// The table is built once, on the first call, and is constant afterwards, so references and
// iterators into it stay valid. Each entry holds only what differs from the default, not a whole
// machine.
const std::map<std::string, json>& profiles() {
    static const std::map<std::string, json> table = [] {
        std::map<std::string, json> p;
        // The empty array replaces the default registry list and so removes its single HwSchMode
        // value.
        p["hags-off"] = {{"windows", {{"registry", json::array()}}}};
        // Only present changes; the other adapter fields survive because objects are merged.
        p["no-miniport"] = {{"adapter", {{"present", false}}}};
        p["no-gpu"] = {{"gpu", {{"present", false}}}};
        p["bar1-probe"] = {{"gpu", {{"p2p_token", true}}}};
        p["xeon"] = {{"host", {{"cpu_brand", "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz"}}}};
        p["cpu-200"] = {{"host", {{"cpu_nr", 200}}}};
        p["dual-node"] = {{"miniport", {{"pool_nodes", json::array({0, 1})}}}};
        p["driver-version-64"] = {{"miniport", {{"driver_version", std::string(64, '7')}}}};
        p["mixed-case-notify"] = {{"notify", {{"mixed_case", true}}}};
        p["vd-wwid-i"] = {{"miniport", {{"vd_wwid_style", "i"}}}};
        p["vd-wwid-prefix12"] = {{"miniport", {{"vd_wwid_style", "prefix12"}}}};
        // The record sits in an array, so it is replaced as a whole: SystemFamily, Domain and Name
        // disappear with the old manufacturer and model. The other WMI classes are separate keys
        // and remain.
        p["pci-led-box"] = {{"wmi", {{"Win32_ComputerSystem", json::array({{{"Manufacturer", "Sim Systems"}, {"Model", "SIM-1000"}}})}}},
                            {"bmc", {{"present", false}}}};
        // Keyed by controller name under opal rather than edited in the nvme list, so this patch
        // can be combined with one that replaces that list. It also merges with sed-locked, as
        // both fill the same nvme3 object with different keys.
        p["enterprise-sed"] = {{"opal", {{"nvme3", {{"ssc", "enterprise"}}}}}};
        p["sed-locked"] = {{"opal", {{"nvme3", {{"locked", true}, {"locking_flags", 0x07}}}}}};
        // Overlays that change a controller replace the whole nvme list (merge patches replace
        // arrays), so they are built from the default list.
        json base = json::array();
        for (int n = 0; n < 6; ++n) base.push_back(default_controller(n));
        // Each call edits a fresh copy of base, so no profile sees another's changes. Since the
        // result carries the full list, applying two such profiles keeps only the later one's
        // controllers: volatile-cache after forwarding puts forced_forwarding back to false.
        auto with = [&](auto edit) {
            json list = base;
            edit(list);
            return json{{"nvme", list}};
        };
        p["forwarding"] = with([](json& l) { l[2]["forced_forwarding"] = true; });
        p["volatile-cache"] = with([](json& l) {
            for (auto& c : l) c["cache_model"] = "volatile";
        });
        p["multi-ns"] = with([](json& l) {
            // 160 MiB, half of the default, so that both namespaces together still take 320 MiB.
            // It is set before the copy below so that the second namespace inherits it.
            l[1]["namespaces"][0]["bytes"] = 167772160;
            json second = l[1]["namespaces"][0];
            // Everything that identifies a namespace must differ from the first one, including the
            // backing file, or both would name the same storage.
            second["nsid"] = 2;
            second["backing_file"] = "disks/nvme1n2.img";
            second["nguid"] = "5f5f5f5f000000000000000000000102";
            second["eui64"] = "5ffffff000000112";
            l[1]["namespaces"].push_back(second);
        });
        p["vendor-driver-first"] = with([](json& l) {
            for (auto& c : l) {
                json d = {{"description", "Sim Vendor NVMe Controller"}, {"inf", "oem20.inf"},
                          {"inf_path", "C:\\Windows\\INF\\oem20.inf"}, {"provider", "Sim Vendor"}};
                // Inserting at the front makes the order vendor, product, system. The driver field
                // is left alone, so the controller's current driver stays the same.
                c["compatible"].insert(c["compatible"].begin(), d);
            }
        });
        // Domain 0x10000 is the first that does not fit in 16 bits. Slot 1 and controller 0 move
        // to it together because that controller sits in port1. Both lists are given in full, as
        // arrays are replaced, and the trailing ["nvme"] unwraps the list from the object that
        // with returns.
        p["domain-bit16"] = {{"pci", {{"slots", [] {
                                  json s = json::array();
                                  for (int n = 1; n <= 6; ++n) s.push_back(default_slot(n));
                                  s[0]["bdf"] = "10000:30:01.0";
                                  return s;
                              }()}}},
                             {"nvme", with([](json& l) { l[0]["bdf"] = "10000:31:00.0"; })["nvme"]}};
        return p;
    }();
    return table;
}

}  // namespace

// Returns a new document on each call, so callers may change theirs freely.
json default_machine_json() {
    json nvme = json::array();
    json slots = json::array();
    for (int n = 0; n < 6; ++n) nvme.push_back(default_controller(n));
    for (int n = 1; n <= 6; ++n) slots.push_back(default_slot(n));

    // Held in 64 bits because 64 * gib is 68719476736, beyond a 32-bit integer.
    const uint64_t gib = uint64_t{1} << 30;
    // The names given here are what the volume extents below use to find their disk.
    json disks = json::array({naa_disk("boot", 64 * gib, "Boot Disk", "5ffffff0000000b0", true),
                              naa_disk("sas0", gib, "SAS Disk", "5ffffff000000000", false),
                              naa_disk("sas1", gib, "SAS Disk", "5ffffff000000001", false)});

    // Each extent starts 1 MiB into its disk, and its length is reduced by the same amount so that
    // it ends exactly at the disk's end: on sas1 that is 1073741824 - 1048576 = 1072693248 bytes.
    // Changing a disk's size means changing its extent too.
    json volumes = json::array(
        {{{"guid", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
          {"letter", "C"},
          {"extents", json::array({{{"disk", "boot"}, {"offset", 1048576}, {"length", 64 * gib - 1048576}}})}},
         {{"guid", "6b29fc40-ca47-1067-b31d-00dd010662da"},
          {"letter", ""},
          {"extents", json::array({{{"disk", "sas1"}, {"offset", 1048576}, {"length", gib - 1048576}}})}}});

    // The sections have to agree with each other: both executables named under programs are also
    // listed in files, and their folder appears in folders. Backslashes are doubled for C++ only;
    // the stored paths contain single ones.
    json windows = {
        {"drives", json::array({"C"})},
        {"volumes", volumes},
        {"folders", json::array({"C:\\Windows\\INF", "C:\\Windows\\System32", "C:\\Program Files\\Vantorix\\bin",
                                 "C:\\Program Files\\Vantorix\\conf", "C:\\Program Files\\Vantorix\\logs",
                                 "C:\\Program Files\\Vantorix\\led_conf",
                                 // The lock folder of the imported Linux MD arrays.
                                 "C:\\var\\lock"})},
        {"files", json::array({"C:\\Windows\\INF\\stornvme.inf", "C:\\Windows\\INF\\oem12.inf",
                               "C:\\Windows\\INF\\oem13.inf", "C:\\Windows\\System32\\newdev.dll",
                               "C:\\Program Files\\Vantorix\\bin\\lumra_server.exe",
                               "C:\\Program Files\\Vantorix\\bin\\lumractl.exe"})},
        {"copies", json::array({{{"source", "data/led_conf"}, {"target", "C:\\Program Files\\Vantorix\\led_conf"}},
                                {{"source", "data/l10n"}, {"target", "C:\\Program Files\\Vantorix\\l10n"}}})},
        {"registry", json::array({{{"key", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"},
                                   {"name", "HwSchMode"},
                                   {"type", "REG_DWORD"},
                                   {"value", 2}}})},
        {"programs", {{"C:\\Program Files\\Vantorix\\bin\\lumra_server.exe", "lumra_server"},
                      {"C:\\Program Files\\Vantorix\\bin\\lumractl.exe", "lumractl"}}}};

    // The two shared memory sizes are in bytes: 0xC000 is 48 KiB and 0x18C00, the opt-in size, is
    // 99 KiB.
    json gpu = {{"present", true},
                {"index", 0},
                {"name", "LUMRA-SIM GPU"},
                {"compute_capability", "8.6"},
                {"multiprocessors", 10},
                {"memory_bytes", 8 * gib},
                {"shared_mem_per_block", 0xC000},
                {"shared_mem_per_block_optin", 0x18C00},
                {"bdf", "0000:65:00.0"},
                {"uuid", "5c3a9f10-2b7e-4d41-9e6a-0f1d2c3b4a59"},
                {"p2p_token", false}};

    json bay_map = json::array();
    // Repeats the address formula of default_controller, so the two must change together. Slot
    // numbers here start at 0, unlike the port names, which start at 1.
    for (int n = 0; n < 6; ++n) bay_map.push_back({{"bdf", "0000:" + hex2(0x31 + n) + ":00.0"}, {"bay", 0}, {"slot", n}});

    // opal, faults and scripts are present but empty, and their kinds matter: opal is an object so
    // that patches can add entries by controller name, while the other two are lists.
    return {{"host", {{"cpu_nr", 4}, {"cpu_brand", "Sim Virtual CPU @ 2.00GHz"}, {"clock", {{"rate", 1}, {"offset", 0}}}}},
            {"windows", windows},
            {"pci", {{"slots", slots}}},
            {"nvme", nvme},
            {"disks", disks},
            {"adapter", {{"present", true},
                         {"instance_id", "ROOT\\SCSIADAPTER\\0000"},
                         {"device_desc", "Lumra Virtual NVMe Controller"},
                         {"driver", driver_json(adapter_driver())}}},
            {"miniport", {{"pool_nodes", json::array({0})},
                          {"kernel_pgnr", 16384},
                          {"gpu_pgnr", 16384},
                          {"driver_version", "1.0.0.0-sim"},
                          {"completion", "immediate"},
                          {"strict", true},
                          {"vd_wwid_style", "nqn"},
                          {"vd_vid", 0xFFFE}}},
            {"gpu", gpu},
            {"wmi", {{"Win32_ComputerSystem", json::array({{{"Manufacturer", "Dell Inc."},
                                                           {"Model", "PowerEdge R750"},
                                                           {"SystemFamily", "PowerEdge"},
                                                           {"Domain", "WORKGROUP"},
                                                           {"Name", "LUMRASIM"}}})},
                     {"Win32_ComputerSystemProduct", json::array({{{"Version", "1.0"}}})},
                     {"Win32_BIOS", json::array({{{"SMBIOSBIOSVersion", "1.9.2"}}})}}},
            {"bmc", {{"present", true}, {"server_type", 0x20}, {"bay_map", bay_map}}},
            {"notify", {{"mixed_case", false}}},
            {"opal", json::object()},
            {"faults", json::array()},
            {"scripts", json::array()}};
}

// Names come out in ascending order because the table is a std::map.
std::vector<std::string> machine_profile_names() {
    std::vector<std::string> names;
    for (const auto& [name, patch] : profiles()) names.push_back(name);
    return names;
}

// Returns a copy, so the shared table cannot be altered through the result. An unknown name throws
// MachineError instead of yielding an empty patch that would silently change nothing.
json machine_profile(const std::string& name) {
    auto it = profiles().find(name);
    if (it == profiles().end()) throw MachineError("unknown machine profile \"" + name + "\"");
    return it->second;
}

// Works on its own copy of the description, so if a name is unknown the exception leaves the
// caller's document untouched. Later names win where patches overlap, while xeon and cpu-200 set
// different host keys and both take effect.
json apply_machine_profiles(json description, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        // Blank entries are passed over; without this check they would reach the lookup and throw.
        if (name.empty()) continue;
        description.merge_patch(machine_profile(name));
    }
    return description;
}

}  // namespace lumra::sim

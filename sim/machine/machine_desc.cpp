// Conversion of a machine description (JSON) into the typed Machine, with the checks that
// refuse descriptions the simulated host could not honour.
#include <cstdio>
#include <set>

#include "lumrasim/machine.h"

namespace lumra::sim {

using nlohmann::json;

// The trailing %c catches leftover text: a clean address yields exactly four conversions, while
// "0000:03:00.0x" yields five and is refused. "0000:03:1f.2" gives domain 0, bus 3, device 31,
// function 2. Bus, device and function are held to their 8, 5 and 3 bits; the domain has no range
// check here.
PciAddress parse_pci_address(const std::string& text) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &device, &function, &tail) != 4 ||
        bus > 0xFF || device > 0x1F || function > 7) {
        throw MachineError("bad PCI address \"" + text + "\"");
    }
    return PciAddress{domain, bus, device, function};
}

std::string format_pci_address(const PciAddress& a) {
    char buf[48];
    // The widths are minimums, so short values are zero-padded and the text can be read back by
    // parse_pci_address: domain 0, bus 3, device 31, function 2 prints as "0000:03:1f.2".
    std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x", a.domain, a.bus, a.device, a.function);
    return buf;
}

DriverDesc system_nvme_driver() {
    return {kSystemNvmeDriverDesc, "stornvme.inf", "C:\\Windows\\INF\\stornvme.inf", "Microsoft"};
}
DriverDesc product_nvme_driver() {
    return {kProductNvmeDriverDesc, "oem12.inf", "C:\\Windows\\INF\\oem12.inf", "Vantorix"};
}
// parse_machine falls back to this driver when the adapter section has no "driver" entry.
DriverDesc adapter_driver() {
    return {"Lumra Virtual NVMe Controller", "oem13.inf", "C:\\Windows\\INF\\oem13.inf", "Vantorix"};
}

// Linear search by exact, case-sensitive name; the first match wins and nullptr means not found.
// The pointer refers into the machine's own list, so it must not be kept across a change to that
// list. parse_machine calls this and its two siblings while it is still filling the lists, to
// catch duplicate names.
const NvmeControllerDesc* Machine::find_nvme(const std::string& name) const {
    for (const auto& c : nvme)
        if (c.name == name) return &c;
    return nullptr;
}
const DiskDesc* Machine::find_disk(const std::string& name) const {
    for (const auto& d : disks)
        if (d.name == name) return &d;
    return nullptr;
}
const PciSlotDesc* Machine::find_slot(const std::string& name) const {
    for (const auto& s : pci_slots)
        if (s.name == name) return &s;
    return nullptr;
}

namespace {

// Reads an optional value. An absent key and an explicit null both give the fallback, whereas a
// value that cannot be converted to T raises a MachineError naming the key, so a wrong type is not
// silently replaced by the default.
template <typename T>
T get_or(const json& j, const char* key, T fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        throw MachineError(std::string("bad value of \"") + key + "\"");
    }
}

// Turns hex text into bytes, ignoring spaces, colons and hyphens, so "00:a0-1B" gives the three
// bytes 00, A0, 1B. The digit count is taken after the separators are dropped and must be even.
// Empty text gives no bytes; "what" only serves the error messages.
std::vector<uint8_t> parse_hex_bytes(const std::string& hex, const std::string& what) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != ':' && c != '-') digits += c;
    if (digits.size() % 2 != 0) throw MachineError("odd hex digit count in " + what);
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(digits.substr(i, 2).c_str(), "%2x", &v) != 1)
            throw MachineError("bad hex in " + what);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Reads an identifier of exactly N bytes. A missing, null or empty value gives all zeros, but a
// value that is present must have the full length: a 16-byte NGUID needs 32 hex digits, and
// nothing is padded or cut.
template <size_t N>
std::array<uint8_t, N> parse_fixed_hex(const json& j, const char* key, const std::string& what) {
    std::array<uint8_t, N> out{};
    auto s = get_or<std::string>(j, key, "");
    if (s.empty()) return out;
    auto bytes = parse_hex_bytes(s, what);
    if (bytes.size() != N) throw MachineError(what + ": " + key + " must have " + std::to_string(N) + " bytes");
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

DriverDesc parse_driver(const json& j) {
    DriverDesc d;
    d.description = get_or<std::string>(j, "description", "");
    d.inf_name = get_or<std::string>(j, "inf", "");
    // The INF name has to be read first, because the default path is built from it: "oem5.inf"
    // becomes C:\Windows\INF\oem5.inf.
    d.inf_path = get_or<std::string>(j, "inf_path", "C:\\Windows\\INF\\" + d.inf_name);
    d.provider = get_or<std::string>(j, "provider", "");
    // The description is mandatory because it is the key by which check_nvme matches a
    // controller's initial driver to its compatible list.
    if (d.description.empty()) throw MachineError("driver without description");
    return d;
}

// Keeps the order of the array, which matters because parse_machine takes the last compatible
// driver as the default. Anything other than an array gives an empty list, which check_nvme then
// refuses for a controller.
std::vector<DriverDesc> parse_drivers(const json& j) {
    std::vector<DriverDesc> out;
    if (j.is_array())
        for (const auto& e : j) out.push_back(parse_driver(e));
    return out;
}

StorageIdentifierDesc parse_identifier(const json& j, const std::string& owner) {
    StorageIdentifierDesc id;
    id.code_set = get_or<uint32_t>(j, "code_set", 1);
    id.type = get_or<uint32_t>(j, "type", 3);
    id.association = get_or<uint32_t>(j, "association", 0);
    // "hex" takes precedence over "text" when both are given. Text is stored byte for byte,
    // without a terminating zero. The direct get() calls here may throw a JSON exception, which
    // parse_machine turns into a MachineError.
    if (j.contains("hex")) {
        id.bytes = parse_hex_bytes(j.at("hex").get<std::string>(), owner + " identifier");
    } else {
        auto text = get_or<std::string>(j, "text", "");
        id.bytes.assign(text.begin(), text.end());
    }
    // Assigned only when the key is present, so an omitted offset leaves the field as its type
    // initialises it.
    if (j.contains("next_offset")) id.next_offset = j.at("next_offset").get<uint32_t>();
    return id;
}

// Checks one controller against the whole machine. It runs after all sections are read, since the
// slot lookup needs the complete slot list. The first broken rule throws, and the message names
// the controller.
void check_nvme(const NvmeControllerDesc& c, const Machine& m) {
    const std::string who = "nvme controller " + c.name;
    if (c.name.empty()) throw MachineError("nvme controller without name");
    // These are the widths of the fixed fields in the NVMe Identify Controller data, counted in
    // bytes. nvme_default_nqn relies on them too: it resizes SN and MN to 20 and 40, which would
    // cut longer strings.
    if (c.sn.size() > 20 || c.mn.size() > 40 || c.fr.size() > 8)
        throw MachineError(who + ": SN, MN or FR too long");
    // A model shorter than five characters cannot carry the prefix. The comparison ignores case,
    // so "LUMRA X" is refused as well. The cast to unsigned char is needed because tolower is
    // undefined for negative char values.
    if (c.mn.size() >= 5) {
        std::string head = c.mn.substr(0, 5);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The service tells its own disks by a friendly name that begins with "lumra".
        if (head == "lumra") throw MachineError(who + ": model must not begin with \"lumra\"");
    }
    if (c.subnqn.size() > 255) throw MachineError(who + ": SUBNQN longer than 255 bytes");
    if (c.namespaces.empty()) throw MachineError(who + ": no namespace");
    std::set<uint32_t> nsids;
    for (const auto& ns : c.namespaces) {
        // insert() reports false for an id already in the set. As a missing nsid defaults to 1,
        // two namespaces that both omit it collide here.
        if (ns.nsid == 0 || !nsids.insert(ns.nsid).second) throw MachineError(who + ": bad or duplicate nsid");
        // LBADS is a power of two, so 9 means 512-byte and 12 means 4096-byte blocks. This check
        // comes before the next one, which divides by lba_size().
        if (ns.lbads != 9 && ns.lbads != 12) throw MachineError(who + ": LBADS must be 9 or 12");
        if (ns.bytes == 0 || ns.bytes % ns.lba_size() != 0)
            throw MachineError(who + ": namespace size must be a non-zero multiple of the LBA size");
        if (ns.backing_file.empty()) throw MachineError(who + ": namespace without backing file");
    }
    // Zero must be ruled out before the subtraction below. The upper limit lets nvme_model_desc
    // narrow the count to 16 bits without loss.
    if (c.io_queues == 0 || c.io_queues > 65535) throw MachineError(who + ": bad I/O queue count");
    // Every doorbell of the I/O queues the miniport creates (qid 1 to Q + 1) must lie inside
    // BAR0 + 0x1000 .. 0x1FFF, with Q = min(granted - 1, 64).
    const uint64_t q = std::min<uint64_t>(c.io_queues - 1, 64);
    // Each queue has a submission and a completion doorbell, spaced 4 << DSTRD bytes apart, so the
    // completion doorbell of queue n is number 2n + 1. With 32 I/O queues and DSTRD 0, q is 31 and
    // the last doorbell is 0x1000 + 65 * 4 = 0x1104. With 65 or more queues, DSTRD 2 still fits
    // (131 * 16 = 2096 bytes), but DSTRD 3 does not (131 * 32 = 4192, past the 4096 available).
    const uint64_t last_doorbell = 0x1000 + (2 * (q + 1) + 1) * (uint64_t{4} << c.dstrd);
    if (c.dstrd > 15 || last_doorbell + 4 > 0x2000)
        throw MachineError(who + ": doorbells do not fit in BAR0");
    if (c.mqes == 0 || c.mqes > 0xFFFF) throw MachineError(who + ": bad MQES");
    if (c.dlfeat > 7) throw MachineError(who + ": bad DLFEAT");
    // An empty slot name is accepted and means that the controller refers to no slot.
    if (!c.slot.empty() && !m.find_slot(c.slot)) throw MachineError(who + ": unknown slot " + c.slot);
    if (c.compatible.empty()) throw MachineError(who + ": no compatible driver");
    bool bound_known = false;
    // The match is on the exact description text; the INF name plays no part.
    for (const auto& d : c.compatible) bound_known |= d.description == c.driver;
    if (!bound_known) throw MachineError(who + ": initial driver is not in the compatible list");
    // nvme_model_desc treats every word other than "volatile" as write-through, so this check is
    // what stops a misspelt model from being taken for one.
    if (c.cache_model != "write-through" && c.cache_model != "volatile")
        throw MachineError(who + ": bad cache model");
}

// The counterpart of check_nvme for the other disks. The sector size is checked first because the
// size test divides by it.
void check_disk(const DiskDesc& d) {
    const std::string who = "disk " + d.name;
    if (d.name.empty()) throw MachineError("disk without name");
    if (d.sector_size != 512 && d.sector_size != 4096) throw MachineError(who + ": sector size must be 512 or 4096");
    if (d.bytes == 0 || d.bytes % d.sector_size != 0) throw MachineError(who + ": size must be a multiple of the sector size");
    if (d.backing_file.empty()) throw MachineError(who + ": no backing file");
    if (d.vendor.empty() || d.product.empty()) throw MachineError(who + ": vendor and product are required");
}

}  // namespace

// Works in two passes: the try block converts each section and fills in defaults, then the checks
// after it look at the finished machine, where references between sections can be resolved in any
// order. Refusals come out as MachineError. The function touches no files, and it runs both when
// the state is built and when a process loads it.
Machine parse_machine(const json& description) {
    if (!description.is_object()) throw MachineError("machine description is not an object");
    Machine m;
    // The untouched description stays with the machine for parts that get no typed field;
    // build_file_tree reads the "copies" list from it.
    m.raw = description;
    try {
        const json host = description.value("host", json::object());
        m.host.cpu_nr = get_or<int>(host, "cpu_nr", 4);
        // The fallback is the field's own initial value, so the default brand is defined in one
        // place, in the type.
        m.host.cpu_brand = get_or<std::string>(host, "cpu_brand", m.host.cpu_brand);
        m.host.clock = host.value("clock", json::object());
        if (m.host.cpu_nr <= 0) throw MachineError("cpu_nr must be positive");

        const json win = description.value("windows", json::object());
        m.windows.drives = get_or<std::vector<std::string>>(win, "drives", {"C"});
        m.windows.folders = get_or<std::vector<std::string>>(win, "folders", {});
        m.windows.files = get_or<std::vector<std::string>>(win, "files", {});
        m.windows.programs = win.value("programs", json::object());
        for (const auto& r : win.value("registry", json::array())) {
            // "key" and "name" are required, as at() throws when they are missing. The value stays
            // raw JSON because its form depends on the registry type, and it is null when omitted.
            m.windows.registry.push_back({r.at("key").get<std::string>(), r.at("name").get<std::string>(),
                                          get_or<std::string>(r, "type", "REG_DWORD"), r.value("value", json())});
        }

        const json pci = description.value("pci", json::object());
        for (const auto& s : pci.value("slots", json::array())) {
            PciSlotDesc slot;
            slot.name = s.at("name").get<std::string>();
            slot.pci = parse_pci_address(s.at("bdf").get<std::string>());
            slot.attention_indicator = get_or<bool>(s, "attention_indicator", false);
            slot.power_indicator = get_or<bool>(s, "power_indicator", false);
            slot.npem = get_or<bool>(s, "npem", false);
            // Keeps the full entry, so settings not converted here can still be read from it.
            slot.extra = s;
            // Looked up before the slot is added; afterwards the search would find the slot
            // itself.
            if (m.find_slot(slot.name)) throw MachineError("duplicate slot " + slot.name);
            m.pci_slots.push_back(std::move(slot));
        }

        for (const auto& e : description.value("nvme", json::array())) {
            NvmeControllerDesc c;
            c.name = get_or<std::string>(e, "name", "");
            c.subnqn = get_or<std::string>(e, "subnqn", "");
            c.vid = get_or<uint16_t>(e, "vid", 0xFFFE);
            c.ssvid = get_or<uint16_t>(e, "ssvid", 0xFFFE);
            c.sn = get_or<std::string>(e, "sn", "");
            c.mn = get_or<std::string>(e, "mn", "");
            c.fr = get_or<std::string>(e, "fr", "");
            c.ver = get_or<uint32_t>(e, "ver", 0x00010400);
            // Missing sizes and backing files become 0 and an empty string here, which check_nvme
            // later refuses. They are thus required, but the error comes from there with the
            // controller's name.
            for (const auto& n : e.value("namespaces", json::array())) {
                NvmeNamespaceDesc ns;
                ns.nsid = get_or<uint32_t>(n, "nsid", 1);
                ns.bytes = get_or<uint64_t>(n, "bytes", 0);
                ns.lbads = get_or<uint32_t>(n, "lbads", 9);
                ns.backing_file = get_or<std::string>(n, "backing_file", "");
                ns.nguid = parse_fixed_hex<16>(n, "nguid", "namespace of " + c.name);
                ns.eui64 = parse_fixed_hex<8>(n, "eui64", "namespace of " + c.name);
                c.namespaces.push_back(ns);
            }
            c.mqes = get_or<uint32_t>(e, "mqes", 1023);
            c.to = get_or<uint32_t>(e, "to", 30);
            c.dstrd = get_or<uint32_t>(e, "dstrd", 0);
            c.mpsmin = get_or<uint32_t>(e, "mpsmin", 0);
            c.mdts = get_or<uint32_t>(e, "mdts", 6);
            c.io_queues = get_or<uint32_t>(e, "io_queues", 32);
            c.oacs = get_or<uint32_t>(e, "oacs", 0);
            c.oncs = get_or<uint32_t>(e, "oncs", 0x0C);
            c.vwc = get_or<bool>(e, "vwc", true);
            c.dlfeat = get_or<uint32_t>(e, "dlfeat", 1);
            c.pci = parse_pci_address(get_or<std::string>(e, "bdf", "0000:00:00.0"));
            c.slot = get_or<std::string>(e, "slot", "");
            c.numa_node = get_or<int>(e, "numa_node", 0);
            c.compatible = parse_drivers(e.value("compatible", json::array()));
            // Without an explicit driver the last compatible entry is bound. The list must be
            // parsed first, and the empty case is tested because back() on an empty vector is
            // undefined. The resulting empty driver does not get through, since check_nvme
            // requires a compatible list.
            c.driver = get_or<std::string>(e, "driver", c.compatible.empty() ? "" : c.compatible.back().description);
            c.need_reboot = get_or<bool>(e, "need_reboot", false);
            const json smart = e.value("smart", json::object());
            c.smart.temperature_k = get_or<uint32_t>(smart, "temperature_k", 308);
            c.smart.available_spare = get_or<uint32_t>(smart, "available_spare", 100);
            c.smart.spare_threshold = get_or<uint32_t>(smart, "spare_threshold", 10);
            c.smart.percentage_used = get_or<uint32_t>(smart, "percentage_used", 1);
            c.forced_forwarding = get_or<bool>(e, "forced_forwarding", false);
            c.cache_model = get_or<std::string>(e, "cache_model", "write-through");
            c.opal = e.value("opal", json());
            // Null stands for "not given" here; nvme_model_desc copies the parameter only if it is
            // an unsigned number.
            c.gpu_param = e.value("gpu_param", json());
            c.extra = e;
            if (m.find_nvme(c.name)) throw MachineError("duplicate nvme controller " + c.name);
            m.nvme.push_back(std::move(c));
        }

        for (const auto& e : description.value("disks", json::array())) {
            DiskDesc d;
            d.name = get_or<std::string>(e, "name", "");
            d.boot = get_or<bool>(e, "boot", false);
            d.bytes = get_or<uint64_t>(e, "bytes", 0);
            d.sector_size = get_or<uint32_t>(e, "sector_size", 512);
            d.vendor = get_or<std::string>(e, "vendor", "");
            d.product = get_or<std::string>(e, "product", "");
            d.revision = get_or<std::string>(e, "revision", "1.0");
            d.serial = get_or<std::string>(e, "serial", "");
            d.bus_type = get_or<uint32_t>(e, "bus_type", 10);
            d.backing_file = get_or<std::string>(e, "backing_file", "");
            d.numa_node = get_or<int>(e, "numa_node", 0);
            // The name is read earlier because identifier errors quote it as the owner.
            for (const auto& id : e.value("identifiers", json::array()))
                d.identifiers.push_back(parse_identifier(id, d.name));
            if (m.find_disk(d.name)) throw MachineError("duplicate disk " + d.name);
            m.disks.push_back(std::move(d));
        }

        for (const auto& v : win.value("volumes", json::array())) {
            VolumeDesc vol;
            vol.guid = get_or<std::string>(v, "guid", "");
            // Lower case gives each GUID one spelling, whatever the description used.
            for (auto& ch : vol.guid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            vol.letter = get_or<std::string>(v, "letter", "");
            vol.busy = get_or<bool>(v, "busy", false);
            for (const auto& x : v.value("extents", json::array()))
                vol.extents.push_back({x.at("disk").get<std::string>(), get_or<uint64_t>(x, "offset", 0),
                                       get_or<uint64_t>(x, "length", 0)});
            // 36 is the length of 32 hex digits plus 4 hyphens, so a GUID wrapped in braces (38
            // characters) is refused. Only the length is tested.
            if (vol.guid.size() != 36) throw MachineError("volume GUID must have 36 characters");
            if (vol.extents.empty()) throw MachineError("volume " + vol.guid + " without extents");
            m.windows.volumes.push_back(std::move(vol));
        }

        const json adapter = description.value("adapter", json::object());
        m.adapter.present = get_or<bool>(adapter, "present", true);
        m.adapter.instance_id = get_or<std::string>(adapter, "instance_id", m.adapter.instance_id);
        m.adapter.device_desc = get_or<std::string>(adapter, "device_desc", m.adapter.device_desc);
        // A given driver replaces the default as a whole; its missing fields are filled by
        // parse_driver, not from adapter_driver().
        m.adapter.driver = adapter.contains("driver") ? parse_driver(adapter.at("driver")) : adapter_driver();

        // These sections are carried as raw JSON. Their defaults differ: an empty object or array
        // can be read like a section without entries, while null for "gpu" and "bmc" lets a reader
        // see that the section is absent.
        m.miniport = description.value("miniport", json::object());
        m.gpu = description.value("gpu", json());
        m.wmi = description.value("wmi", json::object());
        m.bmc = description.value("bmc", json());
        m.faults = description.value("faults", json::array());
        m.scripts = description.value("scripts", json::array());
    } catch (const json::exception& e) {
        // Library exceptions, such as a missing required key or a section of the wrong type, are
        // converted so that callers need to handle only MachineError.
        throw MachineError(std::string("bad machine description: ") + e.what());
    }

    for (const auto& c : m.nvme) check_nvme(c, m);
    for (const auto& d : m.disks) check_disk(d);
    int boots = 0;
    for (const auto& d : m.disks) boots += d.boot ? 1 : 0;
    // At most one disk may be marked as boot disk; a machine with none is accepted.
    if (boots > 1) throw MachineError("more than one boot disk");
    for (const auto& v : m.windows.volumes) {
        for (const auto& x : v.extents) {
            // An extent may name an ordinary disk or an NVMe namespace. The latter is written as
            // controller name, "n" and NSID, so namespace 1 of controller "nvme0" is "nvme0n1".
            bool known = m.find_disk(x.disk) != nullptr;
            for (const auto& c : m.nvme)
                for (const auto& ns : c.namespaces)
                    known |= x.disk == c.name + "n" + std::to_string(ns.nsid);
            if (!known) throw MachineError("volume " + v.guid + " on unknown disk " + x.disk);
        }
    }
    return m;
}

// Builds the NQN for a controller that supplies none: fixed prefix, VID and SSVID as four hex
// digits each, then SN padded to 20 and MN padded to 40 characters. The padding inside stays, so
// with SN "S1" the model starts 18 spaces after it; only the spaces at the very end are removed.
std::string nvme_default_nqn(const NvmeControllerDesc& c) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x%04x", c.vid, c.ssvid);
    std::string sn = c.sn;
    sn.resize(20, ' ');
    std::string mn = c.mn;
    mn.resize(40, ' ');
    std::string nqn = std::string("nqn.2014.08.org.nvmexpress:") + ids + sn + mn;
    while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
    return nqn;
}

std::string nvme_effective_nqn(const NvmeControllerDesc& c) {
    // A controller with version 0 gets the generated name even if the description supplies a
    // SUBNQN.
    if (c.subnqn.empty() || c.ver == 0) return nvme_default_nqn(c);
    return c.subnqn;
}

}  // namespace lumra::sim

// The machine description: what the simulated host is made of (NVMe controllers, disks,
// volumes, PCI slots, the virtual adapter, GPU, system information, miniport settings).
//
// A state directory is created from a description once, at its first use: the embedded
// default, or the file named by LUMRA_SIM_MACHINE, with the overlays named by
// LUMRA_SIM_PROFILE ("a,b") applied as JSON merge patches. From then on <state>/machine.json
// is the truth for every process of that machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumra::sim {

// Refused descriptions (bad values, broken references) throw this at load.
class MachineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PciAddress {
    uint32_t domain = 0;
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
    bool operator==(const PciAddress&) const = default;
};
// "0000:31:00.0" <-> PciAddress; the domain takes as many hex digits as it needs (at least 4).
PciAddress parse_pci_address(const std::string& text);
std::string format_pci_address(const PciAddress& a);

// One driver as SetupAPI lists it for a devnode.
struct DriverDesc {
    std::string description;  // "Standard NVM Express Controller"
    std::string inf_name;     // "stornvme.inf"
    std::string inf_path;     // "C:\Windows\INF\stornvme.inf"
    std::string provider;     // "Microsoft"
    bool operator==(const DriverDesc&) const = default;
};

// The bindings every default controller can take.
DriverDesc system_nvme_driver();   // "Standard NVM Express Controller", stornvme.inf
DriverDesc product_nvme_driver();  // "Lumra NVMe Controller", oem12.inf
DriverDesc adapter_driver();       // "Lumra Virtual NVMe Controller", oem13.inf
inline constexpr const char* kProductNvmeDriverDesc = "Lumra NVMe Controller";
inline constexpr const char* kSystemNvmeDriverDesc = "Standard NVM Express Controller";

struct PciSlotDesc {
    std::string name;  // "port1"
    PciAddress pci;
    bool attention_indicator = false;  // Slot Capabilities bit 3
    bool power_indicator = false;      // Slot Capabilities bit 4
    bool npem = false;                 // NPEM extended capability at 0x140 after AER at 0x100
    nlohmann::json extra;              // further configuration-space settings (miniport's)
};

struct NvmeNamespaceDesc {
    uint32_t nsid = 1;
    uint64_t bytes = 0;
    uint32_t lbads = 9;            // log2 of the LBA size: 9 or 12
    std::string backing_file;      // relative to the state directory, e.g. "disks/nvme0n1.img"
    std::array<uint8_t, 16> nguid{};
    std::array<uint8_t, 8> eui64{};
    uint64_t lba_size() const { return uint64_t{1} << lbads; }
    uint64_t lba_count() const { return bytes >> lbads; }
};

struct SmartDesc {
    uint32_t temperature_k = 308;
    uint32_t available_spare = 100;
    uint32_t spare_threshold = 10;
    uint32_t percentage_used = 1;
};

struct NvmeControllerDesc {
    std::string name;  // "nvme0"
    std::string subnqn;  // empty: the NVMe default NQN applies
    uint16_t vid = 0xFFFE;
    uint16_t ssvid = 0xFFFE;
    std::string sn;  // 20 characters, blank padded by the Identify builder
    std::string mn;  // 40
    std::string fr;  // 8
    uint32_t ver = 0x00010400;
    std::vector<NvmeNamespaceDesc> namespaces;
    uint32_t mqes = 1023;  // 0-based
    uint32_t to = 30;      // 500 ms units
    uint32_t dstrd = 0;
    uint32_t mpsmin = 0;
    uint32_t mdts = 6;
    uint32_t io_queues = 32;  // granted I/O queues
    uint32_t oacs = 0;
    uint32_t oncs = 0x0C;
    bool vwc = true;
    uint32_t dlfeat = 1;
    PciAddress pci;
    std::string slot;  // name of the parent PciSlotDesc
    int numa_node = 0;
    std::string driver;  // description of the initial binding
    std::vector<DriverDesc> compatible;
    bool need_reboot = false;  // what DiInstallDevice reports
    SmartDesc smart;
    bool forced_forwarding = false;
    std::string cache_model = "write-through";  // or "volatile"
    nlohmann::json opal;       // the Opal model's settings (null: no TPer)
    nlohmann::json gpu_param;  // passed through to the miniport
    nlohmann::json extra;      // the whole entry as described
};

// One STORAGE_IDENTIFIER as a disk reports it.
struct StorageIdentifierDesc {
    uint32_t code_set = 1;     // 1 binary, 2 ASCII, 3 UTF-8
    uint32_t type = 3;         // 1 T10, 2 EUI-64, 3 NAA, 8 SCSI name string
    uint32_t association = 0;  // 0 device, 1 port, 2 target
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> next_offset;  // overrides the computed NextOffset (broken lists)
};

struct DiskDesc {
    std::string name;  // "boot", "sas0"
    bool boot = false;
    uint64_t bytes = 0;
    uint32_t sector_size = 512;
    std::string vendor;    // "SIM"
    std::string product;   // "SAS Disk"
    std::string revision;  // "1.0"
    std::string serial;
    uint32_t bus_type = 10;  // STORAGE_BUS_TYPE: SCSI 1, SAS 10, SATA 11, NVMe 17
    std::string backing_file;
    std::vector<StorageIdentifierDesc> identifiers;
    int numa_node = 0;
};

struct ExtentDesc {
    std::string disk;  // a DiskDesc name or an NVMe namespace as "nvme0n1"
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: to the end of the disk
};

struct VolumeDesc {
    std::string guid;    // "3f2504e0-4f89-11d3-9a0c-0305e82c3301", lower case, no braces
    std::string letter;  // "C" or empty
    std::vector<ExtentDesc> extents;
    bool busy = false;  // FSCTL_LOCK_VOLUME always fails with ERROR_ACCESS_DENIED
};

struct RegistrySeed {
    std::string key;   // "HKLM\SYSTEM\CurrentControlSet\Control\GraphicsDrivers"
    std::string name;  // "HwSchMode"
    std::string type;  // "REG_DWORD", "REG_SZ", ...
    nlohmann::json value;
};

struct WindowsDesc {
    std::vector<std::string> drives{"C"};
    std::vector<VolumeDesc> volumes;
    std::vector<std::string> folders;  // Windows paths created at first start
    std::vector<std::string> files;    // placeholder files created at first start
    std::vector<RegistrySeed> registry;
    nlohmann::json programs;  // Windows image path -> program name (process creation)
};

struct HostDesc {
    int cpu_nr = 4;
    std::string cpu_brand = "Sim Virtual CPU @ 2.00GHz";
    nlohmann::json clock;  // {"rate": 1}
};

struct AdapterDesc {
    bool present = true;
    std::string instance_id = "ROOT\\SCSIADAPTER\\0000";
    std::string device_desc = "Lumra Virtual NVMe Controller";
    DriverDesc driver;
};

struct Machine {
    HostDesc host;
    WindowsDesc windows;
    std::vector<PciSlotDesc> pci_slots;
    std::vector<NvmeControllerDesc> nvme;
    std::vector<DiskDesc> disks;
    AdapterDesc adapter;
    // Sections other components interpret themselves, kept as described.
    nlohmann::json miniport;
    nlohmann::json gpu;
    nlohmann::json wmi;
    nlohmann::json bmc;
    nlohmann::json faults;
    nlohmann::json scripts;
    nlohmann::json raw;  // the whole description

    const NvmeControllerDesc* find_nvme(const std::string& name) const;
    const DiskDesc* find_disk(const std::string& name) const;
    const PciSlotDesc* find_slot(const std::string& name) const;
};

// The embedded default machine and its named overlays.
nlohmann::json default_machine_json();
std::vector<std::string> machine_profile_names();
nlohmann::json machine_profile(const std::string& name);  // throws MachineError when unknown
// Applies the overlays in order (JSON merge patch); unknown names throw MachineError.
nlohmann::json apply_machine_profiles(nlohmann::json description,
                                      const std::vector<std::string>& profiles);
// Validates and converts; throws MachineError.
Machine parse_machine(const nlohmann::json& description);

// The state directory in force (lumra::sim::state_root()).
std::string machine_state_root();
// Makes set_state_root() and reboot() drop the cached machine and device tree.
void register_machine_reset_hook();

// The machine of the current state directory. The first call in a process creates the state
// directory from the description when it has no machine.json yet (see ensure_machine_state).
const Machine& current_machine();

// First start: when <state>/machine.json is missing, builds the machine there: machine.json,
// sparse disk images, the C: folder tree, the registry seed and the device tree. Safe to call
// from several processes at once (the builder holds <state>/lock). Returns true when it built.
bool ensure_machine_state();

// Builds the state directory afresh from the description (simctl init --force).
void rebuild_machine_state();

// Drops the cached machine of this process (tests that switch LUMRA_SIM_ROOT).
void reset_machine_cache();

// Computes the NVMe default NQN that applies when SUBNQN is empty or VER is 0:
// "nqn.2014.08.org.nvmexpress:" + VID and SSVID in four lower-case hex digits each + the 20 SN
// bytes + the 40 MN bytes without trailing blanks.
std::string nvme_default_nqn(const NvmeControllerDesc& c);
// The NQN the controller reports (SUBNQN, or the default NQN).
std::string nvme_effective_nqn(const NvmeControllerDesc& c);

}  // namespace lumra::sim

// The data of a simulated NVMe controller: its description (what the machine says the
// controller is) and the pages built from it: Identify Controller, Identify Namespace, the
// active namespace list, the SMART / health log and the feature values.
//
// Both front ends answer from these builders: the queue engine of a controller bound to the
// product driver, and the system driver's protocol queries on the disks and adapters of an
// unbound controller. The layouts follow NVM Express; the stand-in defines them itself and
// never shares the project's NVMe headers, so a layout error on either side shows in a test.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumra::sim {

inline constexpr uint32_t kNvmeIdentifyBytes = 4096;
inline constexpr uint32_t kNvmeSmartLogBytes = 512;

using NvmeIdentifyPage = std::array<uint8_t, kNvmeIdentifyBytes>;
using NvmeSmartPage = std::array<uint8_t, kNvmeSmartLogBytes>;

struct NvmeModelNamespace {
    uint32_t nsid = 1;
    uint64_t bytes = 0;
    uint8_t lbads = 9;          // log2 of the LBA size: 9 or 12
    std::string backing_file;   // host path of the sparse image
    std::array<uint8_t, 16> nguid{};
    std::array<uint8_t, 8> eui64{};

    uint32_t lba_bytes() const { return 1u << lbads; }
    uint64_t nsze() const { return bytes >> lbads; }
};

// Start values of the health log; the counters of NvmeHealthCounters are added on top.
struct NvmeModelSmart {
    uint8_t critical_warning = 0;
    uint16_t temperature_kelvin = 308;
    uint8_t available_spare = 100;
    uint8_t spare_threshold = 10;
    uint8_t percentage_used = 1;
    uint8_t endurance_group_warning = 0;
    uint64_t power_on_hours = 0;
    uint64_t media_errors = 0;
    uint64_t error_log_entries = 0;
    uint32_t warning_temperature_minutes = 0;
    uint32_t critical_temperature_minutes = 0;
    // Hooks set any byte of the page; applied last.
    std::map<uint16_t, uint8_t> byte_overrides;
};

enum class NvmeCacheModel { kWriteThrough, kVolatile };

struct NvmeModelDesc {
    std::string name;           // "nvme0": the machine's handle for the controller
    std::string subnqn;         // empty: the default NQN of nvme_default_nqn()
    uint16_t vid = 0xFFFE;
    uint16_t ssvid = 0xFFFE;
    std::string sn;             // up to 20 bytes, blank-padded in Identify
    std::string mn;             // up to 40 bytes
    std::string fr;             // up to 8 bytes
    uint32_t ver = 0x00010400;
    uint16_t cntlid = 1;
    uint8_t rab = 0;
    std::array<uint8_t, 3> ieee{};
    std::vector<NvmeModelNamespace> namespaces;

    // CAP fields
    uint16_t mqes = 1023;       // 0-based
    uint8_t to = 30;            // 500 ms units
    uint8_t dstrd = 0;
    uint8_t mpsmin = 0;
    uint8_t mpsmax = 0;
    uint8_t mdts = 6;           // 0 = no limit
    uint32_t ready_delay_ms = 0;

    uint16_t granted_io_queues = 32;  // the number of I/O SQs and CQs Set Features 07h grants
    uint16_t oacs = 0;          // bit 0 security send/receive, bit 3 namespace management
    uint16_t oncs = 0x0C;       // bit 0 compare, bit 2 dataset management, bit 3 write zeroes
    bool vwc_present = true;
    bool vwc_default_enabled = true;
    uint8_t dlfeat = 1;
    NvmeCacheModel cache_model = NvmeCacheModel::kWriteThrough;

    NvmeModelSmart smart;

    bool forced_forwarding = false;
    uint32_t gpu_param = 1;
    int numa_node = 0;

    const NvmeModelNamespace* find_namespace(uint32_t nsid) const;
    uint32_t doorbell_stride_bytes() const { return 4u << dstrd; }
};

// Counters that move with I/O and power events; persistent per controller.
struct NvmeHealthCounters {
    uint64_t data_units_read = 0;      // thousands of 512-byte units, rounded up
    uint64_t data_units_written = 0;
    uint64_t host_read_commands = 0;
    uint64_t host_write_commands = 0;
    uint64_t controller_busy_minutes = 0;
    uint64_t power_cycles = 0;
    uint64_t unsafe_shutdowns = 0;
    uint64_t media_errors = 0;
    uint64_t busy_ns = 0;              // sim time spent on commands, for the busy minutes
    uint64_t bytes_read = 0;           // exact, for the rounding of the data units
    uint64_t bytes_written = 0;

    void count_read(uint64_t bytes);
    void count_write(uint64_t bytes);
    void count_busy(uint64_t ns);
};

// The NVM Express default NQN, as the host computes it: "nqn.2014.08.org.nvmexpress:",
// VID and SSVID as four lower-case hex digits each, the 20 SN bytes and the 40 MN bytes
// (blank-padded), ending at the first zero byte, without trailing blanks.
std::string nvme_default_nqn(const NvmeModelDesc& desc);

// The NQN the host derives from Identify: SUBNQN without trailing blanks, or the default
// NQN when that is empty or VER is 0.
std::string nvme_effective_nqn(const NvmeModelDesc& desc);

NvmeIdentifyPage nvme_identify_controller(const NvmeModelDesc& desc);

// Identify Namespace of an active namespace; an inactive nsid gives an all-zero page, as
// NVM Express answers for an allocated-but-inactive or unused id. `nuse_blocks` < 0 means
// NUSE = NSZE.
NvmeIdentifyPage nvme_identify_namespace(const NvmeModelDesc& desc, uint32_t nsid,
                                         int64_t nuse_blocks = -1);

// CNS 02h: the active nsids above `after_nsid`, ascending, zero-terminated.
NvmeIdentifyPage nvme_active_namespace_list(const NvmeModelDesc& desc,
                                            uint32_t after_nsid);

NvmeSmartPage nvme_smart_log(const NvmeModelDesc& desc, const NvmeHealthCounters& counters);

// The CAP register (BAR0 @0x00).
uint64_t nvme_cap_register(const NvmeModelDesc& desc);

// Feature values that a controller reset or a sim boot returns to the description's defaults.
struct NvmeFeatureState {
    bool volatile_write_cache = false;

    static NvmeFeatureState defaults(const NvmeModelDesc& desc);
};

inline constexpr uint8_t kNvmeFeatureVolatileWriteCache = 0x06;
inline constexpr uint8_t kNvmeFeatureNumberOfQueues = 0x07;

// Get Features: returns the NVMe status field (SCT << 8 | SC, 0 on success) and the
// completion dword 0 in `value`.
uint16_t nvme_get_feature(const NvmeModelDesc& desc, const NvmeFeatureState& state,
                          uint8_t fid, uint32_t* value);

// Set Features: updates `state`; `value` is the completion dword 0 (for FID 07h, the granted
// counts, 0-based, in both halves).
uint16_t nvme_set_feature(const NvmeModelDesc& desc, NvmeFeatureState& state, uint8_t fid,
                          uint32_t cdw11, uint32_t* value);

// Checks of a description at load; returns an empty text or the rule it breaks.
std::string nvme_validate_description(const NvmeModelDesc& desc);

}  // namespace lumra::sim

// Command numbers and records of the product's kernel-mode miniport. The records are a wire
// format: every offset and size below is fixed, little-endian, and checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver_envelope.h"

// Inner command codes (0x40000 | function << 2).
inline constexpr uint32_t IOCTL_GET_DMA_POOL = lumra::lumra_inner_code(0x900);
inline constexpr uint32_t IOCTL_MAP_ADDR = lumra::lumra_inner_code(0x901);
inline constexpr uint32_t IOCTL_UNMAP_ADDR = lumra::lumra_inner_code(0x902);
inline constexpr uint32_t IOCTL_GET_PREALLOC_MEM = lumra::lumra_inner_code(0x903);
inline constexpr uint32_t IOCTL_PCI_NVME_QUERY = lumra::lumra_inner_code(0x904);
inline constexpr uint32_t IOCTL_PCI_NVME_DEALLOC = lumra::lumra_inner_code(0x905);
inline constexpr uint32_t IOCTL_PCI_NVME_RESET = lumra::lumra_inner_code(0x906);
inline constexpr uint32_t IOCTL_ALLOC_ID = lumra::lumra_inner_code(0x907);
inline constexpr uint32_t IOCTL_FREE_ID = lumra::lumra_inner_code(0x908);
inline constexpr uint32_t IOCTL_BLK_CREATE = lumra::lumra_inner_code(0x909);
inline constexpr uint32_t IOCTL_BLK_DESTROY = lumra::lumra_inner_code(0x90A);
inline constexpr uint32_t IOCTL_BLK_RESET = lumra::lumra_inner_code(0x90B);
inline constexpr uint32_t IOCTL_DG_CREATE = lumra::lumra_inner_code(0x90C);
inline constexpr uint32_t IOCTL_DG_DESTROY = lumra::lumra_inner_code(0x90D);
inline constexpr uint32_t IOCTL_VD_CREATE = lumra::lumra_inner_code(0x90E);
inline constexpr uint32_t IOCTL_VD_DESTROY = lumra::lumra_inner_code(0x90F);
inline constexpr uint32_t IOCTL_VD_RESUME = lumra::lumra_inner_code(0x911);
inline constexpr uint32_t IOCTL_GET_CPU_NR = lumra::lumra_inner_code(0x913);
inline constexpr uint32_t IOCTL_DG_RESET = lumra::lumra_inner_code(0x915);
inline constexpr uint32_t IOCTL_DBLFW_SETUP = lumra::lumra_inner_code(0x916);
inline constexpr uint32_t IOCTL_DBLFW_CLEAR = lumra::lumra_inner_code(0x917);
inline constexpr uint32_t IOCTL_GET_DRIVER_VERSION = lumra::lumra_inner_code(0x918);
inline constexpr uint32_t IOCTL_FORCEKMEM_SET = lumra::lumra_inner_code(0x919);
inline constexpr uint32_t IOCTL_PCI_INTERNAL_IO = lumra::lumra_inner_code(0x91B);
inline constexpr uint32_t IOCTL_SECURITY_SEND = lumra::lumra_inner_code(0x91D);
inline constexpr uint32_t IOCTL_SECURITY_RECEIVE = lumra::lumra_inner_code(0x91E);
inline constexpr uint32_t IOCTL_SET_PD_DG_ID = lumra::lumra_inner_code(0x91F);
inline constexpr uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = lumra::lumra_inner_code(0x920);
inline constexpr uint32_t IOCTL_DG_RESUME = lumra::lumra_inner_code(0x921);
inline constexpr uint32_t IOCTL_GET_TEST_INFO = lumra::lumra_inner_code(0x922);
inline constexpr uint32_t IOCTL_PCI_CONFIG_READ = lumra::lumra_inner_code(0xD13);
inline constexpr uint32_t IOCTL_PCI_CONFIG_WRITE = lumra::lumra_inner_code(0xD14);

// Output sizes of the records the GPU engine host side interprets.
inline constexpr uint32_t kDmaPoolBytes = 4264;
inline constexpr uint32_t kPreallocMemBytes = 43840;

// The longest NQN (and drive identifier) the driver's text fields hold.
inline constexpr size_t kMaxNqnChars = 223;

#pragma pack(push, 1)

struct MapAddrRequest {
    uint64_t phys_addr;
    uint64_t host_addr;  // out of IOCTL_MAP_ADDR, in of IOCTL_UNMAP_ADDR
    uint64_t length;
};
static_assert(sizeof(MapAddrRequest) == 24);

// In: the NQN alone; everything else is the driver's answer.
struct PciNvmeQueryRequest {
    uint64_t bar0_phys_addr;      // 0
    uint8_t reserved8[8];         // 8
    uint64_t capacity_sectors;    // 16: 0 = no usable controller
    uint32_t instance;            // 24
    int32_t io_queues;            // 28
    uint16_t doorbell_stride;     // 32: bytes
    uint16_t force_dblfwd;        // 34
    uint16_t queue_len_shift;     // 36
    uint16_t max_transfer_pages;  // 38
    uint16_t lba_shift;           // 40
    uint16_t mpsmin;              // 42
    uint8_t reserved44[32];       // 44
    char nqn[kMaxNqnChars];       // 76: its terminating zero is the first model byte
    char model[40];               // 299
    char serial[20];              // 339
    uint8_t reserved359[9];       // 359
    uint32_t timeout_ms;          // 368
    uint32_t gpu_param;           // 372
    uint8_t reserved376[8];       // 376
};
static_assert(sizeof(PciNvmeQueryRequest) == 384);
static_assert(offsetof(PciNvmeQueryRequest, capacity_sectors) == 16);
static_assert(offsetof(PciNvmeQueryRequest, mpsmin) == 42);
static_assert(offsetof(PciNvmeQueryRequest, nqn) == 76);
static_assert(offsetof(PciNvmeQueryRequest, model) == 299);
static_assert(offsetof(PciNvmeQueryRequest, serial) == 339);
static_assert(offsetof(PciNvmeQueryRequest, timeout_ms) == 368);
static_assert(offsetof(PciNvmeQueryRequest, gpu_param) == 372);
using NVMeQueryRecord = PciNvmeQueryRequest;

struct BlkCreateRequest {
    uint32_t instance;       // out
    uint32_t queue_count;    // the drives send 65
    char path[256];          // the disk's device path; emptied before sending
    char16_t pdo_name[256];  // filled from the path by lumra_os_blk_create
};
static_assert(sizeof(BlkCreateRequest) == 776);
static_assert(offsetof(BlkCreateRequest, path) == 8);
static_assert(offsetof(BlkCreateRequest, pdo_name) == 264);
using BlockCreateRecord = BlkCreateRequest;

struct DblfwSetupRequest {
    uint32_t instance;
    uint32_t io_queues;
    uint32_t dg_id;
};
static_assert(sizeof(DblfwSetupRequest) == 12);

enum InternalIoType : uint32_t {
    kInternalIoRead = 0,
    kInternalIoWrite = 1,
    kInternalIoFlush = 2,
};

struct InternalIoRequest {
    uint32_t pd_id;
    uint32_t instance;
    uint32_t type;  // InternalIoType
    uint32_t zero;
    uint64_t buffer;  // host address of the caller's data
    uint64_t offset;  // bytes on the drive
    uint64_t length;  // bytes; the driver uses the low 32 bits
};
static_assert(sizeof(InternalIoRequest) == 40);

struct SetPdDgIdRequest {
    char identifier[224];
    uint32_t dg_id;
};
static_assert(sizeof(SetPdDgIdRequest) == 228);

struct TestInfo {
    int32_t total_gpu_request;
    int32_t inflight_gpu_request;
    int32_t total_cpu_request;
    int32_t inflight_cpu_request;
};
static_assert(sizeof(TestInfo) == 16);

// Member word of the drive-group records: instance << 16 | low 16 bits of the drive state.
struct DGCreateRequest {
    uint32_t dg_id;          // 0
    uint32_t reserved4;      // 4
    uint64_t total_blocks;   // 8: 4 KiB blocks
    uint8_t parity;          // 16: RAID5 1, RAID6 2, else 0
    uint8_t member_count;    // 17
    uint16_t reserved18;     // 18
    uint32_t state_class;    // 20
    uint32_t mode;           // 24
    uint32_t members[32];    // 28
    uint32_t reserved156;    // 156
};
static_assert(sizeof(DGCreateRequest) == 160);
static_assert(offsetof(DGCreateRequest, members) == 28);

struct DGResumeRequest {
    uint32_t dg_id;        // 0
    uint32_t state_class;  // 4
    uint32_t read_only;    // 8
    uint32_t members[32];  // 12
};
static_assert(sizeof(DGResumeRequest) == 140);

struct VDCreateRequest {
    uint64_t block_offset;     // 0x000: 4 KiB blocks
    uint64_t block_num;        // 0x008
    uint32_t dg_id;            // 0x010
    uint32_t vd_id;            // 0x014
    uint32_t consistent;       // 0x018
    uint32_t max_transfer;     // 0x01C
    uint32_t data_drives_m1;   // 0x020
    uint8_t reserved24[32];    // 0x024
    char nqn[kMaxNqnChars];    // 0x044
    char model[40];            // 0x123
    char serial[20];           // 0x14B
    char fw_rev[8];            // 0x15F
    uint8_t nguid[16];         // 0x167
    uint8_t eui64[8];          // 0x177
    uint8_t mdts;              // 0x17F
    uint8_t redundant;         // 0x180
    uint8_t zero181;           // 0x181
    uint8_t no_kmem_member;    // 0x182
    uint8_t reserved183[5];    // 0x183
};
static_assert(sizeof(VDCreateRequest) == 392);
static_assert(offsetof(VDCreateRequest, nqn) == 0x44);
static_assert(offsetof(VDCreateRequest, eui64) == 0x177);
static_assert(offsetof(VDCreateRequest, no_kmem_member) == 0x182);

// Both PCI configuration commands.
struct PciConfigRequest {
    uint64_t location;  // function | device << 8 | bus << 16 | domain << 24
    uint32_t offset;
    uint32_t value;  // 0 for a read
    uint32_t width;  // 1, 2 or 4 bytes
    uint32_t zero;
};
static_assert(sizeof(PciConfigRequest) == 24);

#pragma pack(pop)

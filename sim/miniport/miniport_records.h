// The miniport's view of the service envelope and of every command record, written from the
// driver's interface definition and never shared with the service's own record headers: a
// layout mistake on either side then shows as a failing test instead of cancelling out.
#pragma once

#include "lumrasim/byte_order.h"

#include <cstdint>
#include <cstring>

namespace lumra::sim::mp {

inline constexpr uint32_t kIoctlMiniportProcessServiceIrp = 0x4D038;
inline constexpr uint32_t kEnvelopeHeaderBytes = 12;
inline constexpr uint32_t kEnvelopeOverheadBytes = 16;  // header + trailing zero word

// The shift binds tighter than the OR: 0x900 becomes 0x2400 and the result is 0x42400.
constexpr uint32_t inner_code(uint32_t function) { return 0x40000 | function << 2; }

// The function numbers have gaps, for example at 0x910, 0x912 and 0x914, so each code states its
// number instead of counting on from the previous one.
enum Inner : uint32_t {
    kGetDmaPool = inner_code(0x900),
    kMapAddr = inner_code(0x901),
    kUnmapAddr = inner_code(0x902),
    kGetPreallocMem = inner_code(0x903),
    kPciNvmeQuery = inner_code(0x904),
    kPciNvmeDealloc = inner_code(0x905),
    kPciNvmeReset = inner_code(0x906),
    kAllocId = inner_code(0x907),
    kFreeId = inner_code(0x908),
    kBlkCreate = inner_code(0x909),
    kBlkDestroy = inner_code(0x90A),
    kBlkReset = inner_code(0x90B),
    kDgCreate = inner_code(0x90C),
    kDgDestroy = inner_code(0x90D),
    kVdCreate = inner_code(0x90E),
    kVdDestroy = inner_code(0x90F),
    kVdResume = inner_code(0x911),
    kGetCpuNr = inner_code(0x913),
    kDgReset = inner_code(0x915),
    kDblfwSetup = inner_code(0x916),
    kDblfwClear = inner_code(0x917),
    kGetDriverVersion = inner_code(0x918),
    kForceKmemSet = inner_code(0x919),
    kPciInternalIo = inner_code(0x91B),
    kSecuritySend = inner_code(0x91D),
    kSecurityReceive = inner_code(0x91E),
    kSetPdDgId = inner_code(0x91F),
    kPciNvmeCtrlerDisable = inner_code(0x920),
    kDgResume = inner_code(0x921),
    kGetTestInfo = inner_code(0x922),
    kPciConfigRead = inner_code(0xD13),
    kPciConfigWrite = inner_code(0xD14),
};

// Record sizes.
inline constexpr uint32_t kDmaPoolBytes = 4264;
// Three 64-bit words: physical address, host address and length.
inline constexpr uint32_t kMapRecordBytes = 24;
// The reply always carries all 5480 entries of 8 bytes. Only the first kPreallocUsed have a buffer
// behind them, and the rest are zero.
inline constexpr uint32_t kPreallocCount = 5480;
inline constexpr uint32_t kPreallocUsed = 5221;
inline constexpr uint32_t kQueryBytes = 384;
inline constexpr uint32_t kBlkCreateBytes = 776;
inline constexpr uint32_t kDgCreateBytes = 160;
inline constexpr uint32_t kVdCreateBytes = 392;
inline constexpr uint32_t kDriverVersionBytes = 64;
inline constexpr uint32_t kForceKmemBytes = 223;
// For a write, the data follows directly after these 40 bytes.
inline constexpr uint32_t kInternalIoHeaderBytes = 40;
inline constexpr uint32_t kSetPdDgIdBytes = 228;
inline constexpr uint32_t kDgResumeBytes = 140;
inline constexpr uint32_t kTestInfoBytes = 16;
inline constexpr uint32_t kPciConfigBytes = 24;

// Preallocated buffer indexes.
inline constexpr uint32_t kPreIpc = 0;
// In the index formulas g is the group, s the slot and q the queue. Queues count from 1, hence the
// -1: group 1, queue 1 is index 129.
inline constexpr uint32_t kPreGroupSq = 1;           // + g * 128 + q - 1, 64 KiB
inline constexpr uint32_t kPreGroupCq = 513;         // + g * 128 + q - 1, 16 KiB
// Slot 31, queue 65 gives 1025 + 2015 + 64 = 3104, the last index before kPreDriveCq.
inline constexpr uint32_t kPreDriveSq = 1025;        // + s * 65 + q - 1, 32 KiB
inline constexpr uint32_t kPreDriveCq = 3105;        // + s * 65 + q - 1, 8 KiB
inline constexpr uint32_t kPreSlotDoorbell = 5185;   // + s
// Four group pages follow the 32 slot pages and end at index 5220.
inline constexpr uint32_t kPreGroupDoorbell = 5217;  // + g

// These counts are built into the index constants above (32 slots of 65 queues make the 2080 drive
// buffers of each kind), so changing one means moving the bases and the buffer table too.
inline constexpr int kInstances = 32;
inline constexpr int kGroups = 4;
inline constexpr int kVdsPerGroup = 8;
inline constexpr int kSlotQueues = 65;

// DMA pool record offsets.
namespace pool {
// The four address arrays lie 0x400 bytes apart, room for 128 nodes of 8 bytes each. The last one
// ends at 0x10A8, which is kDmaPoolBytes.
inline constexpr uint32_t kCount = 0x000, kKernelOutside = 0x004, kGpuOutside = 0x008,
                          kKernelPgnr = 0x00C, kGpuPgnr = 0x010, kNodeIds = 0x024,
                          kKernelPhys = 0x0A8, kGpuPhys = 0x4A8, kKernelTable = 0x8A8,
                          kGpuTable = 0xCA8;
}

// PciNvmeQueryRequest offsets.
namespace query {
// The 223 NQN bytes end exactly where kModel begins, so the terminator of a full-length name falls
// on the first model byte of the request.
inline constexpr uint32_t kBar0 = 0, kUsableSectors = 16, kInstance = 24, kIoQueues = 28,
                          kDoorbellStride = 32, kForcedForwarding = 34, kQueueLengthLog2 = 36,
                          kMaxTransferPages = 38, kLbaShift = 40, kMpsMin = 42, kNqn = 76,
                          kNqnBytes = 223, kModel = 299, kSerial = 339, kTimeoutMs = 368,
                          kGpuParam = 372;
}

// VDCreateRequest offsets.
namespace vd {
// The text fields are packed without padding, as in 0x044 + 223 = 0x123 for the model, so later
// fields can sit at odd offsets and are best reached through load and store.
inline constexpr uint32_t kBlockOffset = 0x000, kBlockNum = 0x008, kDgId = 0x010, kVdId = 0x014,
                          kConsistent = 0x018, kMaxTransferKib = 0x01C, kDataDrivesMinus1 = 0x020,
                          kReserved = 0x024, kNqn = 0x044, kNqnBytes = 223, kModel = 0x123,
                          kSerial = 0x14B, kFwRev = 0x15F, kNguid = 0x167, kEui64 = 0x177,
                          kMdts = 0x17F, kRedundant = 0x180, kZero = 0x181, kNoKmem = 0x182,
                          kTailReserved = 0x183;
}

// DGCreateRequest offsets.
namespace dg {
// The members start at byte 28 and have the remaining 132 bytes of the 160-byte record.
inline constexpr uint32_t kDgId = 0, kTotalBlocks = 8, kParity = 16, kMembersCount = 17,
                          kStateClass = 20, kMode = 24, kMembers = 28;
}

using le::load;
using le::store;

// An empty range counts as zero, so n == 0 returns true.
inline bool all_zero(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace lumra::sim::mp

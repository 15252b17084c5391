/*
 * Maps the driver's preallocated buffers through GPUDevice and keeps each mapping under its record
 * index. prealloc_entry_bytes gives the size both for mapping and for unmapping, so the two agree.
 * map_all fills the entries through map_entry, and release empties them, both after a failed
 * map_all and from the destructor.
 */
#include "lumraserver/gpu/kernel_page_tables.h"

#include "lumraserver/gpu/gpu_device.h"

uint32_t prealloc_entry_bytes(int index) {
    using namespace lumra;
    if (index == kPreallocIpcPage) return 4096;
    // These range tests rely on the index constants rising in the order tested here.
    if (index >= kPreallocGroupSq && index < kPreallocGroupCq) return kGroupSqBytes;
    if (index >= kPreallocGroupCq && index < kPreallocDriveSq) return kGroupCqBytes;
    if (index >= kPreallocDriveSq && index < kPreallocDriveCq) return kDriveSqBytes;
    if (index >= kPreallocDriveCq && index < kPreallocDoorbells) return kDriveCqBytes;
    if (index >= kPreallocDoorbells && index < kPreallocUsed) return kDoorbellPageBytes;
    return 0;
}

// The shared ownership keeps the device alive until the destructor has unmapped the entries.
KernelPageTables::KernelPageTables(std::shared_ptr<GPUDevice> gpu) : gpu_(std::move(gpu)) {}

KernelPageTables::~KernelPageTables() { release(); }

// A failed mapping leaves the entry as it was, so release has nothing to undo for it.
bool KernelPageTables::map_entry(int index, uint64_t phys_addr) {
    DMAMapping m = gpu_->map_host_mem(phys_addr, prealloc_entry_bytes(index), true);
    if (!m.mapped()) return false;
    entries_[static_cast<size_t>(index)] = m;
    return true;
}

// The record is indexed without a bounds check, so it must hold at least kPreallocUsed elements.
bool KernelPageTables::map_all(const std::vector<uint64_t>& prealloc) {
    using namespace lumra;
    bool ok = map_entry(kPreallocIpcPage, prealloc[kPreallocIpcPage]);
    for (int i = 0; ok && i < kMaxDriveGroups * kGroupQueues; ++i) {
        ok = map_entry(kPreallocGroupSq + i, prealloc[kPreallocGroupSq + i]) &&
             map_entry(kPreallocGroupCq + i, prealloc[kPreallocGroupCq + i]);
    }
    for (int j = 0; ok && j < kDriveSlots * kDriveQueues; ++j) {
        ok = map_entry(kPreallocDriveSq + j, prealloc[kPreallocDriveSq + j]) &&
             map_entry(kPreallocDriveCq + j, prealloc[kPreallocDriveCq + j]);
    }
    for (int k = kPreallocDoorbells; ok && k < kPreallocUsed; ++k) ok = map_entry(k, prealloc[k]);
    // The IPC page is undone with the rest, so that a failed creation leaves nothing mapped.
    if (!ok) release();
    return ok;
}

void KernelPageTables::release() {
    for (size_t i = 0; i < entries_.size(); ++i) {
        DMAMapping& m = entries_[i];
        // Skipping unmapped entries lets release run after a partial map_all.
        if (!m.mapped()) continue;
        gpu_->unmap_now(m.phys_addr, prealloc_entry_bytes(static_cast<int>(i)));
        // Clearing the entry keeps a later release from unmapping it twice.
        m = {};
    }
}

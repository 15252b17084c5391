// Drive groups and virtual drives: their records, gates and disks.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lumrasim/vd_disk.h"
#include "miniport_runtime.h"

namespace lumra::sim {
namespace {

// The handlers below return these Win32 error values directly, and return 0 for success.
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorAlreadyExists = 183;

// The transfer-size exponent that goes with a largest transfer in KiB: log2 of the 4 KiB
// pages it spans, at least 5 and at most 9.
uint8_t mdts_of(uint32_t max_transfer_kib) {
    // The loop leaves the floor of the base-2 logarithm, so a size between two powers of two takes
    // the lower one. 1024 KiB gives 10, less 2 for the 4 KiB page, so 8; 192 KiB gives 7 and then
    // 5. The clamp lifts 64 KiB, which comes to 4, up to 5.
    int log2 = 0;
    while ((max_transfer_kib >> (log2 + 1)) != 0) ++log2;
    return uint8_t(std::clamp(log2 - 2, 5, 9));
}

// Takes a fixed-width field that may fill all n bytes without a terminator; strnlen stops at the
// first NUL or at n, so the read never leaves the field.
std::string field_text(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p),
                       strnlen(reinterpret_cast<const char*>(p), n));
}

}  // namespace

namespace {
// Members are instance << 16 | drive state; an instance is a live slot or 0xFFFF (a member
// without a drive). Entries past n stay zero.
bool members_valid(const MiniportRuntime& rt, const uint8_t* members, uint32_t n) {
    // Walks all 32 entries whatever n is, so that stray data behind the last member is rejected
    // too.
    for (uint32_t i = 0; i < 32; ++i) {
        const uint32_t m = mp::load<uint32_t>(members + 4 * i);
        if (i >= n) {
            if (m != 0) return false;
            continue;
        }
        // 0x00030001 names slot 3 with drive state 1. The state half is not checked here.
        const uint32_t instance = m >> 16;
        if (instance == 0xFFFF) continue;
        if (instance >= uint32_t(mp::kInstances)) return false;
        // This reads the slot table, so callers hold mu_ during the check and until they have
        // stored the members.
        if (rt.slots_[instance].kind == MiniportRuntime::SlotKind::kFree) return false;
    }
    return true;
}
}  // namespace

uint32_t MiniportRuntime::dg_create(Command& c) {
    const uint8_t* r = c.in;
    const uint32_t dg_id = mp::load<uint32_t>(r + mp::dg::kDgId);
    const uint8_t parity = r[mp::dg::kParity];
    const uint8_t n = r[mp::dg::kMembersCount];
    const uint32_t state_class = mp::load<uint32_t>(r + mp::dg::kStateClass);
    const uint32_t mode = mp::load<uint32_t>(r + mp::dg::kMode);
    // Everything that depends on the request alone is checked before mu_ is taken; the checks
    // against live groups and slots follow under the lock.
    if (dg_id >= uint32_t(mp::kGroups)) return kErrorInvalidParameter;
    if (n < 1 || n > 32 || state_class < 1 || state_class > 4 || mode < 1 || mode > 5)
        return kErrorInvalidParameter;
    if (mp::load<uint64_t>(r + mp::dg::kTotalBlocks) == 0) return kErrorInvalidParameter;
    // The parity count has to agree with the mode: 1 for mode 4, 2 for mode 5, and 0 for modes 1
    // to 3.
    if (parity != (mode == 4 ? 1 : mode == 5 ? 2 : 0)) return kErrorInvalidParameter;
    if (!mp::all_zero(r + 4, 4) || !mp::all_zero(r + 18, 2) || !mp::all_zero(r + 156, 4))
        return kErrorInvalidParameter;

    std::lock_guard lock(mu_);
    Group& g = groups_[dg_id];
    if (g.live) return kErrorAlreadyExists;
    if (!members_valid(*this, r + mp::dg::kMembers, n)) return kErrorInvalidParameter;
    g.live = true;
    // The whole request is kept as the group's record. dg_resume later reads the member count from
    // it and overwrites its state class and members.
    std::memcpy(g.record.data(), r, mp::kDgCreateBytes);
    g.total_blocks = mp::load<uint64_t>(r + mp::dg::kTotalBlocks);
    GroupQueueLayout layout;
    layout.dg_id = dg_id;
    // At least one queue, and at most 128, which is also the stride per group in the two lookups
    // below, so that one group's queues never run into the next group's entries.
    layout.queues = std::max(1, std::min(settings_.cpu_nr, 128));
    // Queue numbers start at 1, hence the q - 1: queue 3 of group 1 uses entry 128 + 2 = 130 after
    // kPreGroupSq.
    layout.sq = [this, dg_id](int q) { return prealloc_[mp::kPreGroupSq + dg_id * 128 + q - 1]; };
    layout.cq = [this, dg_id](int q) { return prealloc_[mp::kPreGroupCq + dg_id * 128 + q - 1]; };
    layout.doorbell_page = prealloc_[mp::kPreGroupDoorbell + dg_id];
    layout.ipc_page = prealloc_[mp::kPreIpc];
    // The runtime's group owns the queues, so a shared pointer inside their callback would let the
    // runtime keep itself alive. With the weak one, a callback that comes after the runtime is
    // gone does nothing.
    std::weak_ptr<MiniportRuntime> weak = weak_from_this();
    g.queues = std::make_shared<GroupQueues>(*phys_, *staging_, layout, [weak] {
        if (auto rt = weak.lock()) rt->raise_event(4, "");
    });
    // Runs under mu_, as does the store in set_vd_timeout_ms, so a new group either starts with
    // the new timeout or is already in the list that function updates.
    g.queues->set_timeout_ms(vd_timeout_ms_);
    return 0;
}

uint32_t MiniportRuntime::dg_destroy(Command& c) {
    const uint32_t dg_id = mp::load<uint32_t>(c.in);
    std::shared_ptr<GroupQueues> queues;
    {
        std::lock_guard lock(mu_);
        if (dg_id >= uint32_t(mp::kGroups) || !groups_[dg_id].live) return kErrorInvalidParameter;
        Group& g = groups_[dg_id];
        // A group goes only when it has no virtual drives left and nothing outstanding on its
        // queues; otherwise the caller gets busy and the group is unchanged.
        if (!g.vds.empty() || g.queues->has_outstanding()) return kErrorBusy;
        // The pointer moves to the local variable so that, if it is the last reference, the queues
        // are torn down on return, after mu_ has been released.
        queues = std::move(g.queues);
        g = Group{};
    }
    return 0;
}

uint32_t MiniportRuntime::dg_reset(Command& c) {
    const uint32_t dg_id = mp::load<uint32_t>(c.in);
    std::shared_ptr<GroupQueues> queues;
    {
        std::lock_guard lock(mu_);
        if (dg_id >= uint32_t(mp::kGroups) || !groups_[dg_id].live) return kErrorInvalidParameter;
        // The copied pointer keeps the queues alive for the reset below, which runs without mu_,
        // even if dg_destroy clears the group in between.
        queues = groups_[dg_id].queues;
    }
    queues->reset();
    return 0;
}

uint32_t MiniportRuntime::dg_resume(Command& c) {
    const uint32_t dg_id = mp::load<uint32_t>(c.in);
    const uint32_t state_class = mp::load<uint32_t>(c.in + 4);
    const uint32_t read_only = mp::load<uint32_t>(c.in + 8);
    std::shared_ptr<GroupQueues> queues;
    {
        std::lock_guard lock(mu_);
        if (dg_id >= uint32_t(mp::kGroups) || !groups_[dg_id].live) return kErrorInvalidParameter;
        if (state_class < 1 || state_class > 4 || read_only > 1) return kErrorInvalidParameter;
        Group& g = groups_[dg_id];
        // The count comes from the record made at creation, so a resume can change which drives
        // are members and their states but not how many there are.
        const uint8_t n = g.record[mp::dg::kMembersCount];
        if (!members_valid(*this, c.in + 12, n)) return kErrorInvalidParameter;
        // All checks are done by now, so a refused resume leaves the record as it was. The record
        // is updated before the queues resume.
        mp::store<uint32_t>(g.record.data() + mp::dg::kStateClass, state_class);
        std::memcpy(g.record.data() + mp::dg::kMembers, c.in + 12, 128);
        g.read_only = read_only != 0;
        queues = g.queues;
    }
    queues->resume(read_only != 0);
    return 0;
}

uint32_t MiniportRuntime::vd_create(Command& c) {
    const uint8_t* r = c.in;
    const uint64_t block_offset = mp::load<uint64_t>(r + mp::vd::kBlockOffset);
    const uint64_t block_num = mp::load<uint64_t>(r + mp::vd::kBlockNum);
    const uint32_t dg_id = mp::load<uint32_t>(r + mp::vd::kDgId);
    const uint32_t vd_id = mp::load<uint32_t>(r + mp::vd::kVdId);
    const uint32_t max_transfer = mp::load<uint32_t>(r + mp::vd::kMaxTransferKib);
    const uint8_t mdts = r[mp::vd::kMdts];
    // The disk's length in bytes (block_num x 4096) must fit the 64-bit sizes the disk reports.
    if (block_num == 0 || block_num > UINT64_MAX / 4096 || dg_id >= uint32_t(mp::kGroups) ||
        vd_id >= uint32_t(mp::kVdsPerGroup))
        return kErrorInvalidParameter;
    if (max_transfer == 0 || max_transfer % 4 || mdts < 5 || mdts > 9)
        return kErrorInvalidParameter;
    // The request carries the limit both in KiB and as an exponent, and the two must agree: 256
    // KiB goes only with 6.
    if (mdts != mdts_of(max_transfer)) return kErrorInvalidParameter;
    if (mp::load<uint32_t>(r + mp::vd::kConsistent) > 1 || r[mp::vd::kRedundant] > 1 ||
        r[mp::vd::kNoKmem] > 1 || r[mp::vd::kNqn] == 0)
        return kErrorInvalidParameter;
    if (!mp::all_zero(r + mp::vd::kReserved, 32) || r[mp::vd::kZero] != 0 ||
        !mp::all_zero(r + mp::vd::kTailReserved, 5))
        return kErrorInvalidParameter;
    // The NQN must end inside its field, or field_text would pass on a cut name. Model, serial and
    // revision may fill theirs completely.
    if (!std::memchr(r + mp::vd::kNqn, 0, mp::vd::kNqnBytes)) return kErrorInvalidParameter;

    VdDiskIdentity id;
    id.dg_id = dg_id;
    id.vd_id = vd_id;
    id.block_num = block_num;
    id.nqn = field_text(r + mp::vd::kNqn, mp::vd::kNqnBytes);
    id.model = field_text(r + mp::vd::kModel, 40);
    id.serial = field_text(r + mp::vd::kSerial, 20);
    id.fw_rev = field_text(r + mp::vd::kFwRev, 8);
    std::memcpy(id.nguid.data(), r + mp::vd::kNguid, 16);
    std::memcpy(id.eui64.data(), r + mp::vd::kEui64, 8);
    id.mdts = mdts;
    // The empty test guards substr(1), which throws on an empty string. A style that matches
    // neither branch falls back to the plain NQN.
    if (settings_.vd_wwid_style == "i" && !id.nqn.empty())
        id.wwid = "i" + id.nqn.substr(1);
    else if (settings_.vd_wwid_style == "prefix12")
        id.wwid = "LUMRAVD00000" + id.nqn;
    else
        id.wwid = id.nqn;

    std::shared_ptr<VdDisk> disk;
    VdDiskHooks hooks;
    {
        std::lock_guard lock(mu_);
        Group& g = groups_[dg_id];
        if (!g.live) return kErrorInvalidParameter;
        if (g.vds.count(vd_id)) return kErrorAlreadyExists;
        // Ranges are half-open, with end one past the last block. An end below block_offset means
        // the 64-bit sum wrapped around.
        const uint64_t end = block_offset + block_num;
        if (end < block_offset || end > g.total_blocks) return kErrorInvalidParameter;
        // Two ranges overlap when each starts before the other ends. Beside an existing [0, 1000),
        // a drive starting at block 1000 is accepted and one starting at 999 is refused.
        for (const auto& [other, range] : g.vd_ranges)
            if (block_offset < range.second && range.first < end) return kErrorInvalidParameter;
        disk = std::make_shared<VdDisk>(id, block_offset, max_transfer, g.queues);
        g.vds[vd_id] = disk;
        g.vd_ranges[vd_id] = {block_offset, end};
        g.vd_consistent[vd_id] = mp::load<uint32_t>(r + mp::vd::kConsistent) != 0;
        // The hooks are copied under the lock and called after it, so the created callback runs
        // without mu_ and finds the drive already registered.
        hooks = vd_hooks_;
    }
    // The reply is the accepted request echoed back; the error returns above leave c.out and
    // c.returned untouched.
    std::memcpy(c.out, c.in, mp::kVdCreateBytes);
    c.returned = mp::kVdCreateBytes;
    if (hooks.created) hooks.created(disk);
    return 0;
}

uint32_t MiniportRuntime::vd_destroy(Command& c) {
    const uint32_t index = mp::load<uint32_t>(c.in);
    // The group is in the high half and the drive in the low half: 0x00020005 is drive 5 of group
    // 2.
    const uint32_t dg_id = index >> 16, vd_id = index & 0xFFFF;
    std::shared_ptr<VdDisk> disk;
    std::shared_ptr<GroupQueues> queues;
    VdDiskHooks hooks;
    {
        std::lock_guard lock(mu_);
        if (dg_id >= uint32_t(mp::kGroups) || !groups_[dg_id].live) return kErrorInvalidParameter;
        Group& g = groups_[dg_id];
        auto it = g.vds.find(vd_id);
        if (it == g.vds.end()) return kErrorInvalidParameter;
        disk = it->second;
        queues = g.queues;
        hooks = vd_hooks_;
    }
    // Requests in flight finish; held ones fail with ERROR_DEVICE_NOT_CONNECTED.
    queues->close_vd(vd_id);
    disk->mark_destroyed();
    {
        // The entries are removed only after the close. Until then they make dg_destroy answer
        // busy and stop vd_create from reusing the ID or the blocks.
        std::lock_guard lock(mu_);
        Group& g = groups_[dg_id];
        g.vds.erase(vd_id);
        g.vd_ranges.erase(vd_id);
        g.vd_consistent.erase(vd_id);
    }
    if (hooks.destroyed) hooks.destroyed(disk);
    return 0;
}

void MiniportRuntime::set_vd_timeout_ms(uint32_t ms) {
    std::vector<std::shared_ptr<GroupQueues>> live;
    {
        std::lock_guard lock(mu_);
        vd_timeout_ms_ = ms;
        // Groups that are not live have no queues and are skipped; they pick up the stored value
        // in dg_create.
        for (const auto& g : groups_)
            if (g.queues) live.push_back(g.queues);
    }
    for (const auto& q : live) q->set_timeout_ms(ms);
}

uint32_t MiniportRuntime::vd_resume(Command& c) {
    const uint64_t word = mp::load<uint64_t>(c.in);
    // Bits 0 to 31 hold the drive index, bit 32 the consistent flag, and anything above must be
    // zero. 0x100020005 resumes drive 5 of group 2 as consistent.
    if (word >> 33) return kErrorInvalidParameter;
    const uint32_t index = uint32_t(word);
    const uint32_t dg_id = index >> 16, vd_id = index & 0xFFFF;
    std::shared_ptr<GroupQueues> queues;
    {
        std::lock_guard lock(mu_);
        if (dg_id >= uint32_t(mp::kGroups) || !groups_[dg_id].live) return kErrorInvalidParameter;
        Group& g = groups_[dg_id];
        if (!g.vds.count(vd_id)) return kErrorInvalidParameter;
        g.vd_consistent[vd_id] = (word >> 32) & 1;
        queues = g.queues;
    }
    queues->open_vd(vd_id);
    return 0;
}

}  // namespace lumra::sim

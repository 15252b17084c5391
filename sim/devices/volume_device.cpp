/*
 * Resolves volume names against the machine description and answers the control codes sent to an
 * open volume. A path goes through find_volume, whose result open_volume_device wraps in a device
 * object together with the access asked for. The volume has no storage of its own: size, NUMA node
 * and properties are derived from the disks under its extents, looked up by model at each request.
 * Lock, unlock and dismount requests leave their trace in the shared device_state counters.
 */
#include "volume_device.h"

#include <cctype>
#include <cstring>

#include "device_state.h"
#include "disk_device.h"
#include "lumrasim/devtree.h"
#include "storage_codes.h"

namespace lumra::sim {

using namespace storage;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A length of 0 means the rest of the disk: offset 100 on a disk of 1000 bytes gives 900. An
// unknown disk, or an offset at or past its end, gives 0, which also keeps the unsigned
// subtraction from wrapping.
uint64_t extent_length(const ExtentDesc& x) {
    if (x.length != 0) return x.length;
    auto node = find_devnode_by_model(x.disk);
    const uint64_t disk = node ? disk_length_bytes(*node) : 0;
    return disk > x.offset ? disk - x.offset : 0;
}

class VolumeDevice : public StorageDevice {
  public:
    VolumeDevice(VolumeDesc v, uint32_t access) : v_(std::move(v)), access_(access) {}

    // Follows the disk of the first extent to its parent and takes the node of the NVMe controller
    // with that instance id; 0 if none matches. The description must hold at least one extent,
    // because front() is undefined on an empty list.
    int numa_node() const override {
        auto node = find_devnode_by_model(v_.extents.front().disk);
        if (!node) return 0;
        for (const auto& c : current_machine().nvme)
            if (node->parent == find_devnode_by_model(c.name).value_or(Devnode{}).instance_id)
                return c.numa_node;
        return 0;
    }

    uint64_t size_bytes() const override {
        uint64_t total = 0;
        for (const auto& x : v_.extents) total += extent_length(x);
        return total;
    }

    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* bytes_returned) override {
        *bytes_returned = 0;
        switch (code) {
            case kQueryProperty: {
                // The disk under the first extent answers for the whole volume, even when the
                // volume spans several.
                auto node = find_devnode_by_model(v_.extents.front().disk);
                if (!node || !node->present) return kDeviceNotConnected;
                return disk_query_property(*node, in, in_len, out, out_len, bytes_returned);
            }
            case kDiskGetLengthInfo:
                // Access is tested before the buffer, so a handle without read access gets
                // kAccessDenied whatever the buffer size.
                if (!(access_ & kGenericRead)) return kAccessDenied;
                if (out_len < 8) return kInsufficientBuffer;
                store<uint64_t>(out, 0, size_bytes());
                *bytes_returned = 8;
                return kOk;
            case kVolumeGetVolumeDiskExtents:
                return disk_extents(out, out_len, bytes_returned);
            case kFsctlLockVolume:
                // Attempts are counted before the busy test, so refused locks show as the
                // difference between "lock_attempts" and "locks". The handle itself records no
                // lock.
                device_state::count("volumes", v_.guid, "lock_attempts");
                if (v_.busy) return kAccessDenied;
                device_state::count("volumes", v_.guid, "locks");
                return kOk;
            case kFsctlUnlockVolume:
                device_state::count("volumes", v_.guid, "unlocks");
                return kOk;
            case kFsctlDismountVolume:
                device_state::count("volumes", v_.guid, "dismounts");
                return kOk;
            default:
                return kInvalidFunction;
        }
    }

  private:
    uint32_t disk_extents(void* out, uint32_t out_len, uint32_t* bytes_returned) {
        // VOLUME_DISK_EXTENTS: count @0, then DISK_EXTENTs of 24 bytes from @8.
        if (out_len < 32) return kInsufficientBuffer;
        const uint32_t count = static_cast<uint32_t>(v_.extents.size());
        const uint32_t needed = 8 + 24 * count;
        // Clears the padding after each disk number too, bounded by the smaller of the buffer and
        // the full answer.
        std::memset(out, 0, std::min(out_len, needed));
        store<uint32_t>(out, 0, count);
        // Whole extents only. With 3 extents and 60 bytes, (60 - 8) / 24 = 2 fit: 56 bytes are
        // returned with kMoreData, while the count field still says 3 so that the caller can size
        // a retry.
        const uint32_t fit = std::min<uint32_t>(count, (out_len - 8) / 24);
        for (uint32_t i = 0; i < fit; ++i) {
            const auto& x = v_.extents[i];
            auto node = find_devnode_by_model(x.disk);
            store<uint32_t>(out, 8 + 24 * i,
                            node ? static_cast<uint32_t>(node->disk_number) : 0xFFFFFFFFu);
            store<uint64_t>(out, 8 + 24 * i + 8, x.offset);
            store<uint64_t>(out, 8 + 24 * i + 16, extent_length(x));
        }
        *bytes_returned = 8 + 24 * fit;
        return fit < count ? kMoreData : kOk;
    }

    VolumeDesc v_;
    uint32_t access_;
};

}  // namespace

std::string volume_name(const VolumeDesc& v) { return "\\\\?\\Volume{" + v.guid + "}\\"; }

std::optional<VolumeDesc> find_volume(const std::string& name) {
    // Lower case and one dropped trailing backslash make "C:\" and "c:" compare equal.
    std::string n = lower(name);
    if (!n.empty() && n.back() == '\\') n.pop_back();
    for (const auto& v : current_machine().windows.volumes) {
        if (!v.letter.empty() && n == lower(v.letter) + ":") return v;
        if (n == "\\\\?\\volume{" + v.guid + "}") return v;
    }
    return std::nullopt;
}

std::shared_ptr<DeviceObject> open_volume_device(const VolumeDesc& volume,
                                                 uint32_t desired_access) {
    return std::make_shared<VolumeDevice>(volume, desired_access);
}

}  // namespace lumra::sim

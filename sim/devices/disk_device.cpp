/*
 * Serves open handles on simulated disks and NVMe storage ports. For a disk, facts_of turns a
 * devnode into a profile and an image path, and DiskDevice does its I/O on that image after
 * checking presence, access, disk state and the drive's lock state. Control codes go through
 * disk_control, which answers from the profile and reaches the media only through the DiskMedia
 * interface. A storage port needs no image and answers from the controller model or a live
 * controller. Offline, read-only and cache settings are kept in device_state under the disk's key,
 * not in the handle.
 */
#include "disk_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "device_state.h"
#include "lumrasim/machine.h"
#include "lumrasim/clock.h"
#include "lumrasim/machine_nvme.h"
#include "lumrasim/nvme_health.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/trace.h"
#include "nvme_queries.h"
#include "storage_codes.h"

namespace lumra::sim {

using namespace storage;
using nlohmann::json;

namespace {

// A machine disk: its profile and the image behind it.
struct DiskFacts {
    DiskProfile profile;
    std::string backing_path;
    std::string sed_name;  // the drive whose TPer guards this media (a controller or a SCSI disk)
};

// Writes the high half of each byte first: 0x0A 0xF1 becomes "0AF1".
std::string hex_upper(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Looks the devnode up by its model name in the current machine. The result is empty when the
// machine has no such disk, or when the devnode is neither a SCSI disk nor a namespace disk.
std::optional<DiskFacts> facts_of(const Devnode& node) {
    const Machine& m = current_machine();
    const std::string root = machine_state_root();
    DiskFacts f;
    DiskProfile& p = f.profile;
    // The same name is the key for the disk's entry in device_state, so flags and counters follow
    // the name and not the handle.
    p.key = node.model;
    if (node.kind == DevnodeKind::scsi_disk) {
        const DiskDesc* d = m.find_disk(node.model);
        if (!d) return std::nullopt;
        f.sed_name = d->name;
        f.backing_path = root + "/" + d->backing_file;
        p.bytes = d->bytes;
        p.sector_size = d->sector_size;
        p.vendor = d->vendor;
        p.product = d->product;
        p.revision = d->revision;
        p.serial = d->serial;
        p.bus_type = d->bus_type;
        p.identifiers = d->identifiers;
        p.numa_node = d->numa_node;
        return f;
    }
    if (node.kind == DevnodeKind::nvme_disk) {
        for (const auto& c : m.nvme)
            for (const auto& ns : c.namespaces) {
                if (c.name + "n" + std::to_string(ns.nsid) != node.model) continue;
                f.backing_path = root + "/" + ns.backing_file;
                // The lock state is looked up by controller, so the namespaces of one controller
                // share it.
                f.sed_name = c.name;
                p.bytes = ns.bytes;
                p.sector_size = static_cast<uint32_t>(ns.lba_size());
                p.vendor = "NVMe";
                p.product = trimmed(c.mn);
                p.revision = trimmed(c.fr);
                p.serial = trimmed(c.sn);
                p.bus_type = 17;
                p.numa_node = c.numa_node;
                p.nvme = nvme_model_desc(c);
                p.nsid = ns.nsid;
                // An EUI-64 and the SCSI name string made from it, which keeps the WWID printable.
                StorageIdentifierDesc eui{1, 2, 0, std::vector<uint8_t>(ns.eui64.begin(), ns.eui64.end()), {}};
                const std::string name = "eui." + hex_upper(ns.eui64.data(), ns.eui64.size());
                StorageIdentifierDesc text{3, 8, 0, std::vector<uint8_t>(name.begin(), name.end()), {}};
                // The final NUL counts as part of the identifier: an 8-byte EUI-64 gives 4 + 16 +
                // 1 = 21 bytes.
                text.bytes.push_back(0);
                p.identifiers = {eui, text};
                return f;
            }
    }
    return std::nullopt;
}

// Copies a descriptor into the caller's buffer: the 8-byte header at least, as much as fits.
uint32_t deliver(const std::vector<uint8_t>& d, void* out, uint32_t out_len, uint32_t* bytes_returned) {
    // The first 8 bytes hold the version and the full size, so a caller can pass an 8-byte buffer,
    // read the size and ask again with enough room. A shorter buffer could not carry that and is
    // refused; a cut copy still counts as success.
    if (out_len < 8) return kInsufficientBuffer;
    const uint32_t n = std::min<uint32_t>(out_len, static_cast<uint32_t>(d.size()));
    std::memcpy(out, d.data(), n);
    *bytes_returned = n;
    return kOk;
}

// Wall-clock time for the attribute log; I/O durations use clock::now_ns instead.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Bit 0 of the needed access asks for read and bit 1 for write, so 3 asks for both. A code that
// needs 0 passes even on a handle opened without any access.
uint32_t check_access(uint32_t code, uint32_t access) {
    const uint32_t need = required_access(code);
    if ((need & 1) && !(access & kGenericRead)) return kAccessDenied;
    if ((need & 2) && !(access & kGenericWrite)) return kAccessDenied;
    return kOk;
}

uint32_t set_attributes(const DiskProfile& disk, const void* in, uint32_t in_len) {
    // SET_DISK_ATTRIBUTES: Version @0, Persist @4, Attributes @8, AttributesMask @16,
    // reserved to 40.
    if (in_len < 40) return kInsufficientBuffer;
    // A longer buffer is accepted, but the Version field must be exactly 40.
    if (load<uint32_t>(in, 0) != 40) return kInvalidParameter;
    const auto* p = static_cast<const uint8_t*>(in);
    // Bytes 5 to 7 pad the one-byte Persist field; they must be zero, like the reserved bytes at
    // the end.
    for (size_t i = 5; i < 8; ++i)
        if (p[i]) return kInvalidParameter;
    for (size_t i = 24; i < 40; ++i)
        if (p[i]) return kInvalidParameter;
    const uint64_t attributes = load<uint64_t>(in, 8);
    const uint64_t mask = load<uint64_t>(in, 16);
    constexpr uint64_t kOffline = 1, kReadOnly = 2;
    // An unknown bit in the mask refuses the whole request before anything is stored. Attribute
    // bits outside the mask are ignored: mask 1 with attributes 3 sets offline, leaves read_only
    // alone and logs attributes as 1.
    if (mask & ~(kOffline | kReadOnly)) return kInvalidParameter;
    trace::emit("disk.attributes",
                {{"device", disk.key}, {"mask", mask}, {"attributes", attributes & mask}, {"persist", p[4] != 0}});
    device_state::update_disk(disk.key, [&](json& d) {
        if (mask & kOffline) d["offline"] = (attributes & kOffline) != 0;
        if (mask & kReadOnly) d["read_only"] = (attributes & kReadOnly) != 0;
        json& log = d["attribute_log"];
        // On first use operator[] has just created a null here, which has to become an array
        // before the push_back.
        if (!log.is_array()) log = json::array();
        log.push_back({{"t_ms", now_ms()}, {"mask", mask}, {"attributes", attributes & mask}, {"persist", p[4] != 0}});
    });
    return kOk;
}

uint32_t delete_layout(const DiskProfile& disk, DiskMedia& media) {
    // LBA 0, the primary GPT (header and 16 KiB of entries) and the backup GPT.
    const uint64_t gpt_sectors = 1 + (16384 + disk.sector_size - 1) / disk.sector_size;
    // With 512-byte sectors gpt_sectors is 1 + 32 = 33, so the head is 34 sectors (17408 bytes)
    // and the tail 33 (16896 bytes). With 4096-byte sectors it is 1 + 4 = 5, so the head is 6
    // sectors and the tail 5.
    const uint64_t head = (1 + gpt_sectors) * disk.sector_size;
    const uint64_t tail = gpt_sectors * disk.sector_size;
    const json state = device_state::disk(disk.key);
    // write_zeros does not go through disk_io_check, so the offline and read-only flags have to be
    // tested here, in the same order as there.
    if (state.value("offline", false)) return kNotReady;
    if (state.value("read_only", false)) return kWriteProtect;
    // On a disk smaller than the head the length is cut to the disk, so the image does not grow.
    // The test below likewise keeps disk.bytes - tail from wrapping. If the tail write fails, the
    // head is already zeroed.
    if (uint32_t rc = media.write_zeros(0, std::min(head, disk.bytes))) return rc;
    if (disk.bytes > tail)
        if (uint32_t rc = media.write_zeros(disk.bytes - tail, tail)) return rc;
    device_state::count("disks", disk.key, "layout_deletes");
    return kOk;
}

uint32_t set_cache_information(const DiskProfile& disk, const void* in, uint32_t in_len) {
    if (in_len < 24) return kInsufficientBuffer;
    const auto* p = static_cast<const uint8_t*>(in);
    // The 24 bytes are stored as they came, without interpreting them, so that
    // get_cache_information can return them unchanged.
    std::vector<uint8_t> bytes(p, p + 24);
    trace::emit("disk.cache_information", {{"device", disk.key}, {"bytes", bytes}});
    device_state::update_disk(disk.key, [&](json& d) {
        d["cache_information"] = bytes;
        d["cache_sets"] = d.value("cache_sets", 0) + 1;
    });
    return kOk;
}

uint32_t get_cache_information(const DiskProfile& disk, void* out, uint32_t out_len, uint32_t* bytes_returned) {
    if (out_len < 24) return kInsufficientBuffer;
    const json d = device_state::disk(disk.key);
    std::vector<uint8_t> bytes(24, 0);
    if (d.contains("cache_information")) {
        // The copy below takes 24 bytes, which holds because set_cache_information stores exactly
        // that many.
        bytes = d["cache_information"].get<std::vector<uint8_t>>();
    } else {
        bytes[1] = 1;  // read cache enabled
        bytes[2] = 1;  // write cache enabled
    }
    std::memcpy(out, bytes.data(), 24);
    *bytes_returned = 24;
    return kOk;
}

// One open handle on a disk. It is a StorageDevice to its callers and, privately, the DiskMedia
// that disk_control calls back for the disk number, zeroing and trimming; that keeps the file
// descriptor inside this class. The handle owns the descriptor and closes it when destroyed.
class DiskDevice : public StorageDevice, private DiskMedia {
public:
    DiskDevice(Devnode node, DiskFacts facts, uint32_t access, int fd)
        : node_(std::move(node)), disk_(std::move(facts.profile)), access_(access), fd_(fd) {
        // The range cannot be unlocked while the system driver owns the drive (the security
        // relay is the product driver's), so its state as of the open holds for the handle.
        if (!facts.sed_name.empty()) sed_ = opal_media_state(facts.sed_name);
    }
    ~DiskDevice() override {
        if (fd_ >= 0) ::close(fd_);
        if (disk_.nvme) nvme_health_flush(disk_.nvme->name);
    }

    int numa_node() const override { return disk_.numa_node; }
    uint64_t size_bytes() const override { return disk_.bytes; }

    uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) override {
        *done = 0;
        if (!still_present()) return kDeviceNotConnected;
        // The length goes in by pointer because the check may shorten it at the end of the disk;
        // the read, the health count and *done all use the shortened value.
        if (uint32_t rc = disk_io_check(disk_, access_, offset, &len, false)) return rc;
        if (sed_.read_refused()) return kAccessDenied;  // a locked SED range, as Windows reports it
        const uint64_t started = clock::now_ns();
        const ssize_t got = ::pread(fd_, buf, len, static_cast<off_t>(offset));
        if (got < 0) return kIoDevice;
        count_io(false, len, started);
        // The image file may be shorter than the disk. The part past its end reads as zeros and
        // the full length is reported: 512 bytes got of 4096 leaves 3584 to clear.
        if (static_cast<uint32_t>(got) < len) std::memset(static_cast<uint8_t*>(buf) + got, 0, len - got);
        *done = len;
        return kOk;
    }

    uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) override {
        *done = 0;
        // Tested before presence, so a handle without write access gets kAccessDenied even after
        // the disk has gone. disk_io_check tests it again for its other callers.
        if (!(access_ & kGenericWrite)) return kAccessDenied;
        if (!still_present()) return kDeviceNotConnected;
        if (uint32_t rc = disk_io_check(disk_, access_, offset, &len, true)) return rc;
        if (sed_.write_refused()) return kAccessDenied;
        const uint64_t started = clock::now_ns();
        const ssize_t put = ::pwrite(fd_, buf, len, static_cast<off_t>(offset));
        // Unlike a short read, a short write is an error. Part of the data may then be in the
        // image although *done stays 0.
        if (put < 0 || static_cast<uint32_t>(put) != len) return kIoDevice;
        count_io(true, len, started);
        *done = len;
        return kOk;
    }

    uint32_t flush() override {
        if (!still_present()) return kDeviceNotConnected;
        // The sync comes first, so a failed flush is neither counted nor passed on to the health
        // counters.
        if (::fdatasync(fd_) != 0) return kIoDevice;
        device_state::count("disks", disk_.key, "flushes");
        if (disk_.nvme) nvme_health_flush(disk_.nvme->name);
        return kOk;
    }

    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* bytes_returned) override {
        *bytes_returned = 0;
        // Presence is tested before the code is looked at, so on a vanished disk even an unknown
        // code gives kDeviceNotConnected.
        if (!still_present()) return kDeviceNotConnected;
        return disk_control(disk_, *this, access_, code, in, in_len, out, out_len, bytes_returned);
    }

private:
    int disk_number() override {
        // Called for its side effect: it refreshes node_ when the tree has changed, so the number
        // below is current. If the disk has gone, the last known number is returned.
        still_present();
        return node_.disk_number;
    }
    uint32_t write_zeros(uint64_t offset, uint64_t length) override {
        if (sed_.write_refused()) return kAccessDenied;
        // The whole range is held in memory at once, which suits the small layout areas of
        // delete_layout but not a whole disk.
        const std::vector<uint8_t> zeros(length, 0);
        return ::pwrite(fd_, zeros.data(), length, static_cast<off_t>(offset)) < 0 ? kIoDevice : kOk;
    }
    // disk_.nvme is dereferenced without a test because disk_control refuses the trim request for
    // disks that have no NVMe model.
    uint32_t trim(const NvmeModelNamespace& ns) override { return nvme_punch_namespace(*disk_.nvme, ns); }

    // The system driver's requests move the controller's health counters as its own
    // commands do under the product driver.
    void count_io(bool write, uint64_t bytes, uint64_t started_ns) {
        // Takes the start time and works out the duration itself, so callers must read the clock
        // just before the transfer. SCSI disks have no such counters and are skipped.
        if (disk_.nvme) nvme_health_count_io(disk_.nvme->name, write, bytes, clock::now_ns() - started_ns);
    }

    bool still_present() {
        // A namespace disk goes away when its controller moves to the product driver.
        const uint64_t gen = devtree_generation();
        // The devnode is looked up only when the generation has moved; otherwise the last answer
        // holds. A disk that returns in a later generation makes the handle work again. node_ is
        // replaced only by a present devnode, so its instance id stays valid for the next lookup.
        if (gen != checked_generation_) {
            auto now = find_devnode(node_.instance_id);
            present_ = now && now->present;
            if (present_) node_ = *now;
            checked_generation_ = gen;
        }
        return present_;
    }

    Devnode node_;
    DiskProfile disk_;
    uint32_t access_;
    int fd_;
    // Means that no generation has been checked yet; it differs from any counter value met in
    // practice, so the first call does the lookup.
    uint64_t checked_generation_ = ~0ull;
    bool present_ = true;
    OpalRangeState sed_;
};

// The miniport registers its lookup from a static initializer, so this lives in a function.
struct BoundLookup {
    std::mutex mu;
    BoundControllerLookup lookup;  // guarded by mu
};
BoundLookup& bound_lookup() {
    // Never deleted, so it stays usable for code that runs while the process exits.
    static BoundLookup* b = new BoundLookup;
    return *b;
}

NvmeAdminExecutor bound_executor(const std::string& nqn) {
    BoundControllerLookup lookup;
    {
        BoundLookup& b = bound_lookup();
        std::lock_guard lock(b.mu);
        // The function is copied under the lock and called outside it, so a lookup that takes its
        // own locks, or sets a new lookup, cannot deadlock on mu.
        lookup = b.lookup;
    }
    return lookup ? lookup(nqn) : NvmeAdminExecutor{};
}

// The storage port of a controller. While the controller is bound to the product driver and
// this process owns the miniport, the miniport's live controller answers; elsewhere the
// persistent model does, so every process lists the same identity.
class NvmeAdapterDevice : public StorageDevice {
public:
    NvmeAdapterDevice(const NvmeControllerDesc& c, uint32_t access)
        : model_(nvme_model_desc(c)), nqn_(nvme_effective_nqn(model_)), numa_node_(c.numa_node), access_(access) {}
    int numa_node() const override { return numa_node_; }

    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* bytes_returned) override {
        *bytes_returned = 0;
        if (uint32_t rc = check_access(code, access_)) return rc;
        switch (code) {
            case kQueryProperty: {
                if (in_len < 8) return kInsufficientBuffer;
                // A port answers property 49 alone. Query type 1 only asks whether the property
                // exists and succeeds with zero bytes; type 0 fetches the data; other types are
                // refused.
                if (load<uint32_t>(in, 0) != 49) return kNotSupported;
                if (load<uint32_t>(in, 4) == 1) return kOk;
                if (load<uint32_t>(in, 4) != 0) return kInvalidParameter;
                // The executor is fetched anew for each request, so a lookup set after the port
                // was opened still takes effect. Namespace 0 is passed because the port stands for
                // the controller, where a disk passes its own nsid.
                return nvme_query_property(model_, 0, in, in_len, out, out_len, bytes_returned, bound_executor(nqn_));
            }
            case kSetProperty:
                return nvme_set_property(model_, in, in_len, out, out_len, bytes_returned, bound_executor(nqn_));
            case kDiskGetLengthInfo:
                if (out_len < 8) return kInsufficientBuffer;
                // Reports the size of the first namespace, or 0 when the controller has none.
                store<uint64_t>(out, 0, model_.namespaces.empty() ? 0 : model_.namespaces.front().bytes);
                *bytes_returned = 8;
                return kOk;
            default:
                return kInvalidFunction;  // adapters have no device number
        }
    }

private:
    // nqn_ is computed from model_ and members are initialised in the order of declaration, so
    // model_ has to stay above it.
    const NvmeModelDesc model_;
    const std::string nqn_;
    const int numa_node_;
    const uint32_t access_;
};

}  // namespace

std::vector<uint8_t> storage_device_descriptor(const DiskProfile& f) {
    std::vector<uint8_t> d(40, 0);
    std::string strings;
    auto add_string = [&](const std::string& s, size_t offset_field) {
        // The offset counts from the start of the descriptor and is taken before the string is
        // appended. Vendor "NVMe" lands at 40 and takes 5 bytes with its NUL, so the product
        // starts at 45. An empty string still gets an offset, to a lone NUL.
        store<uint32_t>(d.data(), offset_field, static_cast<uint32_t>(40 + strings.size()));
        strings += s;
        strings.push_back('\0');
    };
    add_string(f.vendor, 12);
    add_string(f.product, 16);
    add_string(f.revision, 20);
    add_string(f.serial, 24);
    store<uint32_t>(d.data(), 0, 40);
    store<uint32_t>(d.data(), 4, static_cast<uint32_t>(40 + strings.size()));
    store<uint8_t>(d.data(), 8, 0);   // direct-access device
    store<uint8_t>(d.data(), 11, 1);  // command queueing
    store<uint32_t>(d.data(), 28, f.bus_type);
    d.resize(40 + strings.size());
    std::memcpy(d.data() + 40, strings.data(), strings.size());
    return d;
}

// Version 16, Size, count, then STORAGE_IDENTIFIERs of 16 bytes plus the identifier, each
// starting on a 4-byte boundary.
std::vector<uint8_t> storage_device_id_descriptor(const DiskProfile& f) {
    std::vector<uint8_t> d(12, 0);
    for (const auto& id : f.identifiers) {
        const size_t start = d.size();
        // The size is rounded up to a multiple of 4: an 8-byte identifier takes 24 bytes and a
        // 21-byte one 16 + 21 = 37, so 40. Both after the 12-byte header make 76.
        const size_t next = (16 + id.bytes.size() + 3) & ~size_t{3};
        d.resize(start + next, 0);
        store<uint32_t>(d.data(), start + 0, id.code_set);
        store<uint32_t>(d.data(), start + 4, id.type);
        store<uint16_t>(d.data(), start + 8, static_cast<uint16_t>(id.bytes.size()));
        // The size field above holds the unpadded length, while this one leads to the next entry.
        // A next_offset in the profile replaces only the reported value; the entries are still
        // laid out by the computed one.
        store<uint16_t>(d.data(), start + 10, static_cast<uint16_t>(id.next_offset.value_or(static_cast<uint32_t>(next))));
        store<uint32_t>(d.data(), start + 12, id.association);
        if (!id.bytes.empty()) std::memcpy(d.data() + start + 16, id.bytes.data(), id.bytes.size());
    }
    // Without identifiers only the 12-byte header exists; it is padded to 16, with a count of 0.
    if (d.size() < 16) d.resize(16, 0);
    store<uint32_t>(d.data(), 0, 16);
    store<uint32_t>(d.data(), 4, static_cast<uint32_t>(d.size()));
    store<uint32_t>(d.data(), 8, static_cast<uint32_t>(f.identifiers.size()));
    return d;
}

uint32_t disk_query_property(const DiskProfile& f, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                             uint32_t* bytes_returned) {
    if (in_len < 8) return kInsufficientBuffer;
    const uint32_t property = load<uint32_t>(in, 0);
    const uint32_t query_type = load<uint32_t>(in, 4);
    if (query_type > 1) return kInvalidParameter;
    // Type 1 asks only whether the property exists, so it succeeds without touching the output
    // buffer.
    const bool exists_query = query_type == 1;
    switch (property) {
        case 0: {
            if (exists_query) return *bytes_returned = 0, kOk;
            auto d = storage_device_descriptor(f);
            const uint32_t rc = deliver(d, out, out_len, bytes_returned);
            // A cut descriptor never points past the caller's buffer.
            if (rc == kOk && out_len < d.size()) {
                // With out_len 42, a vendor string at 40 keeps its offset and a product at 45 has
                // its own set to 0. The first condition skips offset fields that were not copied
                // whole, since writing those could run past the buffer.
                for (size_t field : {12, 16, 20, 24})
                    if (*bytes_returned >= field + 4 && load<uint32_t>(d.data(), field) >= out_len) store<uint32_t>(out, field, 0);
            }
            return rc;
        }
        case 2:
            if (exists_query) return *bytes_returned = 0, kOk;
            return deliver(storage_device_id_descriptor(f), out, out_len, bytes_returned);
        case 49:
            // Tested before the exists query, so a SCSI disk reports the property as unsupported
            // instead of claiming to have it.
            if (!f.nvme) return kNotSupported;
            if (exists_query) return *bytes_returned = 0, kOk;
            return nvme_query_property(*f.nvme, f.nsid, in, in_len, out, out_len, bytes_returned);
        default:
            return kNotSupported;
    }
}

// Works from a profile and a DiskMedia, so it does not depend on DiskDevice. The access check
// comes before the dispatch, which is why the cases do not test access themselves.
uint32_t disk_control(const DiskProfile& disk, DiskMedia& media, uint32_t access, uint32_t code, const void* in,
                      uint32_t in_len, void* out, uint32_t out_len, uint32_t* bytes_returned) {
    *bytes_returned = 0;
    if (uint32_t rc = check_access(code, access)) return rc;
    switch (code) {
        case kQueryProperty:
            return disk_query_property(disk, in, in_len, out, out_len, bytes_returned);
        case kSetProperty:
            if (!disk.nvme) return kNotSupported;
            return nvme_set_property(*disk.nvme, in, in_len, out, out_len, bytes_returned);
        case kManageDataSetAttributes:
            if (!disk.nvme) return kInvalidFunction;
            return nvme_manage_data_set(
                *disk.nvme, disk.nsid, [&](const NvmeModelNamespace& ns) { return media.trim(ns); }, in, in_len, out,
                out_len, bytes_returned);
        case kGetDeviceNumber: {
            if (out_len < 12) return kInsufficientBuffer;
            store<uint32_t>(out, 0, 7);  // FILE_DEVICE_DISK
            // A disk without a number, stored as -1, is reported as 0xFFFFFFFF.
            store<uint32_t>(out, 4, static_cast<uint32_t>(media.disk_number()));
            store<uint32_t>(out, 8, 0);  // the whole disk, not a partition
            *bytes_returned = 12;
            return kOk;
        }
        case kReadCapacity: {
            if (out_len < 32) return kInsufficientBuffer;
            std::memset(out, 0, 32);
            store<uint32_t>(out, 0, 32);
            store<uint32_t>(out, 4, 32);
            store<uint32_t>(out, 8, disk.sector_size);
            // Counts whole sectors; a remainder smaller than a sector is dropped here, though the
            // byte length below keeps it.
            store<uint64_t>(out, 16, disk.bytes / disk.sector_size);
            store<uint64_t>(out, 24, disk.bytes);
            *bytes_returned = 32;
            return kOk;
        }
        case kDiskGetLengthInfo:
            if (out_len < 8) return kInsufficientBuffer;
            store<uint64_t>(out, 0, disk.bytes);
            *bytes_returned = 8;
            return kOk;
        case kDiskSetDiskAttributes:
            return set_attributes(disk, in, in_len);
        case kDiskDeleteDriveLayout:
            return delete_layout(disk, media);
        case kDiskSetCacheInformation:
            return set_cache_information(disk, in, in_len);
        case kDiskGetCacheInformation:
            return get_cache_information(disk, out, out_len, bytes_returned);
        default:
            return kInvalidFunction;
    }
}

// Shared check for reads and writes. The order decides which error wins: access, alignment,
// offline, read-only, then range. An offset at or past the end is an error, while a request that
// starts inside and runs over is shortened: on a 1048576-byte disk, 4096 bytes at 1048064 become
// 512. Testing the offset first keeps the subtraction from wrapping.
uint32_t disk_io_check(const DiskProfile& disk, uint32_t access, uint64_t offset, uint32_t* len, bool writing) {
    if (writing && !(access & kGenericWrite)) return kAccessDenied;
    if (offset % disk.sector_size != 0 || *len % disk.sector_size != 0) return kInvalidParameter;
    const device_state::DiskFlags state = device_state::disk_flags(disk.key);
    if (state.offline) return kNotReady;
    if (writing && state.read_only) return kWriteProtect;
    if (offset >= disk.bytes) return kSectorNotFound;
    *len = static_cast<uint32_t>(std::min<uint64_t>(*len, disk.bytes - offset));
    return kOk;
}

void disk_state_reset(const std::string& key) {
    if (!device_state::get()["disks"].contains(key)) return;  // nothing to forget, nothing to write
    device_state::update([&](json& j) {
        // Tested again because the state may have changed between the check above and this update.
        if (j.contains("disks") && j["disks"].is_object()) j["disks"].erase(key);
    });
}

// Replaces any earlier lookup. Setting an empty one makes bound_executor return an empty executor
// again.
void set_bound_controller_lookup(BoundControllerLookup lookup) {
    BoundLookup& b = bound_lookup();
    std::lock_guard lock(b.mu);
    b.lookup = std::move(lookup);
}

// Answers a query from the devnode alone, without opening a handle or the image file.
uint32_t disk_query_property(const Devnode& node, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                             uint32_t* bytes_returned) {
    auto f = facts_of(node);
    if (!f) return kInvalidFunction;
    return disk_query_property(f->profile, in, in_len, out, out_len, bytes_returned);
}

// Returns 0 when the devnode matches no disk of the current machine.
uint64_t disk_length_bytes(const Devnode& node) {
    auto f = facts_of(node);
    return f ? f->profile.bytes : 0;
}

std::shared_ptr<StorageDevice> open_disk_device(const Devnode& node, uint32_t desired_access, uint32_t* error) {
    auto f = facts_of(node);
    if (!f) {
        *error = kFileNotFound;
        return nullptr;
    }
    const bool writable = (desired_access & kGenericWrite) != 0;
    // The image is opened for writing only when write access was asked for, so a read-only image
    // can still be read. A failure of any kind is reported as kFileNotFound. O_CLOEXEC keeps the
    // descriptor out of programs this process starts.
    const int fd = ::open(f->backing_path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        *error = kFileNotFound;
        return nullptr;
    }
    *error = kOk;
    // The descriptor passes to the new DiskDevice, which closes it.
    return std::make_shared<DiskDevice>(node, std::move(*f), desired_access, fd);
}

std::shared_ptr<StorageDevice> open_nvme_adapter_device(const Devnode& node, uint32_t desired_access,
                                                        uint32_t* error) {
    // The model must be the controller's name, as devnodes_of_machine sets it.
    const NvmeControllerDesc* c = current_machine().find_nvme(node.model);
    if (!c) {
        *error = kFileNotFound;
        return nullptr;
    }
    *error = kOk;
    return std::make_shared<NvmeAdapterDevice>(*c, desired_access);
}

}  // namespace lumra::sim

// The drive's metadata area: region reads and writes, the wipe, the check of the on-drive
// configuration copy at start-up, and the SED unlock when the drive is opened.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <lumraapi_private.pb.h>

#include "drive_text.h"
#include "lumraserver/host/metadata_region.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/sed.h"
#include "metadata_header.h"
#include "opal_device.h"
#include "physical_drive.h"

// The metadata area starts right behind the usable sectors, so nr_sects must already exclude it.
// The result is in bytes: 1000 sectors give 512000. The limit is tested before the multiplication,
// and on failure offset is left untouched.
int LumraPhysicalDrive::metadata_area_offset(uint64_t& offset) const {
    if (nr_sects > kMaxUsableSectors) {
        lumra::log()->error("PD{}: metadata area beyond {} sectors cannot be addressed", pd_id,
                            nr_sects);
        return -lumra::kEOVERFLOW;
    }
    offset = nr_sects * 512;
    return 0;
}

// Reads the first length bytes of a region, addressed by its index in kMetadataRegions. A drive
// without a metadata area is an error here, whereas write_metadata_region counts it as done: a
// caller that reads needs data, and there is none to give.
int LumraPhysicalDrive::read_metadata_region(size_t region, void* buffer, uint64_t length) {
    if (flags & kPdfNoMetadata) {
        lumra::log()->error("PD{}: can not internal read metadata in legacy PD", pd_id);
        return -1;
    }
    if (region >= lumra::kMetadataRegions.size()) return -lumra::kEINVAL;
    const lumra::MetadataRegion& r = lumra::kMetadataRegions[region];
    if (length > r.max_size) {
        lumra::log()->warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, r.name,
                           length, r.max_size);
        return -lumra::kEOVERFLOW;
    }
    // Success without any I/O: the buffer keeps what it held before the call.
    if (length == 0) {
        lumra::log()->warn("PD{}: Internal read size = 0", pd_id);
        return 0;
    }
    // Also stops a drive whose size is still 0, for which every nonzero length is too large.
    if (length > nr_sects * 512) {
        lumra::log()->error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id, length,
                            nr_sects * 512);
        return -lumra::kEOVERFLOW;
    }
    uint64_t area = 0;
    if (const int rc = metadata_area_offset(area); rc != 0) return rc;
    InternalIoRequest request{};
    request.type = kInternalIoRead;
    request.buffer = reinterpret_cast<uint64_t>(buffer);
    request.offset = area + r.offset;
    request.length = length;
    return internal_io(request);
}

// Writes from the start of a region and leaves the rest of it as it was. Unlike wipe_metadata it
// does not flush, so a return of 0 does not promise that the data has left the drive's cache.
int LumraPhysicalDrive::write_metadata_region(size_t region, const void* buffer, uint64_t length) {
    if (flags & kPdfNoMetadata) {
        lumra::log()->debug("PD{}: skip internal write metadata in legacy PD", pd_id);
        return 0;
    }
    if (region >= lumra::kMetadataRegions.size()) return -lumra::kEINVAL;
    const lumra::MetadataRegion& r = lumra::kMetadataRegions[region];
    if (length > r.max_size) {
        lumra::log()->warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, r.name,
                           length, r.max_size);
        return -lumra::kEOVERFLOW;
    }
    // Tested before any I/O, so the other configuration's copy stays intact and the caller gets an
    // error, not a silent skip.
    if (foreign_metadata()) {
        lumra::log()->error("PD{}: metadata belongs to another configuration; not overwritten",
                            pd_id);
        return -lumra::kEACCES;
    }
    uint64_t area = 0;
    if (const int rc = metadata_area_offset(area); rc != 0) return rc;
    return internal_write(buffer, area + r.offset, length);
}

// The offset is an absolute byte position on the drive, not one within a region. Only the length
// is checked here, so callers must derive the offset from metadata_area_offset, as both callers
// above and below do.
int LumraPhysicalDrive::internal_write(const void* buffer, uint64_t offset, uint64_t length) {
    if (length == 0) {
        lumra::log()->warn("PD{}: Internal write size = 0", pd_id);
        return 0;
    }
    if (length > nr_sects * 512) {
        lumra::log()->error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, length,
                            nr_sects * 512);
        return -lumra::kEOVERFLOW;
    }
    InternalIoRequest request{};
    request.type = kInternalIoWrite;
    request.buffer = reinterpret_cast<uint64_t>(buffer);
    request.offset = offset;
    request.length = length;
    return internal_io(request);
}

// Returns 0 both after a wipe and when the wipe is skipped, so a caller cannot take 0 as proof
// that the area is blank.
int LumraPhysicalDrive::wipe_metadata() {
    if (!pd_state_has_metadata(static_cast<int32_t>(state))) {
        lumra::log()->info("PD{}: Skip wiping PD metadata in {} state", pd_id,
                           pd_state_to_string(static_cast<int32_t>(state)));
        return 0;
    }
    if (foreign_metadata()) {
        lumra::log()->info("PD{}: Skip wiping metadata of another configuration", pd_id);
        return 0;
    }
    uint64_t area = 0;
    if (const int rc = metadata_area_offset(area); rc != 0) return rc;
    // Covers 32768 bytes, or 64 sectors, from the start of the area. On a drive with fewer than 64
    // usable sectors internal_write refuses this length.
    const std::vector<uint8_t> zeros(0x8000, 0);
    int rc = internal_write(zeros.data(), area, zeros.size());
    if (rc != 0) {
        lumra::log()->error("PD{}: failed to wipe metadata", pd_id);
        return rc;
    }
    // Held only in the drive's cache, the wipe would be undone by a power cut: the drive
    // would come back with the copy of a configuration that no longer names it.
    if (writes_may_be_cached()) rc = flush();
    // A failed flush is returned as the result even though the zeros were written, because they
    // may not be durable.
    if (rc != 0) lumra::log()->error("PD{}: failed to flush the wiped metadata", pd_id);
    return rc;
}

// Compares the drive's configuration copy with the running one in stages: header, identity,
// configuration bytes, then epoch. It returns 0 when the copy matches or the check does not apply,
// and -EINVAL for each failure. Only an unreadable header or configuration, an invalid header and
// a foreign UUID take the drive offline; a bad version, checksum, parse or epoch leaves its state
// alone.
int LumraPhysicalDrive::check_metadata(uint64_t expected_epoch, uint64_t uuid_high,
                                       uint64_t uuid_low) {
    if (flags & kPdfNoMetadata) {
        lumra::log()->debug("PD{}: skip checking metadata in legacy PD", pd_id);
        return 0;
    }
    // A fake drive has no media: nothing was ever written there for the check to find, and a
    // failed read must not take it offline at every start.
    if (pd_type == kPdtFake) {
        lumra::log()->debug("PD{}: skip checking metadata of a fake PD", pd_id);
        return 0;
    }
    if (!pd_state_has_metadata(static_cast<int32_t>(state))) {
        lumra::log()->debug("PD{}: skip checking metadata in {} state", pd_id,
                            pd_state_to_string(static_cast<int32_t>(state)));
        return 0;
    }

    // Sized to the whole region, the largest length read_metadata_region accepts for it.
    std::vector<uint8_t> header(lumra::kMetadataRegions[lumra::kMetaHeaderRegion].max_size, 0);
    if (read_metadata_region(lumra::kMetaHeaderRegion, header.data(), header.size()) != 0) {
        lumra::log()->error("PD{}: failed to read metadata header; mark offline", pd_id);
        mark_offline();
        return -lumra::kEINVAL;
    }
    const std::string_view header_bytes(reinterpret_cast<const char*>(header.data()),
                                        header.size());
    lumra::MetadataHeader fields;
    const lumra::MetadataHeaderStatus status = lumra::parse_metadata_header(header_bytes, fields);
    uint64_t length = 0;
    switch (status) {
        // The blank test covers the whole header buffer: a single nonzero byte, the used flag or a
        // group id of 0 or more sends the drive offline.
        case lumra::MetadataHeaderStatus::kBadMagic:
            // A free drive whose area is blank holds nothing of this system yet (its first copy
            // never arrived, or the area was wiped elsewhere): it stays a free drive and gets its
            // copy with the next save. A member without its copy goes offline as below.
            if (!(flags & kPdfUsed) && dg_id < 0 &&
                std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; })) {
                lumra::log()->info("PD{}: metadata area blank; a free drive", pd_id);
                return 0;
            }
            lumra::log()->error("PD{}: invalid metadata header; mark offline", pd_id);
            mark_offline();
            return -lumra::kEINVAL;
        case lumra::MetadataHeaderStatus::kBadVersion:
            lumra::log()->warn("PD{}: invalid metadata version", pd_id);
            return -lumra::kEINVAL;
        case lumra::MetadataHeaderStatus::kBadChecksum:
            lumra::log()->warn("PD{}: invalid metadata checksum", pd_id);
            return -lumra::kEINVAL;
        // The old format goes on with its length alone: neither the UUID nor the configuration
        // checksum is compared, but the parse and the epoch test below still apply.
        case lumra::MetadataHeaderStatus::kLegacy:
            lumra::log()->debug("PD{}: detected old metadata format", pd_id);
            length = fields.legacy_length;
            break;
        case lumra::MetadataHeaderStatus::kCurrent:
            if (fields.uuid_high != uuid_high || fields.uuid_low != uuid_low) {
                lumra::log()->error("PD{}: config UUID mismatch; mark offline", pd_id);
                // Set for this failure only, so that a foreign copy can be told from a damaged one
                // after the drive has gone offline.
                flags |= kPdfForeignMetadata;
                mark_offline();
                return -lumra::kEINVAL;
            }
            length = fields.config_length;
            break;
    }
    const bool legacy = status == lumra::MetadataHeaderStatus::kLegacy;

    // A configuration longer than its region cannot be read: the read refuses it before any
    // I/O, and that counts as an unreadable configuration.
    std::vector<uint8_t> config_bytes(
        std::min<uint64_t>(length, lumra::kMetadataRegions[lumra::kMetaConfigRegion].max_size), 0);
    // The buffer is capped at the region's size, so a damaged length cannot cause a huge
    // allocation. If the region held 4096 bytes and the header claimed 5000, the buffer would have
    // 4096 and the first test would fail without a read. Past this point the buffer size equals
    // length.
    if (length > config_bytes.size() ||
        read_metadata_region(lumra::kMetaConfigRegion, config_bytes.data(), length) != 0) {
        lumra::log()->error("PD{}: failed to read config in metadata; mark offline", pd_id);
        mark_offline();
        return -lumra::kEINVAL;
    }
    // The checksum covers exactly the length given in the header, not the whole region, so
    // leftovers of a longer earlier copy do not matter.
    if (!legacy &&
        lumra::config_crc32(std::string_view(reinterpret_cast<const char*>(config_bytes.data()),
                                             config_bytes.size())) != fields.config_crc) {
        lumra::log()->warn("PD{}: invalid config checksum in metadata", pd_id);
        return -lumra::kEINVAL;
    }

    luapi::LumraConfig config;
    if (!config.ParseFromArray(config_bytes.data(), static_cast<int>(config_bytes.size()))) {
        lumra::log()->warn("PD{}: failed to parse config in metadata", pd_id);
        return -lumra::kEINVAL;
    }
    // Only an equal epoch passes. With 7 expected, 6 is reported as outdated and 8 as invalid;
    // both return the same code, so the log alone tells them apart.
    const uint64_t epoch = config.config_epoch();
    if (epoch < expected_epoch) {
        lumra::log()->warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id, epoch,
                           expected_epoch);
        return -lumra::kEINVAL;
    }
    if (epoch > expected_epoch) {
        lumra::log()->warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id,
                           epoch, expected_epoch);
        return -lumra::kEINVAL;
    }
    lumra::log()->debug("PD{}: config in metadata valid and up-to-date", pd_id);
    return 0;
}

// Returns 0 whenever there is nothing to unlock: no key, no self-encrypting drive, or a drive that
// is not locked. The key is tested first, so a drive without one succeeds even when it has no
// driver instance.
int LumraPhysicalDrive::sed_unlock() {
    if (sed_key.empty()) return 0;
    if (instance < 0) return -lumra::kENODEV;
    // The platform layer's probe and unlock run on this layer's Opal device, which the
    // service registers at start-up.
    SedProbeResult probe;
    // The probe comes first so that the unlock command goes only to a drive that reports itself
    // locked. Any probe error other than "not supported" is passed to the caller, and no unlock is
    // tried.
    const int rc = lumra_os_sed_query(kernel, static_cast<uint32_t>(instance), probe);
    if (rc == -lumra::kEOPNOTSUPP) return 0;  // not a self-encrypting drive
    if (rc != 0) return rc;
    if (!probe.locked) return 0;
    lumra::log()->debug("instance {} is locked", instance);
    if (const int unlock = lumra_os_sed_unlock(kernel, static_cast<uint32_t>(instance), sed_key);
        unlock != 0)
        return unlock;
    lumra::log()->debug("Unlock ({})-({}) successfully", instance, "");
    return 0;
}

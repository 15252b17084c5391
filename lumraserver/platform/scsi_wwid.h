// Choosing a disk's SCSI identifier (WWID) from the identifiers of its device-id descriptor
// (STORAGE_DEVICE_ID_DESCRIPTOR), and matching the product's own virtual disks by identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumra {

inline constexpr size_t kMaxWwidChars = 255;

// reply and reply_bytes: the descriptor as the disk returned it (never read past reply_bytes).
// Returns 0 with the chosen text, -2 when no identifier qualifies, -22 when the descriptor is
// not a version-16 descriptor or an identifier runs past the reply.
int select_device_wwid(const uint8_t* reply, size_t reply_bytes, std::string& wwid);

// Whether the WWID of one of the product's own virtual disks names the wanted drive.
bool vd_identifier_matches(const std::string& disk_wwid, const std::string& wanted);

}  // namespace lumra

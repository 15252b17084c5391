// What a new drive group asks of its members: the count per RAID mode and the members' state,
// and the clearing of the partition areas a member brings along.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumraapi_public.pb.h"

class LumraPhysicalDrive;

namespace lumra {

// True when the members make a group of the mode: RAID0 at least 1, RAID1 at least 2, RAID10
// at least 2 and even, RAID5 at least 3, RAID6 at least 4; every member unconfigured-good and
// no hot spare. Otherwise false with the refusal (naming the first member that fails).
bool check_dg_members(luapi::DriveGroupMode mode,
                      const std::vector<std::shared_ptr<LumraPhysicalDrive>>& members,
                      std::string& refusal);

// Zeroes the first 8192 bytes of the drive (the protective MBR and the primary GPT header on
// 512-byte and 4096-byte sectors alike) and the last 4096 bytes of the 64 MiB behind its usable
// space (the backup GPT header). 0, or -5 when a write fails: always on a fake drive, which has
// no medium to write, so that a fake drive never becomes a group member.
int clean_pd_gpt(LumraPhysicalDrive& drive);

}  // namespace lumra

// The program's version as a packed number, its text form, the record identifiers of drives,
// drive groups and virtual drives, and the product text of the Version call.
#pragma once

#include <cstdint>
#include <string>

namespace lumra {

// major << 40 | minor << 32 | patch << 16 | build.
inline constexpr uint64_t kVersionMajorShift = 40;
inline constexpr uint64_t kVersionMinorShift = 32;
inline constexpr uint64_t kVersionPatchShift = 16;
inline constexpr uint64_t kMaxBuildNumber = 65535;

// Kinds of record identifiers, in their low 6 bits.
enum UniqueIdKind : uint32_t {
    kUniqueIdPhysicalDrive = 0,
    kUniqueIdDriveGroup = 1,
    kUniqueIdVirtualDrive = 2,
};

// Packs the four parts; a part out of range (major or minor 256 or more, patch or build
// 65536 or more) is a bugcheck and ends the process.
uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);

// "major.minor.patch-build" of a packed version, e.g. "1.2.6-185".
std::string version_text(uint64_t packed);

// Packs a version text of the form "<major>.<minor>.<patch><any>-<build><any>"; a build
// number above 65535 counts as 65535. -1 when the text does not have that form.
int64_t parse_version_text(const std::string& text);

// The packed version of this program's own version text, or -1.
int64_t parse_running_version();

// A new record identifier: milliseconds since 2021-01-01 00:00 local time << 22, 8 random
// bits << 6, kind in bits 0 to 5. Identifiers made one after another in this process differ
// in their time part. Safe from any thread.
uint64_t make_unique_id(uint32_t kind);

// The product line the Version call reports.
const char* product_text();

}  // namespace lumra

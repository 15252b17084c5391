// The file a GPU assertion leaves for support: "diagReport-" and the local time in the logs
// folder; an 8-byte little-endian time stamp (seconds since 1970), then the gzip stream of the
// GPU's diagnostic dump scrambled with that time as seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumra {

// Bytes of the dump the GPU hands over: raid_pool_used, a zero word, the RAID command pool,
// the parity-job pool.
inline constexpr size_t kDiagDumpBytes = 140525600;

// "diagReport-YYYYMMDD-hhmmss" in local time.
std::string diag_report_name(int64_t epoch_seconds);

// The report content for a dump taken at that time. Throws what gzip_compress throws.
std::string diag_report_content(const void* dump, size_t size, int64_t epoch_seconds);

// Writes the report into the folder and logs "Diagnostic report created: {}"; a compressor
// that cannot run is logged and leaves no file. Returns the file's path, empty when none.
std::string write_diag_report_file(const std::string& folder, const void* dump, size_t size,
                                   int64_t epoch_seconds);

}  // namespace lumra

// Byte sizes as the user types them ("10G", "10GiB", "1,000k", "1.5TB") and as the tool
// shows them ("960 GB", "3.8 TiB").
#pragma once

#include <cstdint>
#include <string>

#include "internal/luoutput/status_error.h"

namespace lumractl::common {

// Digits with an optional point and thousands commas, optional blanks, an optional unit
// (b, k/kb, ki/kib ... e/eb, ei/eib, any case). Cut to whole bytes; 2^64 or more is an error.
Error parse_byte_size(const std::string& text, std::uint64_t* bytes);

// Decimal units (B, kB, MB ...) and binary units (B, KiB, MiB ...).
std::string format_si_size(std::uint64_t bytes);
std::string format_iec_size(std::uint64_t bytes);

}  // namespace lumractl::common

// The stored forms of SED keys. Keys are kept protected by the platform's data-protection
// facility (machine scope) as "dpapi1:" followed by the protected blob in base64, so a
// configuration file or an on-drive copy never holds a key in the clear. Files written by
// earlier versions hold keys XOR-scrambled with the drive's GUID, which is still read.
#pragma once

#include <string>

namespace lumra {

inline constexpr char kProtectedSedKeyMarker[] = "dpapi1:";

bool is_protected_sed_key(const std::string& stored);

// 0 with the stored form in out, or -5 when the platform refuses (logged, never the key).
int protect_sed_key(const std::string& key, std::string& out);

// 0 with the key in out, or -22 when the value is not a blob this machine can open (logged).
int unprotect_sed_key(const std::string& stored, std::string& out);

// The older scrambled form: byte i XOR GUID byte (L - 1 - i mod L), L the GUID's length.
// Applying it twice gives the input back; an empty GUID leaves the bytes as they are.
std::string scramble_sed_key(const std::string& bytes, const std::string& guid);

}  // namespace lumra

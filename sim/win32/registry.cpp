// The registry: one persistent hive (<state>/registry.json) of case-insensitive, case-preserving
// keys with typed values. Values are stored as their raw bytes, as Windows keeps them.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "lumrasim/machine.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"
#include "lumrasim/text.h"
#include "lumrasim/trace.h"
#include "win32_internal.h"

using namespace lumra::sim;
using nlohmann::json;

namespace {

// Implements the registry calls over one JSON document that is read again for each lookup, so
// handles carry no cached data. A call that names a key or value turns its text into UTF-8, then
// passes to a worker shared by the W and A forms, where key_path joins the handle's path and the
// subkey. Values sit in the hive as hex of their raw bytes, with strings in UTF-16, and the A
// forms convert at the edge. Open handles live in a process-wide table under a mutex. load_hive
// must run before a writer touches the hive, because it plants the seed.
constexpr const char* kHive = "registry.json";

// An open handle is a path plus the access asked for. It holds no link into the hive, so each use
// looks the path up again.
struct OpenKey {
    std::string path;  // "HKLM\\SYSTEM\\..." as first spelled
    REGSAM access = 0;
};

// Handle numbers start at 0x1000 and rise by 4 without reuse: 0x1000, 0x1004, 0x1008. A closed
// handle therefore fails its lookup instead of naming a newer key.
struct KeyTable {
    std::mutex mutex;
    std::map<uintptr_t, OpenKey> keys;  // guarded by mutex
    uintptr_t next = 0x1000;            // guarded by mutex
};

// Built on first use and never destroyed, like the other handle tables.
KeyTable& key_table() {
    static KeyTable* t = new KeyTable;
    return *t;
}

// Two lower-case digits per byte, high half first: 0x4F becomes "4f". Zero bytes give an empty
// string.
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    // Setting bit 32 folds A-F onto a-f, so both cases decode: 'F' becomes 'f', and 'f' - 'a' + 10
    // is 15. The input must be hex digits, since other characters are not rejected.
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
    // Works on pairs, so an odd last digit is dropped: "4f5" gives the single byte 0x4F.
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(v(s[i]) << 4 | v(s[i + 1])));
    return out;
}

// Predefined keys are recognised by value and have no table entry. An empty result tells the
// caller to look in the handle table.
std::string root_name(HKEY h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0x80000002) return "HKLM";
    if (v == 0x80000001) return "HKCU";
    if (v == 0x80000000) return "HKCR";
    if (v == 0x80000003) return "HKU";
    return {};
}

// The full path of `subkey` below `h`; empty when `h` is not an open key.
bool key_path(HKEY h, const std::string& subkey, std::string& out, REGSAM* access = nullptr) {
    // Roots come first and count as opened with KEY_ALL_ACCESS. For other handles the path is
    // copied out under the lock, so a concurrent close cannot pull it away.
    std::string base = root_name(h);
    if (base.empty()) {
        std::lock_guard<std::mutex> g(key_table().mutex);
        auto it = key_table().keys.find(reinterpret_cast<uintptr_t>(h));
        if (it == key_table().keys.end()) return false;
        base = it->second.path;
        if (access) *access = it->second.access;
    } else if (access) {
        *access = KEY_ALL_ACCESS;
    }
    out = base;
    std::string part;
    // The added backslash flushes the last part. Both slashes separate and empty parts vanish, so
    // HKLM with "\A//B\" becomes HKLM\A\B, and an empty subkey gives the base itself.
    for (char c : subkey + "\\") {
        if (c == '\\' || c == '/') {
            if (!part.empty()) out += "\\" + part;
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    return true;
}

// The form used as the lookup key in the hive. Each comparison of paths must go through it, or
// spellings that differ in case would become separate keys.
std::string norm(const std::string& path) {
    std::string p = ascii_lower(path);
    // The long root name is 18 characters, so cutting them leaves the rest of the path:
    // "hkey_local_machine\a" and "hklm\a" meet in one entry.
    if (p.rfind("hkey_local_machine", 0) == 0) p = "hklm" + p.substr(18);
    return p;
}

// Builds the raw bytes that a program would have stored for this type, and sets reg_type to match.
// An unknown type name falls through to REG_SZ.
std::vector<uint8_t> seed_bytes(const std::string& type, const json& value, DWORD& reg_type) {
    std::vector<uint8_t> b;
    auto put_wide = [&](const std::string& s) {
        std::u16string w = utf8_to_utf16(s);
        // The terminator is part of the stored data, as it counts in the size a reader gets: "ab"
        // takes 6 bytes.
        w.push_back(0);
        const auto* p = reinterpret_cast<const uint8_t*>(w.data());
        b.insert(b.end(), p, p + w.size() * 2);
    };
    if (type == "REG_DWORD") {
        reg_type = REG_DWORD;
        uint32_t v = value.get<uint32_t>();
        b.resize(4);
        std::memcpy(b.data(), &v, 4);
    } else if (type == "REG_QWORD") {
        reg_type = REG_QWORD;
        uint64_t v = value.get<uint64_t>();
        b.resize(8);
        std::memcpy(b.data(), &v, 8);
    } else if (type == "REG_MULTI_SZ") {
        reg_type = REG_MULTI_SZ;
        for (auto& s : value) put_wide(s.get<std::string>());
        // One more UTF-16 null ends the list after the strings' own terminators: "a" and "b" take
        // 4 + 4 + 2 = 10 bytes.
        b.push_back(0), b.push_back(0);
    } else if (type == "REG_BINARY") {
        reg_type = REG_BINARY;
        b = unhex(value.get<std::string>());
    } else {
        reg_type = type == "REG_EXPAND_SZ" ? REG_EXPAND_SZ : REG_SZ;
        // A seed value that is not a JSON string is stored as its JSON text, so the number 5
        // becomes "5".
        put_wide(value.is_string() ? value.get<std::string>() : value.dump());
    }
    return b;
}

// Creates the key and its missing ancestors from the root down: HKLM\A\B yields entries for hklm,
// hklm\a and hklm\a\b. The trailing backslash makes the loop handle the last part too.
void ensure_key(json& hive, const std::string& path) {
    json& keys = hive["keys"];
    std::string acc;
    std::string part;
    for (char c : path + "\\") {
        if (c == '\\') {
            acc += acc.empty() ? part : "\\" + part;
            std::string k = norm(acc);
            // Existing entries stay untouched, which keeps both their values and the spelling they
            // were first created with.
            if (!keys.contains(k)) keys[k] = {{"name", acc}, {"values", json::object()}};
            part.clear();
        } else {
            part.push_back(c);
        }
    }
}

void put_value(json& hive, const std::string& path, const std::string& name, DWORD type,
               const std::vector<uint8_t>& bytes) {
    ensure_key(hive, path);
    // The whole entry is replaced, so the type and the spelling of the name follow the latest
    // write. The unnamed default value is stored under the empty name.
    hive["keys"][norm(path)]["values"][ascii_lower(name)] = {
        {"name", name}, {"type", type}, {"data", hex(bytes.data(), bytes.size())}};
}

// The hive, created from the machine's seed at its first use.
json load_hive() {
    // Generation 0 is taken as a hive that nobody has written yet; later calls skip straight to
    // the read.
    if (generation(kHive) == 0) {
        ensure_machine_state();  // the seed comes with the machine
        update_json(kHive, [](json& hive) {
            // Checked again inside the update, because another process may have seeded the hive
            // since the test above. Seeding twice would overwrite values set in between.
            if (hive.contains("keys")) return false;
            hive["keys"] = json::object();
            ensure_key(hive, "HKLM");
            ensure_key(hive, "HKCU");
            json seed = read_json("registry-seed.json", json::array());
            for (auto& s : seed) {
                DWORD type = REG_SZ;
                auto bytes = seed_bytes(s.value("type", "REG_SZ"), s["value"], type);
                put_value(hive, s.value("key", "HKLM"), s.value("name", ""), type, bytes);
            }
            return true;
        });
    }
    return read_json(kHive, json::object());
}

// Fills type and bytes only on success. A missing key and a missing value both give
// ERROR_FILE_NOT_FOUND in rc.
bool find_value(const std::string& path, const std::string& name, DWORD& type,
                std::vector<uint8_t>& bytes, LSTATUS& rc) {
    json hive = load_hive();
    std::string k = norm(path);
    if (!hive["keys"].contains(k)) {
        rc = ERROR_FILE_NOT_FOUND;
        return false;
    }
    const json& values = hive["keys"][k]["values"];
    std::string n = ascii_lower(name);
    if (!values.contains(n)) {
        rc = ERROR_FILE_NOT_FOUND;
        return false;
    }
    type = values[n]["type"].get<DWORD>();
    bytes = unhex(values[n]["data"].get<std::string>());
    return true;
}

// Maps a stored type to its RegGetValue filter bit. A type not listed gives 0, which no flag mask
// can match, so get_value reports it as unsupported.
DWORD type_bit(DWORD type) {
    switch (type) {
        case REG_NONE: return RRF_RT_REG_NONE;
        case REG_SZ: return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY: return RRF_RT_REG_BINARY;
        case REG_DWORD: return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD: return RRF_RT_REG_QWORD;
        default: return 0;
    }
}

bool is_text(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Wide text of a string value as the narrow (UTF-8) form the A functions return.
std::vector<uint8_t> narrow(const std::vector<uint8_t>& wide) {
    // Counts whole UTF-16 units, so an odd last byte is left out: 5 bytes give 2 units.
    std::u16string w(wide.size() / 2, u'\0');
    std::memcpy(w.data(), wide.data(), w.size() * 2);
    std::string s = utf16_to_utf8(w);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Follows the usual two-call pattern: null data asks for the size, and a buffer that is too small
// gets the needed size with ERROR_MORE_DATA and no data. For 6 bytes and *size 4, *size becomes 6.
LSTATUS copy_value(const std::vector<uint8_t>& bytes, void* data, LPDWORD size) {
    if (!data) {
        if (size) *size = static_cast<DWORD>(bytes.size());
        return ERROR_SUCCESS;
    }
    if (!size) return ERROR_INVALID_PARAMETER;
    if (*size < bytes.size()) {
        *size = static_cast<DWORD>(bytes.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    *size = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
}

// Reads a value below a subkey without opening a handle for it. The flags filter on the stored
// type, before any text conversion.
LSTATUS get_value(HKEY h, const std::string& subkey, const std::string& name, DWORD flags,
                  LPDWORD type_out, PVOID data, LPDWORD size, bool ansi) {
    ensure_runtime();
    std::string path;
    if (!key_path(h, subkey, path)) return ERROR_INVALID_HANDLE;
    if (auto f = SIM_FAULT_POINT("win32.RegGetValueW", {{"key", path}, {"name", name}}))
        return static_cast<LSTATUS>(f.code);
    DWORD type = 0;
    std::vector<uint8_t> bytes;
    LSTATUS rc = 0;
    auto fail = [&](LSTATUS code) {
        if ((flags & RRF_ZEROONFAILURE) && data && size) std::memset(data, 0, *size);
        return code;
    };
    if (!find_value(path, name, type, bytes, rc)) return fail(rc);
    if (!(flags & type_bit(type))) return fail(ERROR_UNSUPPORTED_TYPE);
    // Must come before copy_value, so the size reported to an A caller counts UTF-8 bytes and not
    // the stored UTF-16.
    if (ansi && is_text(type)) bytes = narrow(bytes);
    // Set ahead of the copy, so a size query or a short buffer still learns the type.
    if (type_out) *type_out = type;
    rc = copy_value(bytes, data, size);
    return rc == ERROR_SUCCESS ? rc : fail(rc);
}

// Opens or creates a key and puts its path in the handle table. An empty subkey gives a second
// handle to the same key, with its own access.
LSTATUS open_key(HKEY h, const std::string& subkey, REGSAM sam, PHKEY result, LPDWORD disposition,
                 bool create) {
    ensure_runtime();
    std::string path;
    if (!result) return ERROR_INVALID_PARAMETER;
    if (!key_path(h, subkey, path)) return ERROR_INVALID_HANDLE;
    if (auto f = SIM_FAULT_POINT(create ? "win32.RegCreateKeyExW" : "win32.RegOpenKeyExW", {{"key", path}}))
        return static_cast<LSTATUS>(f.code);
    // Seeds the hive first. If a create ran on an unseeded hive, it would add "keys" itself, and
    // load_hive would then take the hive as seeded and skip the seed.
    load_hive();
    bool existed = true;
    if (create) {
        update_json(kHive, [&](json& hive) {
            // Decided within the update that creates the key, so the disposition describes the
            // same hive content that was changed.
            existed = hive["keys"].contains(norm(path));
            if (existed) return false;
            ensure_key(hive, path);
            return true;
        });
        if (!existed) trace::emit("registry.create_key", {{"key", path}});
    } else if (!read_json(kHive, json::object())["keys"].contains(norm(path))) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    std::lock_guard<std::mutex> g(key_table().mutex);
    uintptr_t v = key_table().next;
    key_table().next += 4;
    key_table().keys[v] = OpenKey{path, sam};
    *result = reinterpret_cast<HKEY>(v);
    return ERROR_SUCCESS;
}

// Stores the value under the handle's path, replacing one of the same name. The handle needs
// KEY_SET_VALUE, which predefined roots have.
LSTATUS set_value(HKEY h, const std::string& name, DWORD type, const BYTE* data, DWORD cb, bool ansi) {
    ensure_runtime();
    std::string path;
    REGSAM access = 0;
    if (!key_path(h, "", path, &access)) return ERROR_INVALID_HANDLE;
    if (auto f = SIM_FAULT_POINT("win32.RegSetValueExW", {{"key", path}, {"name", name}}))
        return static_cast<LSTATUS>(f.code);
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // With null data the length is ignored and an empty value is stored.
    std::vector<uint8_t> bytes(data, data + (data ? cb : 0));
    if (ansi && is_text(type)) {
        // Text is kept as UTF-16 whichever form wrote it, so "ab" with its terminator comes in as
        // 3 bytes and is stored as 6. Other types keep their bytes.
        std::u16string w = utf8_to_utf16(std::string(bytes.begin(), bytes.end()));
        const auto* p = reinterpret_cast<const uint8_t*>(w.data());
        bytes.assign(p, p + w.size() * 2);
    }
    load_hive();
    update_json(kHive, [&](json& hive) {
        put_value(hive, path, name, type, bytes);
        return true;
    });
    trace::emit("registry.set", {{"key", path}, {"name", name}, {"type", type}, {"data", hex(bytes.data(), bytes.size())}});
    return ERROR_SUCCESS;
}

// Unlike get_value, it takes no subkey and no type filter: a value of whatever type is returned.
LSTATUS query_value(HKEY h, const std::string& name, LPDWORD type_out, LPBYTE data, LPDWORD size, bool ansi) {
    ensure_runtime();
    std::string path;
    if (!key_path(h, "", path)) return ERROR_INVALID_HANDLE;
    if (auto f = SIM_FAULT_POINT("win32.RegQueryValueExW", {{"key", path}, {"name", name}}))
        return static_cast<LSTATUS>(f.code);
    DWORD type = 0;
    std::vector<uint8_t> bytes;
    LSTATUS rc = 0;
    if (!find_value(path, name, type, bytes, rc)) return rc;
    if (ansi && is_text(type)) bytes = narrow(bytes);
    if (type_out) *type_out = type;
    return copy_value(bytes, data, size);
}

LSTATUS delete_value(HKEY h, const std::string& name) {
    ensure_runtime();
    std::string path;
    if (!key_path(h, "", path)) return ERROR_INVALID_HANDLE;
    if (auto f = SIM_FAULT_POINT("win32.RegDeleteValueW", {{"key", path}, {"name", name}}))
        return static_cast<LSTATUS>(f.code);
    load_hive();
    // Stays "not found" unless the callback really erases the value, which is how the result gets
    // out of the update.
    LSTATUS rc = ERROR_FILE_NOT_FOUND;
    update_json(kHive, [&](json& hive) {
        std::string k = norm(path);
        if (!hive["keys"].contains(k) || !hive["keys"][k]["values"].contains(ascii_lower(name))) return false;
        hive["keys"][k]["values"].erase(ascii_lower(name));
        rc = ERROR_SUCCESS;
        return true;
    });
    return rc;
}

// A null pointer becomes an empty string, which means the handle's own key as a subkey and the
// default value as a value name.
std::string u8(LPCWSTR s) { return s ? utf16_to_utf8(s) : std::string(); }
std::string u8(LPCSTR s) { return s ? std::string(s) : std::string(); }

}  // namespace

extern "C" {

// Both forms reach the same worker and so the same fault point, which carries the W name even for
// A calls.
LSTATUS WINAPI RegGetValueW(HKEY h, LPCWSTR sub, LPCWSTR value, DWORD flags, LPDWORD type, PVOID data, LPDWORD size) {
    return get_value(h, u8(sub), u8(value), flags, type, data, size, false);
}
LSTATUS WINAPI RegGetValueA(HKEY h, LPCSTR sub, LPCSTR value, DWORD flags, LPDWORD type, PVOID data, LPDWORD size) {
    return get_value(h, u8(sub), u8(value), flags, type, data, size, true);
}
// The reserved, class, options and security arguments are ignored; only the access mask is kept
// with the handle.
LSTATUS WINAPI RegCreateKeyExW(HKEY h, LPCWSTR sub, DWORD, LPWSTR, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES,
                               PHKEY result, LPDWORD disposition) {
    return open_key(h, u8(sub), sam, result, disposition, true);
}
LSTATUS WINAPI RegCreateKeyExA(HKEY h, LPCSTR sub, DWORD, LPSTR, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES,
                               PHKEY result, LPDWORD disposition) {
    return open_key(h, u8(sub), sam, result, disposition, true);
}
// Passes no disposition and does not create: a missing key ends in ERROR_FILE_NOT_FOUND.
LSTATUS WINAPI RegOpenKeyExW(HKEY h, LPCWSTR sub, DWORD, REGSAM sam, PHKEY result) {
    return open_key(h, u8(sub), sam, result, nullptr, false);
}
LSTATUS WINAPI RegOpenKeyExA(HKEY h, LPCSTR sub, DWORD, REGSAM sam, PHKEY result) {
    return open_key(h, u8(sub), sam, result, nullptr, false);
}
LSTATUS WINAPI RegSetValueExW(HKEY h, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD cb) {
    return set_value(h, u8(name), type, data, cb, false);
}
LSTATUS WINAPI RegSetValueExA(HKEY h, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD cb) {
    return set_value(h, u8(name), type, data, cb, true);
}
LSTATUS WINAPI RegQueryValueExW(HKEY h, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    return query_value(h, u8(name), type, data, size, false);
}
LSTATUS WINAPI RegQueryValueExA(HKEY h, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    return query_value(h, u8(name), type, data, size, true);
}
LSTATUS WINAPI RegDeleteValueW(HKEY h, LPCWSTR name) { return delete_value(h, u8(name)); }
LSTATUS WINAPI RegDeleteValueA(HKEY h, LPCSTR name) { return delete_value(h, u8(name)); }

LSTATUS WINAPI RegCloseKey(HKEY h) {
    // Predefined roots were never put in the table, so closing one succeeds and changes nothing.
    // Closing another handle twice gives ERROR_INVALID_HANDLE the second time.
    if (!root_name(h).empty()) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(key_table().mutex);
    return key_table().keys.erase(reinterpret_cast<uintptr_t>(h)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"

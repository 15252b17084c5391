// Unified device property model: property keys and types.
#pragma once

#include <windows.h>

// A device property is named by a GUID plus a number, and its value is described by a separate
// type code; the macro at the end defines such keys as constants.
typedef ULONG DEVPROPTYPE;
typedef DEVPROPTYPE* PDEVPROPTYPE;
typedef GUID DEVPROPGUID;
typedef ULONG DEVPROPID;

struct DEVPROPKEY {
    DEVPROPGUID fmtid;
    DEVPROPID pid;
};
typedef DEVPROPKEY* PDEVPROPKEY;
typedef const DEVPROPKEY* PCDEVPROPKEY;
static_assert(sizeof(DEVPROPKEY) == 20);

// Both parts must match, since properties of one group share fmtid and differ only in pid.
inline bool operator==(const DEVPROPKEY& a, const DEVPROPKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

inline constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00000000;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_NULL = 0x00000001;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x00000007;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_GUID = 0x0000000D;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_BOOLEAN = 0x00000011;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012;
// The list bit 0x2000 combined with the string type 0x12.
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING_LIST = 0x00002012;

#define DEFINE_DEVPROPKEY(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8, pid) \
    inline constexpr DEVPROPKEY name = {{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}, pid}

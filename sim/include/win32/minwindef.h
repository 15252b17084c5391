// Base types of the Windows x64 API (LLP64: LONG and DWORD are 32 bits, pointers 64), with the
// SDK's names, sizes and field layouts. WCHAR is a 16-bit char16_t so that UTF-16 text keeps its
// Windows size; wide literals are written u"..." (LW() in project code).
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define APIENTRY
#define CALLBACK
#define WINAPIV
#define CONST const
#define VOID void

// Four bytes wide and not a C++ bool: any nonzero value means success, so test against FALSE or
// zero rather than against TRUE.
typedef int32_t BOOL;
// Fixed-width because the host's own long may be 64 bits, which would shift every record that
// holds a LONG.
typedef int32_t LONG;
typedef int32_t INT;
typedef int32_t* PLONG;
typedef int32_t* LPLONG;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
// One byte, unlike the four-byte BOOL, so swapping the two changes a record's layout.
typedef uint8_t BOOLEAN;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef WORD* PWORD;
typedef USHORT* PUSHORT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef ULONG* PULONG;
typedef int16_t SHORT;
typedef char CHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef uint64_t DWORD64;
typedef uint64_t ULONG64;
typedef int64_t LONG64;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t SIZE_T;
typedef uintptr_t UINT_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LONG_PTR;
typedef intptr_t SSIZE_T;
typedef intptr_t INT_PTR;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
// A distinct C++ type, so WCHAR text does not convert to wchar_t pointers and overloads can tell
// the two apart.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef char* LPSTR;
typedef char* PSTR;
typedef const char* LPCSTR;
typedef const char* PCSTR;
// Signed, so failure codes, which have the top bit set, are negative; zero and positive values are
// successes.
typedef int32_t HRESULT;
typedef LONG LSTATUS;
typedef WORD ATOM;
typedef DWORD LCID;
typedef WORD LANGID;

static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4 && sizeof(WCHAR) == 2);
static_assert(sizeof(ULONG_PTR) == 8 && sizeof(LPARAM) == 8, "the stand-in targets 64-bit hosts");

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// Counts the terminating null, so a buffer of this size holds a path of at most 259 characters.
inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Handles are distinct opaque pointer types, as under STRICT.
#define LUMRA_SIM_DECLARE_HANDLE(name) \
    struct name##__ {                  \
        int unused;                    \
    };                                 \
    typedef struct name##__* name
// Being void*, it accepts the declared handle types without a cast, while going back from HANDLE
// to one of them needs one.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Expands to a struct HWND__ and a pointer to it named HWND. The struct only makes the pointer
// type unique, so passing an HKEY where an HWND is expected does not compile.
LUMRA_SIM_DECLARE_HANDLE(HWND);
LUMRA_SIM_DECLARE_HANDLE(HINSTANCE);
LUMRA_SIM_DECLARE_HANDLE(HKEY);
LUMRA_SIM_DECLARE_HANDLE(SC_HANDLE);
LUMRA_SIM_DECLARE_HANDLE(SERVICE_STATUS_HANDLE);
LUMRA_SIM_DECLARE_HANDLE(HICON);
LUMRA_SIM_DECLARE_HANDLE(HBRUSH);
LUMRA_SIM_DECLARE_HANDLE(HMENU);
LUMRA_SIM_DECLARE_HANDLE(HCURSOR_UNUSED);
// The same type as HINSTANCE, so the two cannot be told apart by overloads.
typedef HINSTANCE HMODULE;
typedef HICON HCURSOR;
typedef HKEY* PHKEY;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
typedef PVOID HDEVNOTIFY;
typedef PVOID HDEVINFO;
typedef int(WINAPI* FARPROC)();

// All bits set, not null, so a null test misses it. It is const and not constexpr because a
// reinterpret_cast is not allowed in a constant expression.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
static_assert(sizeof(GUID) == 16);

// Comparing raw bytes is exact because 4 + 2 + 2 + 8 fills all 16 bytes without padding. Property
// key comparison builds on this operator.
inline bool operator==(const GUID& a, const GUID& b) {
    return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

// DEFINE_GUID defines the name in every unit that uses it; the definition is inline, so the
// INITGUID switch of the SDK is not needed (and harmless when set).
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Three views of the same eight bytes. On a little-endian host a QuadPart of 0x100000002 reads as
// HighPart 1 and LowPart 2, directly or through u. The low half must stay first for this to hold.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
// Differs from LARGE_INTEGER in its unsigned high half, so values with bit 63 set stay positive.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
};
typedef ULARGE_INTEGER* PULARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8);

// Aligned to 4, not 8, so it can sit at offset 4 in a record. Copy both halves into a
// ULARGE_INTEGER for arithmetic instead of casting the pointer to a 64-bit type.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;
typedef FILETIME* LPFILETIME;
static_assert(sizeof(FILETIME) == 8 && alignof(FILETIME) == 4);

// The day of the week stands between month and day, so a positional initializer of year, month,
// day puts the day in the wrong field.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
typedef SYSTEMTIME* PSYSTEMTIME;
typedef SYSTEMTIME* LPSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 16);

struct POINT {
    LONG x;
    LONG y;
};
typedef POINT* PPOINT;
typedef POINT* LPPOINT;
static_assert(sizeof(POINT) == 8);

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    // A 64-bit file position is split in two: 5 GiB, 0x140000000, becomes Offset 0x40000000 and
    // OffsetHigh 1. Pointer overlays both halves, so writing it replaces the position.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(offsetof(OVERLAPPED, InternalHigh) == 8 && offsetof(OVERLAPPED, Offset) == 16 &&
              offsetof(OVERLAPPED, OffsetHigh) == 20 && offsetof(OVERLAPPED, hEvent) == 24);

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* PSECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
// Four bytes of padding follow nLength and four more follow bInheritHandle: 20 bytes of members up
// to the last one round up to 24.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);
static_assert(offsetof(SECURITY_ATTRIBUTES, lpSecurityDescriptor) == 8 &&
              offsetof(SECURITY_ATTRIBUTES, bInheritHandle) == 16);

// A critical section occupies the SDK's 40 bytes; the stand-in keeps its mutex behind the
// first pointer-sized field.
struct RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
};
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION;
typedef RTL_CRITICAL_SECTION* PCRITICAL_SECTION;
typedef RTL_CRITICAL_SECTION* LPCRITICAL_SECTION;
// 8 + 4 + 4 + 8 + 8 + 8 bytes; records that embed a critical section depend on this size.
static_assert(sizeof(CRITICAL_SECTION) == 40);

// The first argument is the low byte: MAKEWORD(0x34, 0x12) gives 0x1234.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
// The first argument is the low word: MAKELONG(0x5678, 0x1234) gives 0x12345678. The high word is
// widened to DWORD before the shift so that its top bit does not overflow a signed int.
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// Takes bits 16 to 31 and drops anything above, so HIWORD(0x12345678) is 0x1234. The result is
// unsigned; a packed negative coordinate must be cast to SHORT.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
// The sublanguage goes above the ten bits of the primary language: LANG_ENGLISH with
// SUBLANG_ENGLISH_US gives (1 << 10) | 9 = 0x409.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
// Pastes the prefix straight onto its argument, so the argument must be a literal; a macro name
// would not be expanded first.
#define TEXT(quote) u##quote
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_ENGLISH_US = 0x01;

// The MSVC C runtime names the project uses, over WCHAR (16-bit) text and Windows paths.
// They live beside the C library's own functions: nothing of the host's C library is replaced.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdio>

#include <minwindef.h>

inline constexpr size_t _TRUNCATE = static_cast<size_t>(-1);
inline constexpr int _O_RDONLY = 0x0000;
inline constexpr int _O_WRONLY = 0x0001;
inline constexpr int _O_RDWR = 0x0002;
inline constexpr int _O_APPEND = 0x0008;
inline constexpr int _O_TEXT = 0x4000;
inline constexpr int _O_BINARY = 0x8000;
inline constexpr int _S_IFDIR = 0x4000;
inline constexpr int _S_IFREG = 0x8000;
inline constexpr int _S_IFMT = 0xF000;

// The time fields are timespec members so that the C library's st_atime/st_mtime/st_ctime
// macros (when <sys/stat.h> defines them) still name them.
struct _stat64 {
    unsigned int st_dev;
    unsigned short st_ino;
    unsigned short st_mode;
    short st_nlink;
    short st_uid;
    short st_gid;
    unsigned int st_rdev;
    long long st_size;
    struct timespec st_atim;
    struct timespec st_mtim;
    struct timespec st_ctim;
};
typedef struct _stat64 _stat_t;

extern "C" {
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t n);
int _wtoi(const WCHAR* s);
long _wtol(const WCHAR* s);
int _stat64(const char* path, struct _stat64* st);
int _wstat64(const WCHAR* path, struct _stat64* st);
int _access(const char* path, int mode);
int _waccess(const WCHAR* path, int mode);
intptr_t _get_osfhandle(int fd);
int _open_osfhandle(intptr_t osfhandle, int flags);
FILE* _fdopen(int fd, const char* mode);
FILE* _wfopen(const WCHAR* path, const WCHAR* mode);
int _wsystem(const WCHAR* command);
int _isatty(int fd);
}  // extern "C"

// MSVC's _stat and _wstat on 64-bit builds take the same record as _stat64.
inline int _stat(const char* path, struct _stat64* st) { return _stat64(path, st); }
inline int _wstat(const WCHAR* path, struct _stat64* st) { return _wstat64(path, st); }

// Wide string functions of the CRT over WCHAR. These are C++ overloads beside the C library's
// wchar_t versions, which keep their meaning.
size_t wcslen(const WCHAR* s);
size_t wcsnlen(const WCHAR* s, size_t max);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsstr(const WCHAR* hay, const WCHAR* needle);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
int wcscpy_s(WCHAR* dest, size_t dest_count, const WCHAR* src);
int wcsncpy_s(WCHAR* dest, size_t dest_count, const WCHAR* src, size_t count);
int wcscat_s(WCHAR* dest, size_t dest_count, const WCHAR* src);
int strcpy_s(char* dest, size_t dest_count, const char* src);
int strncpy_s(char* dest, size_t dest_count, const char* src, size_t count);
int strcat_s(char* dest, size_t dest_count, const char* src);

// Formatting over WCHAR with the %s (wide), %S (narrow), %c, %d, %i, %u, %x, %X, %ld, %lu,
// %lld, %llu, %llx, %p and %% conversions, widths, precision, '-' and '0' flags. As in the
// MSVC CRT, only _snwprintf_s with _TRUNCATE cuts the text (returning -1); a swprintf_s
// whose text does not fit empties the buffer and calls the invalid-parameter handler, which
// ends the process with a diagnostic.
int swprintf_s(WCHAR* buffer, size_t size, const WCHAR* format, ...);
int _snwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, ...);
int sprintf_s(char* buffer, size_t size, const char* format, ...);
int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...);

template <size_t N>
int swprintf_s(WCHAR (&buffer)[N], const WCHAR* format, auto... args) {
    return swprintf_s(buffer, N, format, args...);
}
template <size_t N>
int wcscpy_s(WCHAR (&dest)[N], const WCHAR* src) {
    return wcscpy_s(dest, N, src);
}

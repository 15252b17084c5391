// Time sources; all of them follow the simulated clock.
#include <time.h>

#include <windows.h>

#include "lumrasim/clock.h"
#include "lumrasim/runtime.h"
#include "win32_internal.h"

using namespace lumra::sim;

namespace {

// Converts the simulated wall clock to and from the Win32 time structures and derives the tick and
// performance counters from the simulated running time. A FILETIME counts 100 ns units from 1601,
// so each conversion shifts by kEpochDelta to or from Unix time. Both SYSTEMTIME getters and
// FileTimeToSystemTime share to_systemtime.
constexpr uint64_t kEpochDelta = 116444736000000000ull;  // 1601-01-01 to 1970-01-01 in 100 ns

void to_systemtime(int64_t unix_ns, bool local, SYSTEMTIME* st) {
    time_t secs = static_cast<time_t>(unix_ns / 1000000000);
    struct tm tm {};
    if (local)
        localtime_r(&secs, &tm);
    else
        gmtime_r(&secs, &tm);
    // struct tm counts years from 1900 and months from 0, whereas SYSTEMTIME holds the real year
    // and months 1 to 12.
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    st->wSecond = static_cast<WORD>(tm.tm_sec);
    st->wMilliseconds = static_cast<WORD>((unix_ns / 1000000) % 1000);
}

}  // namespace

extern "C" {

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
    ensure_runtime();
    uint64_t t = static_cast<uint64_t>(clock::wall_ns() / 100) + kEpochDelta;
    ft->dwLowDateTime = static_cast<DWORD>(t);
    ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

void WINAPI GetSystemTime(LPSYSTEMTIME st) {
    ensure_runtime();
    to_systemtime(clock::wall_ns(), false, st);
}

void WINAPI GetLocalTime(LPSYSTEMTIME st) {
    ensure_runtime();
    to_systemtime(clock::wall_ns(), true, st);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    uint64_t t = (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    if (t < kEpochDelta || t >= 0x8000000000000000ull) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    to_systemtime(static_cast<int64_t>(t - kEpochDelta) * 100, false, st);
    return TRUE;
}

// Treats the fields as UTC and ignores wDayOfWeek.
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    struct tm tm {};
    tm.tm_year = st->wYear - 1900;
    tm.tm_mon = st->wMonth - 1;
    tm.tm_mday = st->wDay;
    tm.tm_hour = st->wHour;
    tm.tm_min = st->wMinute;
    tm.tm_sec = st->wSecond;
    if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wYear < 1601) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t secs = timegm(&tm);
    // Before 1970 secs is negative; the unsigned cast wraps and adding the delta wraps back.
    // 1601-01-01 gives -116444736000000000, which ends as 0.
    uint64_t t = static_cast<uint64_t>(secs * 10000000 + st->wMilliseconds * 10000) + kEpochDelta;
    ft->dwLowDateTime = static_cast<DWORD>(t);
    ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
    return TRUE;
}

ULONGLONG WINAPI GetTickCount64() {
    ensure_runtime();
    return clock::now_ns() / 1000000;
}

// Keeps the low 32 bits, so the value wraps to 0 about every 49.7 days.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.QueryPerformanceCounter")) return fail_with(f);
    // Counts 100 ns units, which must match the 10,000,000 per second that
    // QueryPerformanceFrequency reports: 1 ms is 10,000 counts.
    count->QuadPart = static_cast<LONGLONG>(clock::now_ns() / 100);
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* freq) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.QueryPerformanceFrequency")) return fail_with(f);
    freq->QuadPart = 10000000;
    return TRUE;
}

}  // extern "C"

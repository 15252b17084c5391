/*
 * Converts program versions between text and one sortable 64-bit number, and makes identifiers for
 * stored records. A version text is split by a pattern, its digits are converted with saturation,
 * the build is capped, and pack_version checks the ranges before shifting the parts together. An
 * identifier combines the milliseconds since the reference time, bits derived from the performance
 * counter and the kind. The last millisecond used is shared state under a mutex, which keeps
 * successive identifiers apart.
 */
#include "lumraserver/core/config_versions.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <regex>

#include "lumraserver/host/reference_time.h"
#include "lumraserver/host/version.h"
#include "lumraserver/platform/bugcheck.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/win_api.h"

namespace lumra {

// Each limit is the width of the part's field, so no part can spill into its neighbour: 1.2.6-185
// becomes 0x102000600B9. The checks run from major to build, and the first one that fails gives
// the bugcheck number.
uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
    if (major >= 256) bugcheck("lumra_version", 35);
    if (minor >= 256) bugcheck("lumra_version", 36);
    if (patch >= 65536) bugcheck("lumra_version", 37);
    if (build >= 65536) bugcheck("lumra_version", 38);
    return major << kVersionMajorShift | minor << kVersionMinorShift | patch << kVersionPatchShift |
           build;
}

std::string version_text(uint64_t packed) {
    return std::to_string((packed >> kVersionMajorShift) & 0xFF) + "." +
           std::to_string((packed >> kVersionMinorShift) & 0xFF) + "." +
           std::to_string((packed >> kVersionPatchShift) & 0xFFFF) + "-" +
           std::to_string(packed & 0xFFFF);
}

namespace {

// A decimal group of the version pattern; digits beyond what 64 bits hold saturate, so that
// the range checks of pack_version see a value out of range instead of a wrapped one.
uint64_t decimal(const std::string& digits) {
    uint64_t value = 0;
    for (char c : digits) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the sum cannot wrap. After 1844674407370955161 a digit 5
        // still fits and gives UINT64_MAX itself; a digit 6 saturates.
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

int64_t parse_version_text(const std::string& text) {
    // The middle group is greedy, so the build is taken after the last hyphen that a digit
    // follows: "1.2.6-rc1-12" gives build 12. The pattern is compiled once, on the first call.
    static const std::regex pattern(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$)",
                                    std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) {
        log()->error("Faile to parse Lumra version string: {}", text);
        return -1;
    }
    const uint64_t major = decimal(match[1]);
    const uint64_t minor = decimal(match[2]);
    const uint64_t patch = decimal(match[3]);
    uint64_t build = decimal(match[5]);
    log()->debug("Lumra running version: {}.{}.{}{}-{}", major, minor, patch, match[4].str(),
                 build);
    // Capped here because pack_version would end the process for a larger build. Major, minor and
    // patch have no cap and do reach that check.
    if (build > kMaxBuildNumber) {
        log()->warn("Local build number {} detected; Build number set to {}", build,
                    kMaxBuildNumber);
        build = kMaxBuildNumber;
    }
    // A packed version stays below 2^48, so the signed result is never negative and -1 remains
    // free for failure.
    return static_cast<int64_t>(pack_version(major, minor, patch, build));
}

int64_t parse_running_version() { return parse_version_text(version_text()); }

namespace {

// The reference time: 2021-01-01 00:00:00 as local calendar time without daylight saving,
// taken once (by the program before wmain).
std::chrono::system_clock::time_point unique_id_base() {
    return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(reference_time()));
}

int64_t milliseconds_since_base() {
    using ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // 100 ns
    const auto elapsed =
        std::chrono::duration_cast<ticks>(clock::system_now() - unique_id_base()).count();
    // Integer division drops the part below a millisecond: 12345679 ticks become 1234 ms.
    return elapsed / 10000;
}

// The sub-second part of the performance counter in nanoseconds, below 10^9.
uint64_t performance_counter_nanoseconds() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    // A failure yields 0 rather than an error, so an identifier is still made, with fixed instead
    // of varying bits.
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
        log()->error("QueryPerformanceFrequency failed: {}", GetLastError());
        return 0;
    }
    if (!QueryPerformanceCounter(&counter)) {
        log()->error("QueryPerformanceCounter failed: {}", GetLastError());
        return 0;
    }
    const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    // Whole seconds are removed before scaling to keep the product small. At 10 MHz a counter of
    // 123456789 leaves 3456789 ticks, which is 345678900 ns.
    const uint64_t sub_second = static_cast<uint64_t>(counter.QuadPart) % f;
    // sub_second < f, so sub_second * 10^9 fits for any frequency below 1.8e10 Hz.
    const uint64_t nanoseconds = (sub_second * 1000000000ULL + f / 2) / f;
    // Rounding to nearest can reach a full second at high frequencies, for example at 3 GHz with a
    // remainder of f - 1, so the result is clamped.
    return nanoseconds < 1000000000ULL ? nanoseconds : 999999999ULL;
}

}  // namespace

uint64_t make_unique_id(uint32_t kind) {
    static std::mutex mutex;
    static int64_t previous_ms = -1;  // guarded by mutex
    std::lock_guard<std::mutex> lock(mutex);

    int64_t ms = milliseconds_since_base();
    // The lock is held while sleeping, so concurrent callers queue up and each one gets a
    // millisecond different from that of the caller before it.
    while (ms == previous_ms) {
        clock::sleep_for(std::chrono::milliseconds(1));
        ms = milliseconds_since_base();
    }
    previous_ms = ms;

    // The counter value is below the modulus 2147483647, so the remainder leaves it unchanged. The
    // standard turns a seed of 0 into 1, whose first output 48271 gives the bits 0x8F.
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
        performance_counter_nanoseconds() % std::minstd_rand::modulus));
    const uint64_t random_bits = generator() & 0xFF;
    // The mask keeps a large kind out of the random bits, and bits 14 to 21 stay zero. Millisecond
    // 1, random bits 0x8F and kind 1 give 0x4023C1.
    return static_cast<uint64_t>(ms) << 22 | random_bits << 6 | (kind & 0x3F);
}

const char* product_text() { return product_line(); }

}  // namespace lumra

/*
 * Lets mktime turn a fixed local date into Unix seconds and keeps the first result.
 */
#include "lumraserver/host/reference_time.h"

#include <ctime>

namespace lumra {

int64_t compute_reference_time() {
    std::tm local{};
    // Years count from 1900, so this stores 121.
    local.tm_year = 2021 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 1;
    local.tm_isdst = 0;
    return static_cast<int64_t>(std::mktime(&local));
}

int64_t reference_time() {
    static const int64_t time = compute_reference_time();
    return time;
}

}  // namespace lumra

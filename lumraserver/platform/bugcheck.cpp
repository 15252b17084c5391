/*
 * Logs the failed check, flushes so the line survives, then exits.
 */
#include "bugcheck.h"

#include <cstdlib>

#include "logger.h"

namespace lumra {

void bugcheck(const char* where, int code) {
    log()->error("BUGCHECK FAILED: {} : {}", where, code);
    log()->flush();
    std::exit(999);
}

}  // namespace lumra

#include "lumraserver/core/bugcheck.h"

#include <cstdlib>

#include "lumraserver/platform/logger.h"

namespace lumra {

void bugcheck_failed(const char* what, int check) {
    auto logger = log();
    logger->error("BUGCHECK FAILED: {} : {}", what, check);
    logger->flush();
    // No static destructors or exit handlers: other threads may still run on the broken state.
    std::_Exit(kBugcheckExitCode);
}

}  // namespace lumra

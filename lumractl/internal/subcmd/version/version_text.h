// The client's version text, fixed when the program is built.
#pragma once

#include <string>

// Both come from the build, which gives the storage service the same texts.
#if !defined(LUMRACTL_PRODUCT_LINE) || !defined(LUMRACTL_BUILD_VERSION)
#error "the build defines LUMRACTL_PRODUCT_LINE and LUMRACTL_BUILD_VERSION"
#endif

namespace lumractl::subcmd {

inline std::string client_version_text() {
    return std::string(LUMRACTL_PRODUCT_LINE) + " " + LUMRACTL_BUILD_VERSION;
}

}  // namespace lumractl::subcmd

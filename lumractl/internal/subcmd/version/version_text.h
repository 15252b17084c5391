// The client's version text, fixed when the program is built.
#pragma once

#include <string>

#ifndef LUMRACTL_PRODUCT_LINE
#define LUMRACTL_PRODUCT_LINE "Vantorix SE"
#endif
#ifndef LUMRACTL_BUILD_VERSION
#define LUMRACTL_BUILD_VERSION "1.2.6-185.ged154bd7.ad89"
#endif

namespace lumractl::subcmd {

inline std::string client_version_text() {
    return std::string(LUMRACTL_PRODUCT_LINE) + " " + LUMRACTL_BUILD_VERSION;
}

}  // namespace lumractl::subcmd

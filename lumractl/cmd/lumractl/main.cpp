#include <string>
#include <vector>

#include "cmd/lumractl/root.h"
#include "internal/winsys/winsys.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    int code = lumractl::run(args);
    lumractl::winsys::record_exit_code(static_cast<std::uint32_t>(code));
    return code;
}

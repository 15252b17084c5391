#include <cstdint>
#include <string>
#include <vector>

#include "cmd/lumractl/root.h"
#include "internal/winsys/winsys.h"

namespace {

int run_and_record(const std::vector<std::string>& args) {
    int code = lumractl::run(args);
    lumractl::winsys::record_exit_code(static_cast<std::uint32_t>(code));
    return code;
}

}  // namespace

#ifdef _WIN32
// The arguments as the user typed them, whatever the console's code page.
int wmain(int argc, wchar_t** argv) {
    return run_and_record(lumractl::winsys::utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) {
    return run_and_record(std::vector<std::string>(argv, argv + argc));
}
#endif

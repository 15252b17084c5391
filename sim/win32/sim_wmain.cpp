// main() for programs whose entry is wmain: the arguments become UTF-16, and the whole exit
// code is recorded for a parent on the simulated host before the process ends.
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "lumrasim/process.h"
#include "lumrasim/runtime.h"
#include "lumrasim/text.h"

int wmain(int argc, WCHAR** argv);

int main(int argc, char** argv) {
    std::vector<std::u16string> wide;
    wide.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) wide.push_back(lumra::sim::utf8_to_utf16(argv[i]));
    std::vector<WCHAR*> wargv;
    for (auto& w : wide) wargv.push_back(w.data());
    wargv.push_back(nullptr);
    lumra::sim::ensure_runtime();
    int code = wmain(argc, wargv.data());
    std::fflush(nullptr);
    lumra::sim::process::record_exit_code(static_cast<uint32_t>(code));
    return code;
}

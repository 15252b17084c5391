// Before the entry runs, the process's standard-output handle is pointed at
// "logs\lumra_server.stdout.log" under the install folder, with one time-stamped marker line
// appended per start. Formatted output of the C library ("-v", "uninstall") stays on the
// standard output the process inherited; the logger's console sink, created later from the
// current handle, writes into the file.
#pragma once

#include <string>

#include "lumraserver/platform/win_api.h"

namespace lumra {

class StdoutLog {
  public:
    StdoutLog();
    ~StdoutLog();
    StdoutLog(const StdoutLog&) = delete;
    StdoutLog& operator=(const StdoutLog&) = delete;

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::string path_;
};

// "========[YYYY-MM-DD.HH:MM:SS]========\n" in local time.
std::string stdout_log_marker(time_t now);

}  // namespace lumra

// Process creation on the simulated host. Nothing of the host runs: a command line is either a
// project program (the program table maps its Windows image path to a built binary, which runs
// as a child process on the same state directory) or a scripted command answered by the stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumra::sim::process {

// Maps a Windows image path ("C:\Program Files\Vantorix\bin\lumra_server.exe") to a host binary.
// The table also comes from the description ("windows.programs": {image: binary}) and from
// LUMRA_SIM_PROGRAMS (JSON object of the same form).
void set_program(const std::string& windows_image, const std::string& host_binary);
void clear_programs();

struct Script {
    std::string pattern;  // ECMAScript regular expression over the whole command line
    std::string out;
    std::string err;
    int exit_code = 0;
    uint64_t delay_ms = 0;  // sim time before the pseudo-process ends
};
// Later entries win over earlier ones and over the defaults.
void add_script(const Script& script);
void clear_scripts();

// The command interpreter: strips redirections, answers from the script table (9009 for an
// unknown command), records the line. Never runs anything.
int system(const char* command);

// Every command line given to system() or CreateProcess: [{t_ms, via, line, tid, exit}].
nlohmann::json command_log();
void clear_command_log();
// diskperf state: true once "diskperf.exe -Y" ran last, false after "-N" (true initially).
bool disk_counters_on();

// Called by sim_wmain and the client's entry before exiting, so that the parent sees the full
// 32-bit exit code.
void record_exit_code(uint32_t code);

}  // namespace lumra::sim::process

// Running an external command and collecting its standard output.
#pragma once

#include <string>

// Runs the command line as a new process, with its standard output captured into out, and
// waits for it to end. Returns 0, or -40 when the pipe or the process cannot be created. The
// command's exit code is not part of the result.
int os_exec(const std::string& command_line, std::string& out);

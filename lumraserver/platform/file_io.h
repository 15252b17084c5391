// Reading and replacing whole files.
#pragma once

#include <string>

#include "win_api.h"

// Reads the whole file. With trim, trailing blanks, tabs, CR and LF are dropped. Returns 0 or
// the negated system error code (-2 for a missing file; out is left as it was then).
int lumra_os_read_file(const std::string& path, std::string& out, bool trim);

// Creates or replaces the file with the text, keeping an existing file's attributes, and
// flushes it. Returns 0 or the negated system error code.
int lumra_os_write_file(const std::string& path, const std::string& text);

// Closes the handle unless it is null or INVALID_HANDLE_VALUE, then marks it invalid.
void close_and_invalidate_handle(HANDLE& handle);

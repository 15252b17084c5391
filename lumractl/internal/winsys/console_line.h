// A line of input read so that Ctrl-C at the console ends the wait instead of the process:
// the prompts of the interactive commands then end with their failure line.
#pragma once

#include <istream>
#include <string>

namespace lumractl::winsys {

enum class LineRead {
    kLine,         // a line, without its line end
    kEnd,          // the input ended
    kInterrupted,  // Ctrl-C (or Ctrl-Break) came first
};

// One line of in. Only while it waits does a console interrupt go to the client instead of
// ending it. A line still being typed when the interrupt came goes to the next read of the
// same stream.
LineRead read_interruptible_line(std::istream& in, std::string* line);

// One line typed on the console without echo, the same way; kEnd also when the standard input
// is not a console.
LineRead read_interruptible_hidden_line(std::string* line);

// Waits until a read that an interrupt left behind has ended (its source gave a line or
// ended); at once when there is none.
void wait_for_abandoned_read();

}  // namespace lumractl::winsys

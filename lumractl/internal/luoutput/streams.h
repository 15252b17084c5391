// The two streams the client writes to and the output format it writes in. Results go to
// the output stream, status lines and usage to the error stream. Both are replaceable so
// that a command can redirect its output and tests can read what a user would see.
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace lumractl::luoutput {

std::ostream& out();
std::ostream& err();
// nullptr restores the process's standard streams.
void set_streams(std::ostream* out, std::ostream* err);

// The stream the prompts and confirmations read from; nullptr restores standard input.
std::istream& in();
void set_input(std::istream* in);
// True when in() is the process's standard input.
bool input_is_stdin();

// The configuration key "format", filled from --format: "default" or "json" pass the
// service check; every output routine reads it.
const std::string& format();
void set_format(std::string format);

}  // namespace lumractl::luoutput

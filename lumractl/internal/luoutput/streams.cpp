/*
 * Keeps the process-wide streams and the format name; a null pointer stands for the standard
 * stream, and the getters resolve it on each call.
 */
#include "internal/luoutput/streams.h"

#include <iostream>

namespace lumractl::luoutput {
namespace {

// Borrowed, not owned: a stream set here must live until it is replaced.
std::ostream* g_out = nullptr;
std::ostream* g_err = nullptr;
std::istream* g_in = nullptr;
std::string g_format = "default";

}  // namespace

std::ostream& out() { return g_out != nullptr ? *g_out : std::cout; }
std::ostream& err() { return g_err != nullptr ? *g_err : std::cerr; }

void set_streams(std::ostream* o, std::ostream* e) {
    g_out = o;
    g_err = e;
}

std::istream& in() { return g_in != nullptr ? *g_in : std::cin; }
void set_input(std::istream* i) { g_in = i; }
bool input_is_stdin() { return g_in == nullptr; }

const std::string& format() { return g_format; }
void set_format(std::string f) { g_format = std::move(f); }

}  // namespace lumractl::luoutput

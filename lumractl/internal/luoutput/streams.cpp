#include "internal/luoutput/streams.h"

#include <iostream>

namespace lumractl::luoutput {
namespace {

std::ostream* g_out = nullptr;
std::ostream* g_err = nullptr;
std::string g_format = "default";

}  // namespace

std::ostream& out() { return g_out != nullptr ? *g_out : std::cout; }
std::ostream& err() { return g_err != nullptr ? *g_err : std::cerr; }

void set_streams(std::ostream* o, std::ostream* e) {
    g_out = o;
    g_err = e;
}

const std::string& format() { return g_format; }
void set_format(std::string f) { g_format = std::move(f); }

}  // namespace lumractl::luoutput

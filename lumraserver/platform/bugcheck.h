// A violated internal invariant: logged with where it was found, then the process ends with
// code 999 (the service cannot go on in a state it does not understand).
#pragma once

namespace lumra {

[[noreturn]] void bugcheck(const char* where, int code);

}  // namespace lumra

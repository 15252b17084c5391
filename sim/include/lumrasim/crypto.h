// Hooks of the data-protection stand-in.
#pragma once

#include <string>

namespace lumra::sim::crypto {

// Replaces the machine key (32 bytes) as if the blob came from another machine; an empty
// key makes a new random one at the next use.
void set_machine_key(const std::string& key);
std::string machine_key();

}  // namespace lumra::sim::crypto

// Internals of the simulated COM and WMI subset.
#pragma once

#include <wbemidl.h>

namespace lumra::sim::wmi {

bool com_initialised_here();
// A new WMI locator with one reference.
IWbemLocator* make_locator();
// COM is torn down in the process: every object still alive is reported as leaked (once).
void check_leaks_at_teardown();

}  // namespace lumra::sim::wmi

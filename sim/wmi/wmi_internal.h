// Internals of the simulated COM and WMI subset.
#pragma once

#include <wbemidl.h>

namespace lumra::sim::wmi {

bool com_initialised_here();
// A new WMI locator with one reference.
IWbemLocator* make_locator();

}  // namespace lumra::sim::wmi

// The simulated COM/WMI subset as tests see it: the COM objects alive now and the ones found
// still alive when COM was torn down in the process (leaks), each reported once, also as the
// trace record "wmi.leak".
//
// Fault points (rules of the fault engine, lumrasim/faults.h):
//   wmi.ConnectServer      {"namespace"}                       fail
//   wmi.ExecQuery          {"namespace", "class"}              fail
//   wmi.GetObject          {"namespace", "path"}               fail
//   wmi.CreateInstanceEnum {"namespace", "class"}              fail
//   wmi.Next               {"namespace", "class", "index"}     fail, drop (that instance is
//                          missing), hang (until the rule is removed, or for a finite time-out
//                          of the caller at most that long, then WBEM_S_TIMEDOUT), delay
//   wmi.ExecMethod         {"method", "netfn", "cmd", "responder"}   fail (no output), hang
//                          (until the rule is removed), delay
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumra::sim::wmi {

struct LeakedObject {
    std::string
        kind;  // "IWbemLocator", "IWbemServices", "IEnumWbemClassObject", "IWbemClassObject"
    uint32_t refs = 0;  // references still held when COM was torn down
};

// COM objects handed out and not yet released to zero references.
size_t live_objects();
// Objects found alive at a COM teardown since the last clear, oldest first.
std::vector<LeakedObject> leaks();
void clear_leaks();

}  // namespace lumra::sim::wmi

// Whether the trace records what comes with every request of a data path (the miniport's
// envelopes with their bytes). Those records are built and kept only while request tracing is
// on: from the start of a process with LUMRA_SIM_TRACE_REQUESTS=1 in its environment, or after
// set_requests(true). Every other record of the trace is kept always.
#pragma once

namespace lumra::sim::trace {

bool requests();
void set_requests(bool on);

}  // namespace lumra::sim::trace

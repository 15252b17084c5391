// The processor of the simulated machine a thread runs on. The machine has its own processor
// count (its description's cpu_nr), which need not be the host's: a thread runs on the processor
// its host CPU stands for, and a thread whose affinity is set (SetThreadAffinityMask) runs on the
// processors of its mask only, as on Windows.
#pragma once

namespace lumra::sim {

// The processor, of the first `processors` of the machine, the calling thread runs on now
// (0 .. processors - 1).
int current_processor(int processors);

}  // namespace lumra::sim

// The persistent health counters of the simulated NVMe controllers (the SMART / health log's
// moving part), shared by the controller model of the miniport owner and the system driver's
// protocol queries of any process. A sim boot counts a power cycle of every controller, and
// an unsafe shutdown of one that was enabled without a completed shutdown; so does the end of
// an owner that left its controller so.
#pragma once

#include <string>

#include "lumrasim/nvme_model.h"

namespace lumra::sim {

// False in a process without a state directory of its own (the counters then live in memory).
bool nvme_health_persistent();
// The counters of controller `name` for the model that serves it in this process.
NvmeHealthCounters nvme_health_take(const std::string& name);
// `powered`: enabled and not shut down, so that losing the controller now is unsafe.
void nvme_health_save(const std::string& name, const NvmeHealthCounters& counters, bool powered);
// The counters as they stand, for answers without a live model.
NvmeHealthCounters nvme_health_view(const std::string& name);
// One read or write of the system driver's disk of controller `name` (the controller model
// does not run then): counted at once for this process's views, kept in the state directory
// at most a second later and at nvme_health_flush.
void nvme_health_count_io(const std::string& name, bool write, uint64_t bytes, uint64_t busy_ns);
// Writes the counts of nvme_health_count_io still held in memory for `name`.
void nvme_health_flush(const std::string& name);

}  // namespace lumra::sim

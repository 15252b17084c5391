// PCI location and NUMA node of an NVMe controller found by its NQN.
#pragma once

#include <cstdint>
#include <string>

#include "string_convert.h"

// Fills the 8-byte location (function, device, bus, 32-bit domain, zero) from a device's
// location text; all zero when the text has another form.
void parse_pci_location(const lumra::WString& text, uint64_t& location);

// The controller's location (list 0: system driver, 1: product driver).
int lumra_os_nvme_get_bdf(const std::string& nqn, uint64_t& location, bool bound);
// The location of the controller's parent device: the slot of the drive bay.
int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t& location, bool bound);
// Looked up on the system driver first, then on the product driver; -2 when neither has it.
int lumra_os_nvme_get_numa_node(const std::string& nqn, int32_t& node);

// Moving NVMe controllers between the system's NVMe driver (stornvme) and the product's
// driver ("Lumra NVMe Controller"). Binds and unbinds are serialised by one process-wide lock.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "string_convert.h"

// Switches the controller behind the storage-port interface path. 0 when it was switched or
// already in place; -2 when the device cannot be opened or no suitable driver is listed for
// it (nothing changed); -22 for any later failure.
int lumra_os_nvme_switch_driver(const lumra::WString& path, bool bind);

// Builds the lock that serialises binds and unbinds; the program does so before wmain, with its
// other start-up objects. Otherwise the first switch builds it.
void lumra_os_build_switch_lock();

// By NQN: bind moves a controller of the system driver to the product driver (already bound
// counts as done); unbind gives a bound one back.
int lumra_os_nvme_bind(const std::string& nqn);
int lumra_os_nvme_unbind(const std::string& nqn);
// Gives back the controller at the path; name only appears in the log.
int lumra_os_nvme_unbind_path(const std::string& name, const std::string& path);

// Gives back every bound controller whose NQN could be read and is none of the identifiers
// (the configured drives). A controller that cannot be identified is kept: it may be a
// configured member that does not answer at this moment. 0, or the listing's error.
int lumra_os_nvme_unbind_unused(const std::vector<std::string>& identifiers);

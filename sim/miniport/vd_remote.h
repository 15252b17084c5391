// Raw I/O and the disk control codes on a VD disk from a process that does not own the
// miniport: the owner serves vd.open / vd.io / vd.close on its control socket, and other
// processes get a remote handle whose calls become those messages. The owner opens its own
// handle with the access the remote open asked for, so both routes answer alike.
#pragma once

#include <memory>

#include "lumrasim/device_object.h"
#include "lumrasim/devtree.h"

namespace lumra::sim {

// The owner's handlers (registered once per process).
void register_vd_handlers();
// A remote handle to the VD disk of `node`, owned by another process.
uint32_t open_remote_vd(const Devnode& node, const DeviceOpenRequest& request,
                        std::shared_ptr<DeviceObject>& out);

}  // namespace lumra::sim

// The per-process queue of device events: one thread hands them to the listeners, one at a
// time and in the order they were raised, so a listener may change the tree (and so raise
// further events) without re-entering itself.
#pragma once

#include "lumrasim/devtree.h"

namespace lumra::sim {

void enqueue_device_event(const DeviceEvent& event);
// Starts the thread that notices changes other processes make to the tree.
void start_devtree_watcher();

}  // namespace lumra::sim

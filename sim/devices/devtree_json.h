// JSON form of devnodes as <state>/devtree.json stores them.
#pragma once

#include <nlohmann/json.hpp>

#include "lumrasim/devtree.h"

namespace lumra::sim {

nlohmann::json devnode_to_json(const Devnode& n);
Devnode devnode_from_json(const nlohmann::json& j);
nlohmann::json driver_to_json(const DriverDesc& d);
DriverDesc driver_from_json(const nlohmann::json& j);

}  // namespace lumra::sim

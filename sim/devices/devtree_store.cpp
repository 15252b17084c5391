/*
 * Loads and saves the device tree below a state root, as a JSON document plus a separate counter
 * with its generation. The counter can be read alone, so a change is noticed without parsing the
 * tree.
 */
#include "devtree_store.h"

#include "../machine/state_files.h"
#include "devtree_json.h"

namespace lumra::sim {

using nlohmann::json;

DevtreeFile read_devtree_file(const std::string& root) {
    DevtreeFile f;
    const json j = state_files::read_json(root + "/devtree.json");
    if (j.is_null()) return f;
    f.generation = j.value("generation", uint64_t{0});
    f.next_pdo = j.value("next_pdo", uint64_t{0x20});
    // One node that devnode_from_json refuses makes the whole read throw; it is not skipped.
    for (const auto& n : j.value("nodes", json::array())) f.nodes.push_back(devnode_from_json(n));
    return f;
}

void write_devtree_file(const std::string& root, const DevtreeFile& f) {
    json nodes = json::array();
    for (const auto& n : f.nodes) nodes.push_back(devnode_to_json(n));
    state_files::write_json_atomic(root + "/devtree.json",
                                   {{"generation", f.generation}, {"next_pdo", f.next_pdo}, {"nodes", nodes}});
    state_files::write_counter(root + "/devtree.gen", f.generation);
}

uint64_t read_devtree_generation(const std::string& root) {
    return state_files::read_counter(root + "/devtree.gen");
}

}  // namespace lumra::sim

// <state>/devtree.json and <state>/devtree.gen: the stored form of the device tree.
#pragma once

#include <string>
#include <vector>

#include "lumrasim/devtree.h"

namespace lumra::sim {

struct DevtreeFile {
    uint64_t generation = 0;
    uint64_t next_pdo = 0x20;  // counter of "\Device\000000NN" names, never reused
    std::vector<Devnode> nodes;
};

// Reads the stored tree; an absent file gives an empty tree of generation 0.
DevtreeFile read_devtree_file(const std::string& root);
// devtree.json first, then devtree.gen, so a reader that sees the new generation also finds
// the new tree.
void write_devtree_file(const std::string& root, const DevtreeFile& f);
uint64_t read_devtree_generation(const std::string& root);

std::vector<Devnode> devnodes_of_machine(const Machine& m);
std::string devtree_pdo_name(uint64_t counter);

}  // namespace lumra::sim

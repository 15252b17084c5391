// The local NVMe subsystems by NQN, with an index from each namespace's WWID.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct NVMeController {
    std::string name;       // "ctrl"
    std::string address;    // PCI location, "%.4x:%.2x:%.2x.%.1x"
    std::string transport;  // "pcie"
    std::string path;       // device path of the disk
    int32_t numa_node = -1;
};

struct NVMeNamespace {
    std::string kind;  // "ns"
    int32_t nsid = 1;
    std::string wwid;  // empty when it cannot be read
    uint64_t size = 0;  // bytes
    std::string path;
};

struct NVMeNamespaceRef {
    std::string nqn;
    int32_t nsid = 1;
};

struct NVMeSubsystem {
    std::string vendor;
    std::string nqn;
    std::string model;
    std::string serial;
    std::string firmware;
    std::map<int32_t, NVMeNamespace> namespaces;
    std::map<std::string, NVMeController> controllers;

    // Of the first controller in key order; empty / -1 without controllers.
    std::string address() const;
    int32_t numa_node() const;
    // True when no controller is reached over PCI Express (also when there is none).
    bool is_fabric() const;
};

struct NVMeSubsystemList {
    std::map<std::string, NVMeSubsystem> subsystems;
    std::map<std::string, NVMeNamespaceRef> wwid_index;
};

// 0, or the error of the disk enumeration; disks that cannot be read are left out.
int lumra_os_nvme_list_subsystems(NVMeSubsystemList& out);

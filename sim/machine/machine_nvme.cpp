/*
 * Translates a parsed NVMe controller into the description the controller model takes, narrowing
 * fields to the model's widths and resolving image paths against the state directory. It validates
 * nothing itself and relies on the limits parse_machine has already enforced.
 */
#include "lumrasim/machine_nvme.h"

#include <algorithm>

namespace lumra::sim {

NvmeModelDesc nvme_model_desc(const NvmeControllerDesc& c) {
    NvmeModelDesc d;
    d.name = c.name;
    d.subnqn = c.subnqn;
    d.vid = c.vid;
    d.ssvid = c.ssvid;
    d.sn = c.sn;
    d.mn = c.mn;
    d.fr = c.fr;
    d.ver = c.ver;
    const std::string root = machine_state_root();
    for (const auto& ns : c.namespaces) {
        NvmeModelNamespace m;
        m.nsid = ns.nsid;
        m.bytes = ns.bytes;
        m.lbads = static_cast<uint8_t>(ns.lbads);
        // An absolute path is kept; "disks/a.img" under root "/s" becomes "/s/disks/a.img", the
        // same file build_disk_images creates.
        m.backing_file = ns.backing_file.empty() || ns.backing_file[0] == '/' ? ns.backing_file
                                                                               : root + "/" + ns.backing_file;
        m.nguid = ns.nguid;
        m.eui64 = ns.eui64;
        d.namespaces.push_back(m);
    }
    // check_nvme limits MQES and the I/O queue count to 65535, so neither loses bits in its cast.
    d.mqes = static_cast<uint16_t>(c.mqes);
    d.to = static_cast<uint8_t>(c.to);
    d.dstrd = static_cast<uint8_t>(c.dstrd);
    d.mpsmin = static_cast<uint8_t>(c.mpsmin);
    // Equal minimum and maximum leave the host a single memory page size.
    d.mpsmax = d.mpsmin;
    d.mdts = static_cast<uint8_t>(c.mdts);
    d.granted_io_queues = static_cast<uint16_t>(c.io_queues);
    d.oacs = static_cast<uint16_t>(c.oacs);
    d.oncs = static_cast<uint16_t>(c.oncs);
    d.vwc_present = c.vwc;
    d.vwc_default_enabled = c.vwc;
    d.dlfeat = static_cast<uint8_t>(c.dlfeat);
    d.cache_model = c.cache_model == "volatile" ? NvmeCacheModel::kVolatile : NvmeCacheModel::kWriteThrough;
    d.smart.temperature_kelvin = static_cast<uint16_t>(c.smart.temperature_k);
    d.smart.available_spare = static_cast<uint8_t>(c.smart.available_spare);
    d.smart.spare_threshold = static_cast<uint8_t>(c.smart.spare_threshold);
    d.smart.percentage_used = static_cast<uint8_t>(c.smart.percentage_used);
    d.forced_forwarding = c.forced_forwarding;
    // Null, negative or non-numeric values leave the model's own default in place.
    if (c.gpu_param.is_number_unsigned()) d.gpu_param = c.gpu_param.get<uint32_t>();
    d.numa_node = c.numa_node;
    return d;
}

}  // namespace lumra::sim

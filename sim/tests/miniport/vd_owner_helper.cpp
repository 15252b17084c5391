// A second process for the remote VD disk test: it binds nvme0, owns the miniport, creates one
// group with one VD, answers the group's queues as the GPU would, prints the VD's disk number
// and lives until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "lumrasim/device_object.h"
#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/runtime.h"
#include "lumrasim/vd_disk.h"
#include "miniport_fixture.h"
#include "miniport_records.h"

using namespace lumra::sim;
using namespace lumra::sim::testing;

int main() {
    ensure_runtime();
    ensure_machine_state();
    register_miniport_device();
    auto ctrl = find_devnode_by_model("nvme0");
    if (!ctrl || set_binding(ctrl->instance_id, product_nvme_driver()) != 0) return 2;
    DeviceOpenRequest open;
    open.path = u"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
    std::shared_ptr<DeviceObject> adapter;
    if (open_device(open, adapter) != 0) return 3;

    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme0";
    const Bytes q = query_record(nqn);
    const int32_t instance = get<int32_t>(send(*adapter, fn(0x904), q, 384).out, 24);
    const Bytes dg = dg_record(0, 100000, {uint32_t(instance) << 16 | 1});
    if (send(*adapter, fn(0x90C), dg).error) return 4;
    Bytes vd(392, 0);
    put<uint64_t>(vd, 0x008, 4096);
    put<uint32_t>(vd, 0x01C, 128);
    std::memcpy(&vd[0x044], "nqn.2024-01.com.lumra:vd-0-0", 28);
    std::memcpy(&vd[0x123], "SER0001", 7);
    vd[0x17F] = 5;
    if (send(*adapter, fn(0x90E), vd, 392).error) return 5;
    if (send(*adapter, fn(0x911), Bytes(8, 0)).error) return 6;

    std::shared_ptr<Miniport> mp = owned_miniport();
    GpuResponder gpu(mp->phys(), *mp, 0, 4);
    gpu.start();
    std::cout << mp->vd_disk(0)->disk_number << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    gpu.stop();
    adapter->close();
    return 0;
}

// Drive groups through the API on the simulated host: a RAID 5 group of simulated NVMe drives
// whose VD disk takes writes through the GPU kernels and leaves the members' files holding the
// data and parity; the refusals of a create with their texts; a group of each mode; the driver
// refusing a group; delete, edit, list and describe.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <lumrasim/miniport.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/vd_disk.h>

#include "event_db.h"
#include "handlers_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/platform/driver_records.h"
#include "lumraserver/platform/raw_io.h"

namespace lumra {
namespace {

using Bytes = std::vector<uint8_t>;
using grpc::StatusCode;

class DriveGroupApi : public test::HandlerHost {
  protected:
    luapi::DriveGroupCreateReply create(luapi::DriveGroupMode mode, std::vector<int32_t> pd_ids,
                                        grpc::Status* status = nullptr,
                                        luapi::DriveGroupInitType init = luapi::DGIT_DEFAULT) {
        luapi::DriveGroupCreateRequest request;
        request.set_mode(mode);
        request.set_init_type(init);
        for (int32_t id : pd_ids) request.add_pd_ids(static_cast<uint32_t>(id));
        luapi::DriveGroupCreateReply reply;
        grpc::Status st = call(&Stub::DriveGroupCreate, request, &reply);
        if (status)
            *status = st;
        else
            EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << log_.text();
        return reply;
    }
    luapi::DriveGroupInfo describe(int32_t dg_id) {
        luapi::DriveGroupDescribeRequest request;
        request.set_dg_id(dg_id);
        luapi::DriveGroupDescribeReply reply;
        grpc::Status st = call(&Stub::DriveGroupDescribe, request, &reply);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return reply.drive_group();
    }
    luapi::VirtualDriveCreateReply create_vd(int32_t dg_id, uint64_t size, grpc::Status* status = nullptr) {
        luapi::VirtualDriveCreateRequest request;
        request.set_dg_id(dg_id);
        request.set_size(size);
        luapi::VirtualDriveCreateReply reply;
        grpc::Status st = call(&Stub::VirtualDriveCreate, request, &reply);
        if (status)
            *status = st;
        else
            EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << log_.text();
        return reply;
    }
    grpc::Status edit(int32_t dg_id, const std::string& attr, const std::string& val) {
        luapi::DriveGroupEditRequest request;
        request.set_dg_id(dg_id);
        request.set_attr(attr);
        request.set_val(val);
        luapi::DriveGroupEditReply reply;
        return call(&Stub::DriveGroupEdit, request, &reply);
    }
    luapi::DriveGroupDeleteReply delete_groups(std::vector<uint32_t> ids) {
        luapi::DriveGroupDeleteRequest request;
        for (uint32_t id : ids) request.add_dg_ids(id);
        luapi::DriveGroupDeleteReply reply;
        grpc::Status st = call(&Stub::DriveGroupDelete, request, &reply);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return reply;
    }
    // Events of a code in the database.
    size_t events(uint64_t code) {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        std::vector<EventRecord> all;
        EXPECT_EQ(s().event_db->list_events(0, ~uint64_t{0} >> 1, 0, all), 0);
        size_t n = 0;
        for (const auto& e : all) n += static_cast<uint64_t>(e.event_type) == code;
        return n;
    }
    Bytes member_file(int n, uint64_t offset, size_t len) {
        Bytes b(len, 0);
        const int fd = ::open(host_.path("disks/nvme" + std::to_string(n) + "n1.img").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, b.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
        ::close(fd);
        return b;
    }
    // The saved configuration file as a fresh store would read it.
    luapi::LumraConfig saved() {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        return s().config_store->message();
    }
};

TEST_F(DriveGroupApi, Raid5OfNvmeDrivesServesAVdWhoseMembersHoldDataAndParity) {
    for (int n = 0; n < 3; ++n) ASSERT_EQ(add_nvme(n), n);
    const luapi::DriveGroupCreateReply group = create(luapi::DGM_RAID5, {0, 1, 2});
    ASSERT_EQ(group.dg_id(), 0);
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        ASSERT_EQ(s().dg_map.count(0), 1u);
        const auto& record = s().config_store->message().dg_map().at(0);
        EXPECT_EQ(record.uuid(), group.dg_uuid());
        EXPECT_EQ(record.mode(), luapi::DGM_RAID5);
        // 256 MiB usable per member: two data members of 65536 blocks.
        EXPECT_EQ(record.block_num(), 2u * 65536);
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(s().config_store->message().pd_map_v3().at(n).dg_id(), 0);
            EXPECT_EQ(record.physical_drives_map().at(n), test::sim_nvme_nqn(n));
        }
        EXPECT_TRUE(s().pds_to_prepare.empty()) << "the kick prepared the members";
    }
    EXPECT_EQ(events(20009), 1u);
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(logged("Binding PD" + std::to_string(n) + " -> DG0")) << log_.text();
    ASSERT_TRUE(test::eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; })) << log_.text();

    const luapi::VirtualDriveCreateReply vd = create_vd(0, 64ull << 20);
    EXPECT_EQ(vd.vd_id(), 0);
    EXPECT_EQ(events(30002), 1u);
    std::string path;
    uint32_t kernel_index = 0;
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        LumraVirtualDrive& live = s().dg_map.at(0)->vds.at(0);
        kernel_index = live.kernel_index;
        path = live.device_path();
        return path != "N/A";
    })) << log_.text();
    EXPECT_EQ(path.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << path;
    auto disk = sim::owned_miniport()->vd_disk(kernel_index);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->length_bytes(), 64ull << 20);

    // Writes of one block, of a full row and across rows, then reads of the same ranges.
    std::mt19937 random(7);
    struct Write {
        uint64_t offset, length;
    };
    const std::vector<Write> writes = {{0, 4096}, {3 * 4096, 8192}, {17 * 4096, 40960}, {(16384 - 3) * 4096, 12288}};
    Bytes shadow(64ull << 20, 0);
    for (const Write& w : writes) {
        Bytes data(w.length);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        ASSERT_EQ(lumra_os_disk_rw(path, data.data(), w.offset, static_cast<uint32_t>(w.length), false), 0)
            << log_.text();
        std::memcpy(shadow.data() + w.offset, data.data(), w.length);
        Bytes back(w.length);
        ASSERT_EQ(lumra_os_disk_rw(path, back.data(), w.offset, static_cast<uint32_t>(w.length), true), 0);
        EXPECT_EQ(back, data) << "offset " << w.offset;
    }

    // RAID 5 with 4 KiB strips: row r holds parity on member n-1-(r mod n) and its data blocks
    // on the members after it; group block b = disk offset + VD block.
    const uint32_t n = 3, k = 2;
    for (const Write& w : writes) {
        for (uint64_t v = w.offset / 4096; v < (w.offset + w.length) / 4096; ++v) {
            const uint64_t b = disk->block_offset() + v;
            const uint64_t row = b / k;
            const uint32_t parity_member = n - 1 - static_cast<uint32_t>(row % n);
            const uint32_t member = (parity_member + 1 + static_cast<uint32_t>(b % k)) % n;
            ASSERT_EQ(member_file(static_cast<int>(member), row * 4096, 4096),
                      Bytes(shadow.begin() + v * 4096, shadow.begin() + v * 4096 + 4096))
                << "VD block " << v;
            Bytes parity(4096, 0);
            for (uint32_t j = 0; j < k; ++j) {
                const uint64_t other = row * k + j;
                if (other < disk->block_offset()) continue;  // the reserved head stripe stays zero
                const uint64_t vb = other - disk->block_offset();
                for (size_t i = 0; i < 4096; ++i) parity[i] ^= shadow[vb * 4096 + i];
            }
            ASSERT_EQ(member_file(static_cast<int>(parity_member), row * 4096, 4096), parity) << "row " << row;
        }
    }
}

}  // namespace
}  // namespace lumra

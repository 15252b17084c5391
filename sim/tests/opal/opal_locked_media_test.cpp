// A locked self-encrypting drive end to end on the simulated host: its media refuse the
// system driver's raw reads and the miniport's internal I/O until the Admin1 session through
// the miniport's security relay clears the global range; a reboot locks it again. A SCSI disk
// with a TPer is unlocked the same way through its block slot.
#include <windows.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "lumrasim/control.h"
#include "lumrasim/devtree.h"
#include "lumrasim/machine.h"
#include "lumrasim/miniport_device.h"
#include "lumrasim/owned_temp_dir.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"
#include "lumrasim/text.h"
#include "opal_frames.h"

namespace lumra::sim {
namespace {

using namespace opal_test;

constexpr uint32_t kMiniportIoctl = 0x4D038;
constexpr uint32_t kPciQuery = 0x40000 | 0x904 << 2;
constexpr uint32_t kBlkCreate = 0x40000 | 0x909 << 2;
constexpr uint32_t kInternalIo = 0x40000 | 0x91B << 2;
constexpr uint32_t kSecuritySend = 0x40000 | 0x91D << 2;
constexpr uint32_t kSecurityReceive = 0x40000 | 0x91E << 2;
const char16_t kAdapterPath[] = u"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
const char kNqn[] = "nqn.2024-01.org.example.lumrasim:nvme3";

template <typename T>
void put(Bytes& b, size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v);
    std::memcpy(&b[at], &v, sizeof v);
}

struct Result {
    DWORD error = 0;
    Bytes out;
};

class OpalLockedMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The state directory and the machine description beside it, in a folder the next test
        // process removes when this one is killed.
        ASSERT_FALSE(dir_.path().empty());
        root_ = dir_.path() + "/state";
        // The PIN the drive was provisioned with, derived here independently of the project.
        pin_ = pbkdf2_sha1("sed-key-of-nvme3", kTestSalt, 75000, 32);
        nlohmann::json machine = default_machine_json();
        machine["opal"]["nvme3"] = {{"locked", true}, {"locking_flags", 0x07}, {"admin1_pin", hex(pin_)}};
        // A SCSI disk with a TPer of its own, which only a block slot reaches.
        for (auto& d : machine["disks"])
            if (d["name"] == "sas0") d["opal"] = {{"version", "2.0"}, {"locked", true}, {"admin1_pin", hex(pin_)}};
        const std::string file = dir_.path() + "/machine.json";
        std::ofstream(file) << machine.dump();
        ::setenv("LUMRA_SIM_ROOT", root_.c_str(), 1);
        ::setenv("LUMRA_SIM_MACHINE", file.c_str(), 1);
        ::unsetenv("LUMRA_SIM_PROFILE");
        set_state_root(root_);
        reset_machine_cache();
        reset_devtree_cache();
        ensure_runtime();
        ensure_machine_state();
        register_miniport_device();
    }
    void TearDown() override {
        if (adapter_ != INVALID_HANDLE_VALUE) CloseHandle(adapter_);
        ::unsetenv("LUMRA_SIM_MACHINE");
        reset_machine_cache();
        reset_devtree_cache();
    }

    void bind(const DriverDesc& driver) {
        auto n = find_devnode_by_model("nvme3");
        ASSERT_TRUE(n);
        ASSERT_EQ(set_binding(n->instance_id, driver), 0u);
    }

    // ReadFile of the first 4096 bytes of a disk of the system's storage stack.
    DWORD raw_read(const std::string& model, Bytes& out) {
        auto disk = find_devnode_by_model(model);
        if (!disk || !disk->present) return ERROR_FILE_NOT_FOUND;
        const std::string path = "\\\\.\\PHYSICALDRIVE" + std::to_string(disk->disk_number);
        HANDLE h = CreateFileW(utf8_to_utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        out.assign(4096, 0);
        DWORD got = 0;
        const BOOL ok = ReadFile(h, out.data(), 4096, &got, nullptr);
        const DWORD error = ok ? 0 : GetLastError();
        CloseHandle(h);
        return error;
    }

    void open_adapter() {
        adapter_ = CreateFileW(kAdapterPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(adapter_, INVALID_HANDLE_VALUE);
    }
    Result call(uint32_t inner, const Bytes& payload, uint32_t out_len = 0) {
        Bytes e(payload.size() + 16, 0);
        put<uint32_t>(e, 0, uint32_t(e.size()));
        put<uint32_t>(e, 4, inner);
        put<uint32_t>(e, 8, uint32_t(payload.size()));
        std::memcpy(&e[12], payload.data(), payload.size());
        Result r;
        r.out.assign(out_len, 0);
        DWORD returned = 0;
        SetLastError(0);
        if (!DeviceIoControl(adapter_, kMiniportIoctl, e.data(), DWORD(e.size()), out_len ? r.out.data() : nullptr,
                             out_len, &returned, nullptr))
            r.error = GetLastError();
        return r;
    }
    Result internal_io(uint32_t type, const Bytes& data = {}) {
        Bytes rq(40, 0);
        put<uint32_t>(rq, 0, 0);
        put<uint32_t>(rq, 4, instance_);
        put<uint32_t>(rq, 8, type);
        put<uint64_t>(rq, 24, 0);
        put<uint64_t>(rq, 32, 4096);
        rq.insert(rq.end(), data.begin(), data.end());
        return call(kInternalIo, rq, type == 0 ? 4096 : 0);
    }
    DWORD security_send(uint16_t comid, const Bytes& data) {
        Bytes rq(12, 0);
        put<uint32_t>(rq, 0, instance_);
        rq[4] = 1;
        put<uint16_t>(rq, 6, comid);
        put<uint32_t>(rq, 8, uint32_t(data.size()));
        rq.insert(rq.end(), data.begin(), data.end());
        rq.insert(rq.end(), 4, 0);
        return call(kSecuritySend, rq).error;
    }
    Result security_receive(uint16_t comid, uint32_t len) {
        Bytes rq(16, 0);
        put<uint32_t>(rq, 0, instance_);
        rq[4] = 1;
        put<uint16_t>(rq, 6, comid);
        return call(kSecurityReceive, rq, len);
    }
    // One method call of the host: a 4096-byte send, then the receive after the TPer's turn.
    Reply exchange(uint32_t tsn, const Bytes& payload) {
        EXPECT_EQ(security_send(0x07FE, frame(0x07FE, tsn, 257, payload)), 0u);
        Result r = security_receive(0x07FE, 4096);
        EXPECT_EQ(r.error, 0u);
        return parse_reply(r.out);
    }

    OwnedTempDir dir_{"lumra-opal-"};
    std::string root_;
    Bytes pin_;
    HANDLE adapter_ = INVALID_HANDLE_VALUE;
    uint32_t instance_ = 0;
};

TEST_F(OpalLockedMediaTest, UnlockThroughTheRelayOpensTheMediaUntilTheNextBoot) {
    Bytes sector;
    // On the system driver, the locked namespace refuses raw reads as Windows does.
    ASSERT_EQ(raw_read("nvme3n1", sector), DWORD(ERROR_ACCESS_DENIED));

    bind(product_nvme_driver());
    open_adapter();
    Bytes query(384, 0);
    std::memcpy(&query[76], kNqn, sizeof kNqn - 1);
    Result q = call(kPciQuery, query, 384);
    ASSERT_EQ(q.error, 0u);
    std::memcpy(&instance_, &q.out[24], 4);

    // Locked: internal I/O is refused before any unlock.
    EXPECT_EQ(internal_io(0).error, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(internal_io(1, Bytes(4096, 0x5A)).error, DWORD(ERROR_ACCESS_DENIED));

    Result d = security_receive(1, 2048);
    ASSERT_EQ(d.error, 0u);
    const Discovered found = walk(d.out);
    EXPECT_EQ(found.ssc, 0x0203);
    EXPECT_EQ(found.comid, 0x07FE);
    EXPECT_EQ(found.locking & 0x06, 0x06);

    // A wrong key opens no session and leaves the media closed.
    const Bytes wrong = pbkdf2_sha1("another-key", kTestSalt, 75000, 32);
    EXPECT_EQ(status_of(exchange(0, start_session_payload(257, wrong)).payload), 0x01);
    EXPECT_EQ(internal_io(0).error, DWORD(ERROR_ACCESS_DENIED));

    const Reply session = exchange(0, start_session_payload(257, pin_));
    ASSERT_EQ(status_of(session.payload), 0);
    // [HSN 257, TSN 0x1001] after F8, the two UIDs and the list opener.
    ASSERT_GE(session.payload.size(), 26u);
    EXPECT_EQ(Bytes(session.payload.begin() + 20, session.payload.begin() + 26),
              (Bytes{0x82, 0x01, 0x01, 0x82, 0x10, 0x01}));
    EXPECT_EQ(exchange(0x1001, unlock_payload()).payload, (Bytes{0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}));
    EXPECT_EQ(exchange(0x1001, {0xFA}).payload, Bytes{0xFA});
    EXPECT_EQ(walk(security_receive(1, 2048).out).locking & 0x04, 0);

    // Unlocked: the configuration area can be written and read back.
    ASSERT_EQ(internal_io(1, Bytes(4096, 0x5A)).error, 0u);
    Result back = internal_io(0);
    ASSERT_EQ(back.error, 0u);
    EXPECT_EQ(back.out, Bytes(4096, 0x5A));

    // A power cycle of the drive relocks it (LockOnReset) until the host unlocks it again.
    control::Message hook;
    hook.body = {{"type", "hook"}, {"hook", "ctrl.power_cycle"}, {"ctrl", "nvme3"}};
    ASSERT_TRUE(control::request(::getpid(), hook, 5000).body.value("ok", false));
    EXPECT_EQ(internal_io(0).error, DWORD(ERROR_ACCESS_DENIED));
    ASSERT_EQ(status_of(exchange(0, start_session_payload(257, pin_)).payload), 0);
    EXPECT_EQ(status_of(exchange(0x1001, unlock_payload()).payload), 0);
    exchange(0x1001, {0xFA});
    EXPECT_EQ(internal_io(0).error, 0u);

    // Back on the system driver within the same boot the range stays open.
    CloseHandle(adapter_);
    adapter_ = INVALID_HANDLE_VALUE;
    bind(system_nvme_driver());
    ASSERT_EQ(raw_read("nvme3n1", sector), 0u);
    EXPECT_EQ(sector, Bytes(4096, 0x5A));

    // The power is gone at a reboot, and LockOnReset locks the range again.
    ASSERT_TRUE(reboot());
    EXPECT_EQ(raw_read("nvme3n1", sector), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(OpalLockedMediaTest, ScsiDiskTperIsReachedThroughItsBlockSlot) {
    Bytes sector;
    ASSERT_EQ(raw_read("sas0", sector), DWORD(ERROR_ACCESS_DENIED));

    open_adapter();
    auto disk = find_devnode_by_model("sas0");
    ASSERT_TRUE(disk);
    const std::u16string pdo = utf8_to_utf16(disk->pdo_name);
    Bytes record(776, 0);
    put<uint32_t>(record, 4, 65);
    std::memcpy(&record[264], pdo.data(), pdo.size() * 2);
    Result created = call(kBlkCreate, record, 776);
    ASSERT_EQ(created.error, 0u);
    std::memcpy(&instance_, &created.out[0], 4);

    EXPECT_EQ(internal_io(0).error, DWORD(ERROR_ACCESS_DENIED));
    const Discovered found = walk(security_receive(1, 2048).out);
    EXPECT_EQ(found.ssc, 0x0203);
    EXPECT_EQ(found.locking & 0x06, 0x06);

    ASSERT_EQ(status_of(exchange(0, start_session_payload(257, pin_)).payload), 0);
    EXPECT_EQ(status_of(exchange(0x1001, unlock_payload()).payload), 0);
    EXPECT_EQ(exchange(0x1001, {0xFA}).payload, Bytes{0xFA});

    ASSERT_EQ(internal_io(1, Bytes(4096, 0xA5)).error, 0u);
    Result back = internal_io(0);
    ASSERT_EQ(back.error, 0u);
    EXPECT_EQ(back.out, Bytes(4096, 0xA5));
    // The disk's own handle sees the same open range and the data written through the slot.
    ASSERT_EQ(raw_read("sas0", sector), 0u);
    EXPECT_EQ(sector, Bytes(4096, 0xA5));
}

}  // namespace
}  // namespace lumra::sim

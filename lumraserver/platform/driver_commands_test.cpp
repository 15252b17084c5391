/*
 * Drives the lumra_os_* command wrappers against a scripted device and checks both directions: the
 * envelope bytes that reach the driver, and the result code, output data and log lines that come
 * back. A table of wrappers feeds one success pass and one refusal pass; the later tests handle
 * commands whose payload or answer needs its own script, and the last ones call the raw
 * lumra_os_ioctl. A scripted reply returns a system error code, with 0 for success, and has to be
 * set before the call it answers. The recorded calls are read afterwards.
 */
#include "driver_commands.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>
#include <lumrasim/faults.h>

#include "driver_ioctl.h"
#include "platform_test_support.h"

namespace {

using lumra::test::RecordedIoctl;

// Gives the raw memory of a record as the expected payload. This works because the records are
// packed, so no padding bytes of unknown value enter the comparison.
std::vector<uint8_t> bytes_of(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + size);
}

// Takes the object itself. A pointer or a vector passed here would yield the bytes of that pointer
// or vector object, not of the data behind it.
template <class T>
std::vector<uint8_t> bytes_of(const T& value) {
    return bytes_of(&value, sizeof value);
}

using lumra::test::MiniportRig;
using lumra::test::word;

// Strips the 12-byte header and the four trailing zero bytes. The input must hold at least 16
// bytes; an envelope of exactly 16 gives an empty payload. The length word in the header is not
// consulted.
std::vector<uint8_t> payload_of(const RecordedIoctl& call) {
    return std::vector<uint8_t>(call.in.begin() + 12, call.in.end() - 4);
}

class DriverCommandsTest : public ::testing::Test {
protected:
    // Fault rules are set through free functions and not through a member, so they are removed
    // here; otherwise a rule added by one test could still act in the next.
    ~DriverCommandsTest() override { lumra::sim::faults::clear(); }

    RecordedIoctl only_call() { return rig_.only_call(); }

    lumra::sim::TempHost host_;
    lumra::test::LogCapture log_;
    MiniportRig rig_;
    // This and the next two members are references into rig_, so rig_ must be declared before
    // them. Assigning to reply_ changes how the rig's own device answers.
    MiniportRig::GuardedReply& reply_ = rig_.reply;
    std::shared_ptr<lumra::test::ScriptedDevice>& device_ = rig_.device;
    LumraHandlePtr& kernel_ = rig_.kernel;
};

// One wrapper call with what it must send and what it must log when refused. The same row serves
// both table tests, so call has to be repeatable.
struct WrapperCase {
    const char* name;
    std::function<int(const LumraHandlePtr&)> call;
    uint32_t inner_code;
    std::vector<uint8_t> payload;
    // Size of the output buffer the wrapper offers to the driver; 0 when the command returns no
    // data.
    uint32_t out_len;
    std::string failure_line;  // with the error code 31
};

std::vector<WrapperCase> wrapper_cases() {
    // The request records are static because the lambdas below name them without capturing them
    // and run after this function has returned.
    static DGCreateRequest dg_create{};
    dg_create.dg_id = 2;
    // Instance 7 in the high half and state 3 in the low half: the word is 0x00070003.
    dg_create.members[0] = 7u << 16 | 3;
    static DGResumeRequest dg_resume{};
    dg_resume.dg_id = 1;
    dg_resume.read_only = 1;
    static const DblfwSetupRequest dblfw{5, 64, 3};
    auto u32 = [](uint32_t v) { return bytes_of(v); };
    // Two words in argument order: the nvme reset row expects 2 and then 9, eight bytes in all.
    auto pair = [](uint32_t a, uint32_t b) {
        const uint32_t p[2] = {a, b};
        return bytes_of(p, sizeof p);
    };
    // Inner codes are literals here, not the IOCTL_ constants, so a wrapper that picks the wrong
    // constant is caught. The payload width matters too: vd destroy sends 4 bytes, vd resume 8.
    // The vd create row has 392 on both sides because the whole record goes in and a record of the
    // same size comes back.
    return {
        {"dealloc", [](auto& k) { return lumra_os_pci_nvme_dealloc(k, 9); }, 0x42414, u32(9), 0,
         "IOCTL_PCI_NVME_DEALLOC with error 31"},
        {"nvme reset", [](auto& k) { return lumra_os_pci_nvme_reset(k, 2, 9); }, 0x42418,
         pair(2, 9), 0, "IOCTL_PCI_NVME_RESET with error 31"},
        {"free id", [](auto& k) { return lumra_os_free_id(k, 4); }, 0x42420, u32(4), 0,
         "Failed to free ID, error = 31"},
        {"blk destroy", [](auto& k) { return lumra_os_blk_destroy(k, 6); }, 0x42428, u32(6), 0,
         "IOCTL_BLK_DESTROY with error 31"},
        {"blk reset", [](auto& k) { return lumra_os_blk_reset(k, 1, 6); }, 0x4242C, pair(1, 6),
         0, "IOCTL_BLK_RESET with error 31"},
        {"dg create", [](auto& k) { return lumra_os_dg_create(k, dg_create); }, 0x42430,
         bytes_of(dg_create), 0, "IOCTL_DG_CREATE with error 31"},
        {"dg destroy", [](auto& k) { return lumra_os_dg_destroy(k, 3); }, 0x42434, u32(3), 0,
         "IOCTL_DG_DESTROY with error 31"},
        {"vd destroy", [](auto& k) { return lumra_os_vd_destroy(k, 0x10002); }, 0x4243C,
         u32(0x10002), 0, "IOCTL_VD_DESTROY with error 31"},
        {"vd resume", [](auto& k) { return lumra_os_vd_resume(k, 0x100010002ull); }, 0x42444,
         bytes_of(uint64_t{0x100010002ull}), 0, "IOCTL_VD_RESUME with error 31"},
        {"dg reset", [](auto& k) { return lumra_os_dg_reset(k, 1); }, 0x42454, u32(1), 0,
         "IOCTL_DG_RESET with error 31"},
        {"dblfw setup", [](auto& k) { return lumra_os_dblfw_setup(k, dblfw); }, 0x42458,
         bytes_of(dblfw), 0, "IOCTL_DBLFW_SETUP with error 31"},
        {"dblfw clear", [](auto& k) { return lumra_os_dblfw_clear(k, 5); }, 0x4245C, u32(5), 0,
         "IOCTL_DBLFW_CLEAR with error 31"},
        {"ctrler disable", [](auto& k) { return lumra_os_pci_nvme_ctrler_disable(k, 8); },
         0x42480, u32(8), 0, "IOCTL_PCI_NVME_CTRLER_DISABLE with error 31"},
        {"dg resume", [](auto& k) { return lumra_os_dg_resume(k, dg_resume); }, 0x42484,
         bytes_of(dg_resume), 0, "IOCTL_DG_RESUME with error 31"},
        {"dma pool", [](auto& k) { static std::vector<uint8_t> b(kDmaPoolBytes); return lumra_os_get_dma_pool(k, b.data()); },
         0x42400, {}, kDmaPoolBytes, "Failed to get DMA pool, error = 31"},
        {"prealloc", [](auto& k) { static std::vector<uint8_t> b(kPreallocMemBytes); return lumra_os_get_prealloc_mem(k, b.data()); },
         0x4240C, {}, kPreallocMemBytes, "Failed to get prealloc memory, error = 31"},
        {"test info", [](auto& k) { TestInfo t{}; return lumra_os_get_test_info(k, t); }, 0x42488,
         {}, 16, "IOCTL_GET_TEST_INFO with error 31"},
        {"version", [](auto& k) { std::string v; return lumra_os_get_driver_version(k, v); },
         0x42460, {}, 64, "IOCTL_GET_DRIVER_VERSION with error 31"},
        {"vd create", [](auto& k) { VDCreateRequest r{}; r.dg_id = 1; return lumra_os_vd_create(k, r); },
         0x42438, [] { VDCreateRequest r{}; r.dg_id = 1; return bytes_of(r); }(), 392,
         "IOCTL_VD_CREATE with error 31"},
    };
}

TEST_F(DriverCommandsTest, WrappersSendTheirRecordsInTheEnvelope) {
    for (const WrapperCase& c : wrapper_cases()) {
        // A new rig for each row, so that only_call() finds just this row's command. The log
        // capture is shared by all rows and is cleared instead.
        MiniportRig fresh;
        log_.clear();
        EXPECT_EQ(c.call(fresh.kernel), 0) << c.name;
        RecordedIoctl call = fresh.only_call();
        // Offset 4 is the second header word, which holds the inner code.
        EXPECT_EQ(word(call.in, 4), c.inner_code) << c.name;
        EXPECT_EQ(payload_of(call), c.payload) << c.name;
        EXPECT_EQ(call.out_len, c.out_len) << c.name;
        EXPECT_EQ(log_.count_level("error"), 0u) << c.name;
    }
}

TEST_F(DriverCommandsTest, RefusedCommandLogsOneErrorLineAndReturnsEio) {
    for (const WrapperCase& c : wrapper_cases()) {
        MiniportRig fresh;
        // The driver refuses with error 31 and writes no output. The wrapper must turn that into
        // -5 (EIO) and name the original code in its log line.
        fresh.reply = [](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) {
            return 31u;
        };
        log_.clear();
        EXPECT_EQ(c.call(fresh.kernel), -5) << c.name;
        EXPECT_TRUE(log_.has("error " + c.failure_line)) << c.name << "\n" << log_.text();
        // Exactly one line: the lower ioctl layer may log the failure at debug level but must not
        // add a second error.
        EXPECT_EQ(log_.count_level("error"), 1u) << c.name;
    }
}

// With no handle object there is nothing to send to, yet the caller sees the usual -5 and the
// usual log line, here with error 6, the system's code for an invalid handle.
TEST_F(DriverCommandsTest, EmptyHandleFailsLikeARefusal) {
    EXPECT_EQ(lumra_os_dg_destroy(nullptr, 1), -5);
    EXPECT_TRUE(log_.has("error IOCTL_DG_DESTROY with error 6"));
}

TEST_F(DriverCommandsTest, RecordInAndOutSeesTheDriversAnswer) {
    reply_ = [](uint32_t, const std::vector<uint8_t>& payload, uint8_t* out, uint32_t out_len,
                uint32_t* returned) {
        EXPECT_EQ(payload[76], 'n') << "the driver reads the record as it was before the call";
        // Input and output are both the 384-byte record, so the answer starts as a copy of the
        // request and then gets capacity_sectors at offset 16 and instance at offset 24.
        std::memcpy(out, payload.data(), out_len);
        const uint64_t capacity = 2048;
        std::memcpy(out + 16, &capacity, 8);
        const uint32_t instance = 7;
        std::memcpy(out + 24, &instance, 4);
        *returned = out_len;
        return 0u;
    };
    PciNvmeQueryRequest query{};
    std::memcpy(query.nqn, "nqn.x", 5);
    EXPECT_EQ(lumra_os_pci_nvme_query(kernel_, query), 0);
    EXPECT_EQ(query.capacity_sectors, 2048u);
    EXPECT_EQ(query.instance, 7u);
    EXPECT_EQ(only_call().out_len, 384u);
}

// Two kinds of failure are kept apart. A command that succeeds but leaves the capacity at 0 means
// no usable controller and gives -12 (ENOMEM) without an error line; a refused command gives -5
// and is logged with the NQN.
TEST_F(DriverCommandsTest, QueryOfEmptyControllerIsNoMemoryWithoutLog) {
    PciNvmeQueryRequest query{};
    std::memcpy(query.nqn, "nqn.empty", 9);
    EXPECT_EQ(lumra_os_pci_nvme_query(kernel_, query), -12);
    EXPECT_EQ(log_.count_level("error"), 0u);

    reply_ = [](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) { return 21u; };
    EXPECT_EQ(lumra_os_pci_nvme_query(kernel_, query), -5);
    EXPECT_TRUE(log_.has("error Failed to query pci-nvme nqn.empty, error = 21"));
}

// The NQN fills its field completely: it starts at 76 and 76 + 223 = 299, the first byte of model.
// That byte ends the text, so it must still be zero when the record is sent.
TEST_F(DriverCommandsTest, NqnOfMaximumLengthEndsAtTheModelField) {
    PciNvmeQueryRequest query{};
    const std::string nqn(223, 'q');
    std::memcpy(query.nqn, nqn.data(), nqn.size());
    lumra_os_pci_nvme_query(kernel_, query);
    auto payload = payload_of(only_call());
    ASSERT_EQ(payload.size(), 384u);
    EXPECT_EQ(std::string(payload.begin() + 76, payload.begin() + 299), nqn);
    EXPECT_EQ(payload[299], 0);
}

TEST_F(DriverCommandsTest, IdAndCountWithoutAnswerKeepTheirStartValues) {
    // The command succeeds but no value comes back, so the result is the wrapper's start value: -1
    // for an ID, 0 for a CPU count.
    EXPECT_EQ(lumra_os_alloc_id(kernel_), -1);
    EXPECT_EQ(lumra_os_get_cpu_nr(kernel_), 0);

    reply_ = [](uint32_t inner, const std::vector<uint8_t>&, uint8_t* out, uint32_t, uint32_t* returned) {
        // One reply serves both commands and tells them apart by the inner code, so a wrapper that
        // sent the other's code would get the wrong number.
        const uint32_t value = inner == IOCTL_ALLOC_ID ? 12 : 96;
        std::memcpy(out, &value, 4);
        *returned = 4;
        return 0u;
    };
    EXPECT_EQ(lumra_os_alloc_id(kernel_), 12);
    EXPECT_EQ(lumra_os_get_cpu_nr(kernel_), 96);

    reply_ = [](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) { return 5u; };
    EXPECT_EQ(lumra_os_alloc_id(kernel_), -5);
    EXPECT_TRUE(log_.has("error Failed to alloc ID, error = 5"));
    EXPECT_EQ(lumra_os_get_cpu_nr(kernel_), -5);
    EXPECT_TRUE(log_.has("error Failed to get cpu nr, 5"));
}

// A text of 300 characters is cut to 223 in both commands, but the payloads differ: the first
// sends the bare characters, the second a fixed record of 224 text bytes plus a 4-byte group ID.
TEST_F(DriverCommandsTest, TextFieldsAreCutToTheDriversWidth) {
    const std::string long_text(300, 'a');
    EXPECT_EQ(lumra_os_forcekmem_set(kernel_, long_text), 0);
    EXPECT_EQ(lumra_os_set_pd_dg_id(kernel_, long_text, 3), 0);
    auto calls = device_->calls();
    ASSERT_EQ(calls.size(), 2u);

    auto kmem = payload_of(calls[0]);
    EXPECT_EQ(word(calls[0].in, 4), 0x42464u);
    EXPECT_EQ(kmem, std::vector<uint8_t>(223, 'a')) << "223 bytes, no terminating zero";

    auto dg = payload_of(calls[1]);
    EXPECT_EQ(word(calls[1].in, 4), 0x4247Cu);
    ASSERT_EQ(dg.size(), 228u);
    EXPECT_EQ(std::vector<uint8_t>(dg.begin(), dg.begin() + 223), std::vector<uint8_t>(223, 'a'));
    // The 224th text byte stays zero, so the cut identifier is still terminated; the group ID
    // follows at offset 224.
    EXPECT_EQ(dg[223], 0);
    EXPECT_EQ(word(dg, 224), 3u);
}

TEST_F(DriverCommandsTest, DriverVersionIsReadWithinItsSixtyFourBytes) {
    reply_ = [](uint32_t, const std::vector<uint8_t>&, uint8_t* out, uint32_t out_len, uint32_t* returned) {
        // All 64 bytes are filled and no zero is left, so a reader that looked for a terminator
        // would run past the buffer.
        std::memset(out, 'v', out_len);
        *returned = out_len;
        return 0u;
    };
    std::string version = "old";
    EXPECT_EQ(lumra_os_get_driver_version(kernel_, version), 0);
    EXPECT_EQ(version, std::string(64, 'v'));

    reply_ = [](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) { return 2u; };
    EXPECT_EQ(lumra_os_get_driver_version(kernel_, version), -5);
    EXPECT_EQ(version, std::string(64, 'v')) << "a failure leaves the text as it was";
}

TEST_F(DriverCommandsTest, InternalIoCarriesDataOnlyForWrites) {
    std::vector<uint8_t> data(4096);
    // The pattern repeats only every 256 bytes, so data shifted by a few bytes would not compare
    // equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    InternalIoRequest write{1, 5, kInternalIoWrite, 0, reinterpret_cast<uintptr_t>(data.data()),
                            8192, data.size()};
    EXPECT_EQ(lumra_os_pci_internal_io(kernel_, write), 0);

    reply_ = [](uint32_t, const std::vector<uint8_t>&, uint8_t* out, uint32_t out_len, uint32_t* returned) {
        // A flush offers no output buffer, so its length is 0 and out must not be touched.
        if (out_len != 0) std::memset(out, 0x5A, out_len);
        *returned = out_len;
        return 0u;
    };
    std::vector<uint8_t> read_back(512, 0);
    InternalIoRequest read{1, 5, kInternalIoRead, 0, reinterpret_cast<uintptr_t>(read_back.data()),
                           0, read_back.size()};
    EXPECT_EQ(lumra_os_pci_internal_io(kernel_, read), 0);
    // The length is 4096 but the buffer address is 0: data attached by length alone, without
    // regard to the type, would be read from a null address.
    InternalIoRequest flush{1, 5, kInternalIoFlush, 0, 0, 0, 4096};
    EXPECT_EQ(lumra_os_pci_internal_io(kernel_, flush), 0);

    auto calls = device_->calls();
    ASSERT_EQ(calls.size(), 3u);
    auto sent = payload_of(calls[0]);
    // The 40-byte record and then 4096 data bytes, 4136 in all. A read or flush sends the 40 bytes
    // alone.
    ASSERT_EQ(sent.size(), 4136u);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 40), bytes_of(write));
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 40, sent.end()), data);
    EXPECT_EQ(calls[0].out_len, 0u);

    EXPECT_EQ(payload_of(calls[1]), bytes_of(read));
    EXPECT_EQ(calls[1].out_len, 512u);
    EXPECT_EQ(read_back, std::vector<uint8_t>(512, 0x5A));

    EXPECT_EQ(payload_of(calls[2]), bytes_of(flush));
    EXPECT_EQ(calls[2].out_len, 0u);
}

TEST_F(DriverCommandsTest, MapAddressReturnsTheDriversMapping) {
    reply_ = [](uint32_t inner, const std::vector<uint8_t>& payload, uint8_t* out, uint32_t,
                uint32_t* returned) {
        // Unmapping succeeds without returning data; only the map command gets an answer record.
        if (inner != IOCTL_MAP_ADDR) return 0u;
        MapAddrRequest answer{};
        std::memcpy(&answer, payload.data(), sizeof answer);
        answer.host_addr = 0x7000'0000'1000ull;
        std::memcpy(out, &answer, sizeof answer);
        *returned = sizeof answer;
        return 0u;
    };
    void* mapped = lumra_os_map_address(kernel_, 0x1'0000'0000ull, 65536);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped), 0x7000'0000'1000ull);
    lumra_os_unmap_address(kernel_, 0x1'0000'0000ull, mapped, 65536);
    auto calls = device_->calls();
    ASSERT_EQ(calls.size(), 2u);
    // Unmapping sends the host address obtained from the mapping along with the physical address
    // and length.
    EXPECT_EQ(payload_of(calls[1]), bytes_of(MapAddrRequest{0x1'0000'0000ull, 0x7000'0000'1000ull, 65536}));

    reply_ = [](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) { return 87u; };
    EXPECT_EQ(lumra_os_map_address(kernel_, 0x2000, 4096), nullptr);
    EXPECT_TRUE(log_.has("error Failed to map address, error = 87"));
    lumra_os_unmap_address(kernel_, 0x2000, mapped, 4096);
    EXPECT_TRUE(log_.has("error Failed to unmap address, error = 87"));
}

TEST_F(DriverCommandsTest, ImmediateFailureReportsTheLastErrorAtDebugAndSuccessStaysQuiet) {
    // A success leaves the earlier last error in err, unread, and logs nothing.
    SetLastError(2);
    // Unlike the wrappers, the raw call returns non-zero for success and 0 for failure, so err
    // means something only after a 0.
    int32_t err = 0;
    EXPECT_NE(lumra_os_ioctl(kernel_->get(), IOCTL_GET_TEST_INFO, nullptr, 0, nullptr, 0, &err), 0);
    EXPECT_EQ(err, 2);
    EXPECT_FALSE(log_.has("DeviceIoControl() err="));

    reply_ = [](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) { return 1234u; };
    EXPECT_EQ(lumra_os_ioctl(kernel_->get(), IOCTL_GET_TEST_INFO, nullptr, 0, nullptr, 0, &err), 0);
    EXPECT_EQ(err, 1234);
    EXPECT_TRUE(log_.has("debug DeviceIoControl() err=1234"));
}

TEST_F(DriverCommandsTest, PendingFailureTakesTheErrorOfTheWait) {
    reply_ = [](uint32_t, const std::vector<uint8_t>&, uint8_t*, uint32_t, uint32_t*) { return 1117u; };
    // The rule makes DeviceIoControl report a pending request, so the error arrives through the
    // wait. Without the rule the call would take the immediate path, hence the hard assertion.
    ASSERT_GT(lumra::sim::faults::add({{"point", "win32.DeviceIoControl"}, {"action", {{"pending", true}}}}), 0);
    int32_t err = 0;
    EXPECT_EQ(lumra_os_ioctl(kernel_->get(), IOCTL_GET_TEST_INFO, nullptr, 0, nullptr, 0, &err), 0);
    EXPECT_EQ(err, 1117);
    EXPECT_EQ(log_.text(), "") << "the pending path logs nothing";
}

// No fixture is needed, since neither call takes a handle. The two results stay distinct: -130 for
// an unsupported operation, -1 for the failing stub.
TEST(DriverStubs, PlatformsOperationsThatDoNotExistHere) {
    EXPECT_EQ(lumra_os_not_supported(std::string("remove")), -130);
    EXPECT_EQ(lumra_os_stub_fail(1, 2, 3), -1);
}

}  // namespace

// GPUDevice against the CUDA stand-in and the simulated miniport.
#include <cstring>

#include <cuda_runtime_api.h>

#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/gpu_test_fixture.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/driver_switch.h"

namespace gpu_test {
namespace {

using lumra::sim::cuda::GpuDescription;
using lumra::sim::cuda::primary_context_retains;
using lumra::sim::cuda::set_gpu_description;

// Checks what creation leaves in place (log lines, identifiers, device limits and flags) and that
// the context is retained exactly once and given back on destruction.
TEST_F(GpuHostTest, CreatesTheDefaultGpuAndReleasesItsContext) {
    ASSERT_TRUE(create_gpu()) << log_.text();
    EXPECT_TRUE(log_.has("info GPU PCI Device: 0000:65:00.0")) << log_.text();
    EXPECT_TRUE(log_.has("info GPU BAR1 support: false")) << log_.text();
    EXPECT_TRUE(log_.has("info MaxSharedMemoryPerBlock=49152, MaxSharedMemoryPerBlockOptin=101376"))
        << log_.text();
    EXPECT_EQ(log_.count_level("warning"), 0u) << log_.text();
    EXPECT_EQ(gpu_->nvml_identifier(), "GPU-5c3a9f10-2b7e-4d41-9e6a-0f1d2c3b4a59");
    EXPECT_EQ(gpu_->pci_bus(), 0x65u);
    EXPECT_FALSE(gpu_->bar1_supported());
    EXPECT_EQ(gpu_multiprocessor_count(), 10);
    size_t stack = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
    EXPECT_EQ(stack, 4096u);
    unsigned int flags = 0;
    ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
    EXPECT_EQ(flags, 8u);
    EXPECT_EQ(primary_context_retains(0), 1);
    EXPECT_EQ(gpu_->sm_clock_mhz(), 1695u);
    EXPECT_EQ(gpu_->set_current(), 0);

    // Drops the fixture's reference. The retain count falls to 0 only if this was the last one and
    // the destructor ran.
    gpu_.reset();
    EXPECT_EQ(primary_context_retains(0), 0);
    EXPECT_TRUE(log_.has("debug GPUDevice releasing primary ctx")) << log_.text();
}

// The UUID bytes are printed in array order with no byte swapping: the first four give 0001abff,
// the last six 708090a0b0c0. The PCI numbers are zero-padded hexadecimal, so bus 3 becomes 03 and
// domain 0x1a becomes 001a.
TEST(GpuIdentifiers, TextsOfUuidAndPciLocation) {
    const unsigned char uuid[16] = {0x00, 0x01, 0xab, 0xff, 0x10, 0x20, 0x30, 0x40,
                                    0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    EXPECT_EQ(nvml_identifier_text(uuid), "GPU-0001abff-1020-3040-5060-708090a0b0c0");
    EXPECT_EQ(gpu_pci_text(0, 0x65, 0), "0000:65:00.0");
    EXPECT_EQ(gpu_pci_text(0x1a, 3, 0x1f), "001a:03:1f.0");
}

// One start-up step made to fail, with the log line and context state that must follow.
struct FailureCase {
    const char* point;  // stand-in fault point
    // Which call of the function fails, counted from 1. With 2 the first call succeeds, which
    // reaches a later step that uses the same function.
    int nth;
    // The error code the faulted call returns; some expected lines print it, as in "device flag:
    // 708".
    int code;
    const char* line;  // the logged line
    // 0 in every row, so a step that fails after the context was retained has to release it again.
    int retains;       // primary-context retains left behind
};

class GpuDeviceCreateFailure : public GpuHostTest,
                               public ::testing::WithParamInterface<FailureCase> {};

// The fault is armed after the driver handle is opened and before creation, so it hits a call made
// by GPUDevice::create.
TEST_P(GpuDeviceCreateFailure, LogsItsStepAndLeavesNoContext) {
    const FailureCase& c = GetParam();
    ASSERT_TRUE(open_kernel());
    ASSERT_GT(fail_point(c.point, c.code, c.nth), 0);
    EXPECT_EQ(GPUDevice::create(kernel_, 0), nullptr);
    EXPECT_TRUE(log_.has(c.line)) << log_.text();
    EXPECT_EQ(primary_context_retains(0), c.retains);
}

// Functions called twice have a row for each call. For cudaGetSymbolAddress the first is
// cc_event_nr and the second cc_event_list, so swapping the two lookups would break these rows.
INSTANTIATE_TEST_SUITE_P(
    Steps, GpuDeviceCreateFailure,
    ::testing::Values(
        FailureCase{"cuda.cudaSetDevice", 1, 101, "error Failed to set current CUDA device", 0},
        FailureCase{"cuda.cudaSetDeviceFlags", 1, 708, "error Failed to set device flag: 708", 0},
        FailureCase{"cuda.cudaSetDevice", 2, 101, "error Failed to set current CUDA device", 0},
        FailureCase{"cu.cuDeviceGet", 1, 101, "error Failed to get CUdevice", 0},
        FailureCase{"cu.cuDevicePrimaryCtxRetain", 1, 2, "error Failed to retain primary context",
                    0},
        FailureCase{"cuda.cudaGetDeviceProperties", 1, 101,
                    "error Failed to get CUDA device properties", 0},
        FailureCase{"nvml.nvmlDeviceGetHandleByUUID", 1, 6, "error Failed to get NVML Device", 0},
        FailureCase{"cuda.cudaDeviceGetLimit", 1, 215, "error Unable to get Stack Size", 0},
        FailureCase{"cuda.cudaDeviceSetLimit", 1, 215, "error Unable to set Stack Size", 0},
        FailureCase{"cuda.cudaGetSymbolAddress", 1, 13,
                    "error Unable to get symbol address of cc_event_nr, invalid device symbol", 0},
        FailureCase{"cuda.cudaGetSymbolAddress", 2, 13,
                    "error Unable to get symbol address of cc_event_list, invalid device symbol",
                    0},
        FailureCase{"cuda.cudaDeviceGetAttribute", 1, 1,
                    "error Failed to get MaxSharedMemoryPerBlock attribute", 0},
        FailureCase{"cuda.cudaDeviceGetAttribute", 2, 1,
                    "error Failed to get MaxSharedMemoryPerBlockOptin attribute", 0}));

// A driver-version failure only turns BAR1 off; creation goes on.
TEST_F(GpuHostTest, DriverVersionFailureOnlyTurnsBar1Off) {
    ASSERT_TRUE(open_kernel());
    // Armed before creation, since the version is read while the GPU is being created. The code 35
    // must reappear in the logged line.
    ASSERT_GT(fail_point("cuda.cudaDriverGetVersion", 35), 0);
    ASSERT_TRUE(create_gpu()) << log_.text();
    EXPECT_TRUE(log_.has("error Failed to get driver version: 35")) << log_.text();
    EXPECT_FALSE(gpu_->bar1_supported());
}

// A simulated GPU and driver, and whether creation must accept it.
struct DescriptionCase {
    // Becomes the test name suffix through the generator at the end of the table, so it must be
    // unique and use only characters valid in a test name.
    const char* name;
    int major, minor;
    // Opt-in shared memory per block, in bytes.
    size_t optin;
    // In CUDA's encoding, 1000 * major + 10 * minor: 13000 is 13.0 and 11040 is 11.4.
    int driver_version;
    bool p2p;
    bool created;
    // A line that must be logged: the reason for a refusal, or a sign of how far an accepted GPU
    // got.
    const char* line;
};

class GpuDeviceDescription : public GpuHostTest,
                             public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(GpuDeviceDescription, AcceptsOnlyWhatTheEngineRunsOn) {
    const DescriptionCase& c = GetParam();
    // Fields not set below keep the defaults of the simulated GPU, and the description has to be
    // in place before creation reads it.
    GpuDescription d;
    d.major = c.major;
    d.minor = c.minor;
    d.shared_per_block_optin = c.optin;
    d.driver_version = c.driver_version;
    d.p2p_tokens = c.p2p;
    set_gpu_description(d);
    ASSERT_TRUE(open_kernel());
    // An expectation rather than an assertion, so refused GPUs also reach the context check at the
    // end.
    EXPECT_EQ(create_gpu(), c.created) << log_.text();
    EXPECT_TRUE(log_.has(c.line)) << log_.text();
    if (gpu_) {
        EXPECT_FALSE(gpu_->bar1_supported()) << "the platform refuses BAR1";
    }
    // Does nothing when creation was refused; either way no retain may remain.
    gpu_.reset();
    EXPECT_EQ(primary_context_retains(0), 0);
}

// Rows sit on both sides of each limit. 0xBFFF (49151) bytes of opt-in memory is refused and
// 0xC000 (49152) accepted; 7.0 is refused while 7.5 is accepted. Drivers 11039 and 11040 are both
// accepted but take different BAR1 paths, as their log lines show.
INSTANTIATE_TEST_SUITE_P(
    Gpus, GpuDeviceDescription,
    ::testing::Values(
        DescriptionCase{"turing", 7, 5, 0x10000, 13000, false, true,
                        "info GPU PCI Device: 0000:65:00.0"},
        DescriptionCase{"blackwell", 12, 0, 0x10000, 13000, false, true,
                        "info GPU PCI Device: 0000:65:00.0"},
        DescriptionCase{"volta", 7, 0, 0x10000, 13000, false, false,
                        "error Unsupported compute capability: 7.0"},
        DescriptionCase{"pascal", 6, 1, 0x10000, 13000, false, false,
                        "error Unsupported compute capability: 6.1"},
        DescriptionCase{"hopper", 9, 0, 0x10000, 13000, false, false,
                        "error Unsupported compute capability: 9.0"},
        DescriptionCase{"sm100", 10, 0, 0x10000, 13000, false, false,
                        "error Unsupported compute capability: 10.0"},
        DescriptionCase{"small_optin", 8, 6, 0xBFFF, 13000, false, false,
                        "error Not enough shared memory"},
        DescriptionCase{"optin_just_enough", 8, 6, 0xC000, 13000, false, true,
                        "info MaxSharedMemoryPerBlock=49152, MaxSharedMemoryPerBlockOptin=49152"},
        DescriptionCase{"buggy_driver", 8, 6, 0x10000, 11039, true, true,
                        "info Driver have page release bug: 11039"},
        DescriptionCase{"p2p_driver", 8, 6, 0x10000, 11040, true, true,
                        "warning Failed to setup bar1 support, disable bar1 support"}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one physical range through mapping, repeated mapping, a length conflict, a cancelled
// unmap and a real one. The steps build on each other, so their order matters.
TEST_F(GpuHostTest, MapsRangesOnceAndDefersUnmapping) {
    ASSERT_TRUE(create_gpu()) << log_.text();
    const uint64_t ipc = miniport()->prealloc_phys(0);
    // Later checks are relative to this count, because the driver may already hold mappings that
    // are not the GPU's.
    const uint32_t before = live_mappings();

    const DMAMapping m = gpu_->map_host_mem(ipc, 4096, true);
    ASSERT_TRUE(m.mapped()) << log_.text();
    EXPECT_EQ(m.phys_addr, ipc);
    EXPECT_NE(m.gpu_addr, m.host_addr) << "the device view is a second mapping";
    EXPECT_EQ(live_mappings(), before + 1);
    // Host and device views share the bytes.
    m.host<uint8_t>()[7] = 0x5A;
    EXPECT_EQ(m.gpu<uint8_t>()[7], 0x5A);

    // The same range again: the same addresses, no second driver mapping.
    const DMAMapping again = gpu_->map_host_mem(ipc, 4096, true);
    EXPECT_EQ(again.host_addr, m.host_addr);
    EXPECT_EQ(again.gpu_addr, m.gpu_addr);
    EXPECT_EQ(live_mappings(), before + 1);
    // Another length fails and leaves the first mapping as it was.
    EXPECT_FALSE(gpu_->map_host_mem(ipc, 8192, true).mapped());
    // The logged text has the requested length first and the existing one last, here 8192 against
    // 4096.
    EXPECT_TRUE(
        log_.has(fmt::format("error GPUDevice: {:p}~8192 already mapped with different len 4096",
                             reinterpret_cast<const void*>(ipc))))
        << log_.text();
    EXPECT_EQ(gpu_->mapped_count(), 1u);

    // Queued, then mapped again: the queued unmap is cancelled.
    gpu_->queue_unmap(ipc, 4096);
    EXPECT_EQ(gpu_->queued_count(), 1u);
    gpu_->map_host_mem(ipc, 4096, true);
    EXPECT_EQ(gpu_->queued_count(), 0u);
    // With the queue emptied by the remapping, this flush must leave the range alone.
    gpu_->unmap_queued();
    EXPECT_EQ(gpu_->mapped_count(), 1u);
    EXPECT_EQ(m.gpu<uint8_t>()[7], 0x5A) << "still registered";

    // Queued and flushed: gone from the registry and the driver.
    gpu_->queue_unmap(ipc, 4096);
    gpu_->unmap_queued();
    EXPECT_EQ(gpu_->mapped_count(), 0u);
    EXPECT_EQ(live_mappings(), before);
    // The driver saw no unmap that disagreed with its mapping.
    EXPECT_EQ(miniport()->counters().unmap_mismatches, 0u);

    // The range is already gone, so both calls must log an error. With the one from the length
    // conflict above, that makes at least three.
    gpu_->queue_unmap(ipc, 4096);
    gpu_->unmap_now(ipc, 4096);
    EXPECT_EQ(log_.count_level("error") >= 3, true);
    EXPECT_TRUE(log_.has("error Physical address not mapped")) << log_.text();
}

// Device registers can only be registered with memory set to false. The test tries the wrong kind
// first, to see the driver mapping rolled back, then the right one on the same address.
TEST_F(GpuHostTest, DoorbellRegistersNeedIoMemoryRegistration) {
    ASSERT_TRUE(create_gpu()) << log_.text();
    // A BAR0 doorbell window of the first controller (attached when bound to the driver).
    PciNvmeQueryRequest query{};
    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme0";
    ASSERT_EQ(lumra_os_nvme_bind(nqn), 0) << log_.text();
    // Copies the name without its terminator; the bytes after it are zero because query was
    // value-initialised.
    std::memcpy(query.nqn, nqn.data(), nqn.size());
    ASSERT_EQ(lumra_os_pci_nvme_query(kernel_, query), 0) << log_.text();
    // NVMe doorbell registers start at offset 0x1000 (4096) of BAR0.
    const uint64_t bells = query.bar0_phys_addr + 4096;

    // Registered as RAM the stand-in refuses it, and the driver mapping is undone.
    const uint32_t before = live_mappings();
    EXPECT_FALSE(gpu_->map_host_mem(bells, 4096, true).mapped());
    EXPECT_EQ(live_mappings(), before);
    // Searched as a substring because the rest of the line holds an address that changes from run
    // to run.
    EXPECT_NE(log_.text().find("error Can not register host address: "), std::string::npos)
        << log_.text();
    EXPECT_NE(log_.text().find("error GPUDevice: failed to register host mem "), std::string::npos);
    EXPECT_EQ(gpu_->mapped_count(), 0u);

    const DMAMapping reg = gpu_->map_host_mem(bells, 4096, false);
    EXPECT_TRUE(reg.mapped()) << log_.text();
    gpu_->unmap_now(bells, 4096);
    EXPECT_EQ(live_mappings(), before);
}

// Fails mapping at two depths: in the driver, before there is anything to undo, and at the device
// pointer, when the range is already mapped and registered.
TEST_F(GpuHostTest, MappingFailuresLeaveNothingBehind) {
    ASSERT_TRUE(create_gpu()) << log_.text();
    const uint64_t ipc = miniport()->prealloc_phys(0);
    const uint32_t before = live_mappings();

    // This fault is used up by the next map call. The one after it gets past the driver and fails
    // at the device pointer instead.
    ASSERT_GT(fail_point("miniport.0x42404", 31), 0);
    EXPECT_FALSE(gpu_->map_host_mem(ipc, 4096, true).mapped());
    EXPECT_TRUE(log_.has(
        fmt::format("error GPUDevice: failed to mmap {:p}", reinterpret_cast<const void*>(ipc))))
        << log_.text();

    ASSERT_GT(fail_point("cuda.cudaHostGetDevicePointer", 1), 0);
    EXPECT_FALSE(gpu_->map_host_mem(ipc, 4096, true).mapped());
    EXPECT_NE(log_.text().find("error Failed to get device pointer for: "), std::string::npos)
        << log_.text();
    // Checked once for both failures: neither may leave a driver mapping or a registry entry.
    EXPECT_EQ(live_mappings(), before);
    EXPECT_EQ(gpu_->mapped_count(), 0u);
    // The range is no longer registered: mapping it now works.
    EXPECT_TRUE(gpu_->map_host_mem(ipc, 4096, true).mapped()) << log_.text();
    gpu_->unmap_now(ipc, 4096);
}

// Writes the device symbols directly, in place of a kernel, then checks fetch and clear against
// them and finally their failure paths.
TEST_F(GpuHostTest, EventListFetchAndClear) {
    ASSERT_TRUE(create_gpu()) << log_.text();
    // Deliberately wrong starting values, so the checks below prove that a failing fetch resets
    // both outputs. The list is still empty here, which gives -5.
    uint32_t count = 99;
    const uint64_t* events = reinterpret_cast<const uint64_t*>(1);
    EXPECT_EQ(gpu_->fetch_event_list(&count, &events), -5);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(events, nullptr);

    // Three different values using both the top byte and the low bits, so a truncated or misplaced
    // copy would show.
    const uint64_t written[3] = {1ull << 56 | 7, 3ull << 56 | 9, 2ull << 56 | 11};
    const uint32_t n = 3;
    ASSERT_EQ(
        cudaMemcpyToSymbol(&cc_event_list, written, sizeof written, 0, cudaMemcpyHostToDevice),
        cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(&cc_event_nr, &n, 4, 0, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(gpu_->fetch_event_list(&count, &events), 0) << log_.text();
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(events[0], written[0]);
    EXPECT_EQ(events[2], written[2]);

    // One more than the capacity of 8192. It is refused before anything is touched, so the three
    // entries are still there for the next clear.
    EXPECT_EQ(gpu_->clear_event_list(8193), -22);
    EXPECT_TRUE(log_.has("error Invalid event number: 8193")) << log_.text();
    ASSERT_EQ(gpu_->clear_event_list(3), 0) << log_.text();
    // Filled with nonzero values so that zeros afterwards must have come from the device.
    uint64_t after[3] = {9, 9, 9};
    uint32_t nr = 9;
    // Read through the symbols because fetch_event_list reports an empty list as an error and
    // returns no entries.
    ASSERT_EQ(cudaMemcpyFromSymbol(after, &cc_event_list, sizeof after, 0, cudaMemcpyDeviceToHost),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(&nr, &cc_event_nr, 4, 0, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(nr, 0u);
    // The OR is zero only if all three entries are.
    EXPECT_EQ(after[0] | after[1] | after[2], 0u);

    // A count the GPU could not have written is refused.
    const uint32_t bad = 8193;
    ASSERT_EQ(cudaMemcpyToSymbol(&cc_event_nr, &bad, 4, 0, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(gpu_->fetch_event_list(&count, &events), -5);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(log_.has("error Reported invalid event number: 8193")) << log_.text();

    // Code 2 is what the log prints as "out of memory". The count of 1 below is valid, so the call
    // gets as far as creating its stream.
    ASSERT_GT(fail_point("cuda.cudaStreamCreate", 2), 0);
    EXPECT_EQ(gpu_->clear_event_list(1), -5);
    EXPECT_TRUE(log_.has("error clear_event_list Failed to create copy stream, out of memory"))
        << log_.text();
    // Selecting the device comes before the stream, so this fails earlier. Two lines are expected:
    // one from set_current with the code, and one from the caller with its name.
    ASSERT_GT(fail_point("cuda.cudaSetDevice", 101), 0);
    EXPECT_EQ(gpu_->fetch_event_list(&count, &events), -5);
    EXPECT_TRUE(log_.has("error Failed to set current CUDA device: 101")) << log_.text();
    EXPECT_TRUE(log_.has("error fetch_event_list Failed to select device")) << log_.text();
}

// Both faults are armed after creation, which looks up the NVML handle itself and would otherwise
// consume the second one.
TEST_F(GpuHostTest, SmClockFailuresGiveZero) {
    ASSERT_TRUE(create_gpu()) << log_.text();
    // The later of the two NVML calls fails first, with the handle lookup still working. Then the
    // lookup itself fails and the clock is not queried.
    ASSERT_GT(fail_point("nvml.nvmlDeviceGetClockInfo", 3), 0);
    EXPECT_EQ(gpu_->sm_clock_mhz(), 0u);
    EXPECT_TRUE(log_.has("error Failed to get GPU clock Not Supported")) << log_.text();
    ASSERT_GT(fail_point("nvml.nvmlDeviceGetHandleByUUID", 6), 0);
    EXPECT_EQ(gpu_->sm_clock_mhz(), 0u);
    EXPECT_TRUE(log_.has("error Failed to get NVML Device Not Found")) << log_.text();
}

}  // namespace
}  // namespace gpu_test

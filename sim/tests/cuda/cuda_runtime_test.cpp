// The CUDA runtime and driver subset of the stand-in: the simulated GPU's properties,
// memory and copies, symbols, host registration, errors and failure on demand.
#include <sys/mman.h>
#include <unistd.h>

#include <cuda.h>
#include <lumrasim/faults.h>
#include <lumrasim/testing.h>
#include <nvml.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "cuda_test_support.h"
#include "simt_test_kernels.h"

using namespace cuda_test;

namespace {

// Adds nothing to FreshGpu; a derived fixture gives these tests a suite name of their own, while
// HostRegistration below extends the same base with host memory.
class Runtime : public FreshGpu {};

TEST_F(Runtime, DefaultGpuIsTheDescribedOne) {
    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_STREQ(p.name, "LUMRA-SIM GPU");
    EXPECT_EQ(p.major, 8);
    EXPECT_EQ(p.minor, 6);
    EXPECT_EQ(p.multiProcessorCount, 10);
    EXPECT_EQ(p.warpSize, 32);
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    // Index 2 is the z dimension of a block.
    EXPECT_EQ(p.maxThreadsDim[2], 64);
    EXPECT_EQ(p.pciDomainID, 0);
    EXPECT_EQ(p.pciBusID, 0x65);
    EXPECT_EQ(p.pciDeviceID, 0);
    // 8 GiB, written in 64 bits because 8 << 30 does not fit an int.
    EXPECT_EQ(p.totalGlobalMem, 8ull << 30);
    const unsigned char uuid[16] = {0x5c, 0x3a, 0x9f, 0x10, 0x2b, 0x7e, 0x4d, 0x41,
                                    0x9e, 0x6a, 0x0f, 0x1d, 0x2c, 0x3b, 0x4a, 0x59};
    EXPECT_EQ(std::memcmp(p.uuid.bytes, uuid, 16), 0);
    int shared = 0, optin = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&shared, cudaDevAttrMaxSharedMemoryPerBlock, 0), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0),
              cudaSuccess);
    // 0xC000 is 48 KiB, the limit without opting in; the opt-in limit 0x18C00 is 99 KiB.
    EXPECT_EQ(shared, 0xC000);
    EXPECT_EQ(optin, 0x18C00);
    size_t stack = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
    EXPECT_EQ(stack, 1024u);
    // The limit is written and read back, so a set that reports success but keeps the 1024 bytes
    // read above is caught.
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
    EXPECT_EQ(stack, 4096u);
    int version = 0;
    ASSERT_EQ(cuDriverGetVersion(&version), CUDA_SUCCESS);
    // The driver encodes its version as 1000 * major + 10 * minor, so 13000 reads as 13.0.
    EXPECT_EQ(version, 13000);
}

TEST_F(Runtime, DeviceSelectionFailsWithoutAGpuAndForABadIndex) {
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    CUdevice d = -1;
    EXPECT_EQ(cuDeviceGet(&d, 1), CUDA_ERROR_INVALID_DEVICE);
    // g is a copy, so setting the count to 0 has no effect until set_gpu_description() hands it
    // back.
    auto g = lumra::sim::cuda::gpu_description();
    g.count = 0;
    lumra::sim::cuda::set_gpu_description(g);
    // Starts at -1 so that the 0 checked below must have been written by the call, even though
    // that call returns an error.
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    // Index 0 was accepted at the top of the test. With no GPU the error is the missing device,
    // not a bad index.
    EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
}

TEST_F(Runtime, PrimaryContextRetainsAreCounted) {
    CUdevice d = -1;
    ASSERT_EQ(cuDeviceGet(&d, 0), CUDA_SUCCESS);
    CUcontext a = nullptr, b = nullptr;
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&a, d), CUDA_SUCCESS);
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&b, d), CUDA_SUCCESS);
    // Both retains must give the one primary context of the device, with only the count going up.
    EXPECT_EQ(a, b);
    EXPECT_EQ(lumra::sim::cuda::primary_context_retains(0), 2);
    EXPECT_EQ(cuDevicePrimaryCtxRelease(d), CUDA_SUCCESS);
    // The plain and the _v2 release work on the same count: 2 retains, one release through each
    // name, 0 left. The next release then has nothing to drop and must fail.
    EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(d), CUDA_SUCCESS);
    EXPECT_EQ(lumra::sim::cuda::primary_context_retains(0), 0);
    EXPECT_EQ(cuDevicePrimaryCtxRelease(d), CUDA_ERROR_INVALID_CONTEXT) << "released too often";
}

TEST_F(Runtime, PeerToPeerTokensAreUnsupportedUnlessDescribed) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1024), cudaSuccess);
    CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
    EXPECT_EQ(cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS,
                                    reinterpret_cast<CUdeviceptr>(p)),
              CUDA_ERROR_NOT_SUPPORTED);
    // Pointer and query stay the same from here on; only the description changes, so the change
    // from unsupported to success can come from p2p_tokens alone.
    auto g = lumra::sim::cuda::gpu_description();
    g.p2p_tokens = true;
    lumra::sim::cuda::set_gpu_description(g);
    EXPECT_EQ(cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS,
                                    reinterpret_cast<CUdeviceptr>(p)),
              CUDA_SUCCESS);
    int one = 1;
    EXPECT_EQ(cuPointerSetAttribute(&one, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS,
                                    reinterpret_cast<CUdeviceptr>(p)),
              CUDA_SUCCESS);
}

TEST_F(Runtime, CopiesCheckThatTheirAddressesAreOfTheStatedKinds) {
    char* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 4096), cudaSuccess);
    // Device allocations start on a 256-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(device) % 256, 0u);
    char host[64] = "payload";
    char other[64] = {};
    // Host to device needs device memory as the destination, and other is on the stack. The next
    // call breaks the opposite rule, with a stack array as the source of a device-to-host copy.
    EXPECT_EQ(cudaMemcpy(other, host, 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue)
        << "a host pointer given as device memory";
    EXPECT_EQ(cudaMemcpy(host, other, 64, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    // The start lies inside the allocation but the end does not: 4090 + 64 = 4154, which is 58
    // bytes past 4096. Checking the first address alone would let this through.
    EXPECT_EQ(cudaMemcpy(device + 4090, host, 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue)
        << "past the end of the allocation";
    // 7 is no value of cudaMemcpyKind. Both addresses would suit a host-to-device copy, so only
    // the direction can be refused, and it has its own error code.
    EXPECT_EQ(cudaMemcpy(device, host, 64, static_cast<cudaMemcpyKind>(7)),
              cudaErrorInvalidMemcpyDirection);
    ASSERT_EQ(cudaMemcpy(device, host, 64, cudaMemcpyHostToDevice), cudaSuccess);
    // The text goes from host to device offset 0, on to offset 64 and back into other. That array
    // was zeroed and the refused copies must not have filled it, so it reads "payload" only if all
    // three steps worked.
    ASSERT_EQ(cudaMemcpy(device + 64, device, 64, cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(other, device + 64, 64, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_STREQ(other, "payload");
    EXPECT_EQ(cudaMemset(host, 0, 64), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
}

TEST_F(Runtime, DeviceMemoryIsLimitedToTheDescribedSize) {
    auto g = lumra::sim::cuda::gpu_description();
    // 1 MiB in total. The first allocation takes 768 KiB and leaves 256 KiB, so the 512 KiB
    // request must fail.
    g.memory_bytes = 1 << 20;
    lumra::sim::cuda::set_gpu_description(g);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 768 << 10), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 512 << 10), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaFree(a), cudaSuccess);
    // The full 1 MiB fits only if freeing a gave back all of its 768 KiB.
    EXPECT_EQ(cudaMalloc(&b, 1 << 20), cudaSuccess) << "freed memory is reused";
}

TEST_F(Runtime, SymbolCopiesStayInsideTheRegisteredVariable) {
    std::uint32_t words[64] = {};
    for (int i = 0; i < 64; ++i) words[i] = i;
    // 64 words of 4 bytes, 256 bytes from offset 0, each word holding its own index so that a
    // later read shows which one it hit.
    EXPECT_EQ(cudaMemcpyToSymbol(simt_test_small, words, 256, 0), cudaSuccess);
    // Starts inside the variable but ends at 252 + 8 = 260, 4 bytes beyond the 256 accepted above.
    EXPECT_EQ(cudaMemcpyToSymbol(simt_test_small, words, 8, 252), cudaErrorInvalidValue);
    std::uint32_t back = 0;
    // The offset counts bytes: 4 * 9 = 36 is where word 9 starts, and that word holds 9.
    EXPECT_EQ(cudaMemcpyFromSymbol(&back, simt_test_small, 4, 4 * 9), cudaSuccess);
    EXPECT_EQ(back, 9u);
    void* address = nullptr;
    ASSERT_EQ(cudaGetSymbolAddress(&address, simt_test_small), cudaSuccess);
    // In the simulation a device variable is an ordinary host object, so its symbol address is the
    // address of the variable itself.
    EXPECT_EQ(address, static_cast<void*>(simt_test_small));
    // An ordinary static that was never registered as a device variable; having a valid address
    // does not make it a symbol.
    static int not_a_symbol = 0;
    EXPECT_EQ(cudaGetSymbolAddress(&address, not_a_symbol), cudaErrorInvalidSymbol);
    EXPECT_EQ(cudaMemcpyToSymbol(not_a_symbol, words, 4), cudaErrorInvalidSymbol);

    lumra::sim::cuda::SymbolInfo info;
    ASSERT_TRUE(lumra::sim::cuda::find_symbol("simt_test_answer", &info));
    EXPECT_EQ(info.bytes, 4u);
    // Lookup by name gives an address the host can read directly, here to check the variable's
    // initial value.
    EXPECT_EQ(*static_cast<std::uint32_t*>(info.address), 42u);
    ASSERT_TRUE(lumra::sim::cuda::find_symbol("printfBufferPtr", &info));
    EXPECT_EQ(info.bytes, 8u);
}

// Page-aligned host memory backed by a memfd, standing in for the simulated physical memory.
class HostRegistration : public FreshGpu {
protected:
    void SetUp() override {
        FreshGpu::SetUp();
        fd_ = memfd_create("simphys", 0);
        ASSERT_GE(fd_, 0);
        // A new memfd is empty, and touching a mapped page beyond the end of the file raises
        // SIGBUS, so it gets its four pages before it is mapped.
        ASSERT_EQ(ftruncate(fd_, 4 * kPage), 0);
        // The mapping has to be shared: the resolver below gives out this descriptor, and a second
        // mapping of it must show the same bytes. With a private mapping the two views would part
        // at the first write.
        void* p = mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        ASSERT_NE(p, MAP_FAILED);
        phys_ = static_cast<char*>(p);
        // The last page is a device register window.
        lumra::sim::cuda::set_host_range_resolver([this](const void* host, std::size_t) {
            lumra::sim::cuda::HostRange r;
            const char* c = static_cast<const char*>(host);
            // Any address outside the four pages, such as ram_, gets r as it was constructed,
            // without being marked as owned. The end is exclusive, and only the start address is
            // looked at, not the size.
            if (c < phys_ || c >= phys_ + 4 * kPage) return r;
            r.owned = true;
            r.fd = fd_;
            r.fd_offset = static_cast<std::uint64_t>(c - phys_);
            // Page 3 begins at offset 12288; from there on the memory counts as I/O memory, which
            // decides the flags a registration must carry.
            r.io_memory = c >= phys_ + 3 * kPage;
            const std::size_t base = static_cast<std::size_t>(c - phys_);
            // The hook receives an offset from the address that was resolved, so base is added to
            // get a position in phys_: 12288 + 0x208 (520) gives 12808. base is captured by value
            // because the hook outlives this call.
            r.on_device_store = [this, base](std::size_t offset) {
                std::lock_guard lock(stores_mutex_);
                device_stores_.push_back(base + offset);
            };
            return r;
        });
        // Two pages outside the memfd, as plain RAM the resolver does not own. aligned_alloc wants
        // a size that is a multiple of the alignment.
        ram_ = static_cast<char*>(aligned_alloc(kPage, 2 * kPage));
    }
    // Unregisters before the memory goes away. Results are ignored because a test registers only
    // some of these ranges; one that registers a range with another start, such as page 1, must
    // unregister it itself.
    void TearDown() override {
        cudaHostUnregister(phys_);
        cudaHostUnregister(phys_ + 3 * kPage);
        cudaHostUnregister(ram_);
        // The resolver captures this, so it must be gone before the fixture is destroyed.
        lumra::sim::cuda::set_host_range_resolver(nullptr);
        FreshGpu::TearDown();
        munmap(phys_, 4 * kPage);
        close(fd_);
        free(ram_);
    }

    static constexpr std::size_t kPage = 4096;
    int fd_ = -1;
    char* phys_ = nullptr;
    char* ram_ = nullptr;
    std::mutex stores_mutex_;
    std::vector<std::size_t> device_stores_;  // offsets into phys_, guarded by stores_mutex_
};

TEST_F(HostRegistration, DoorbellStoresOfDeviceCodeReachTheRangesHook) {
    // The flags are a bit mask: 1 portable, 2 mapped, 4 I/O memory. 7 sets all three, as the
    // register window requires; 3 in the tests below leaves out I/O memory.
    ASSERT_EQ(cudaHostRegister(phys_ + 3 * kPage, kPage, 7), cudaSuccess);
    char* device = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&device, phys_ + 3 * kPage, 0), cudaSuccess);
    auto* reg = reinterpret_cast<std::uint32_t*>(device + 0x208);
    ASSERT_EQ(launch(ring_doorbell, 1, 32, 0, nullptr, reg, 5u), cudaSuccess);
    // A launch returns before the kernel has finished, so the words and the recorded stores may be
    // read only after this.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Two neighbouring words, at 0x208 and 0x20C. Both must hold 5, while the list checked at the
    // end may hold one store only.
    std::uint32_t seen[2];
    std::memcpy(seen, phys_ + 3 * kPage + 0x208, 8);
    EXPECT_EQ(seen[0], 5u);
    EXPECT_EQ(seen[1], 5u);
    std::lock_guard lock(stores_mutex_);
    // Only the doorbell store, at its offset in the memory the resolver owns.
    EXPECT_EQ(device_stores_, std::vector<std::size_t>{3 * kPage + 0x208});
}

TEST_F(HostRegistration, DevicePointerIsASecondAddressOfTheSameBytes) {
    ASSERT_EQ(cudaHostRegister(phys_, 2 * kPage, 3), cudaSuccess);
    char* device = nullptr;
    // The pointer is asked for in the middle of the range and keeps the offset: device stands for
    // phys_ + 100, so device + 20 is phys_ + 120 and device + 200 is phys_ + 300.
    ASSERT_EQ(cudaHostGetDevicePointer(&device, phys_ + 100, 0), cudaSuccess);
    EXPECT_NE(device, phys_ + 100);
    std::strcpy(phys_ + 100, "host wrote");
    EXPECT_STREQ(device, "host wrote");
    std::strcpy(device + 20, "device wrote");
    EXPECT_STREQ(phys_ + 120, "device wrote");
    cudaPointerAttributes a{};
    ASSERT_EQ(cudaPointerGetAttributes(&a, device), cudaSuccess);
    EXPECT_EQ(a.type, cudaMemoryTypeHost);
    // Asked about the device view, the attributes lead back to the host address of the same byte.
    EXPECT_EQ(a.hostPointer, phys_ + 100);
    // A copy into the device view lands in the host's bytes.
    ASSERT_EQ(cudaMemcpy(device + 200, "copied", 7, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_STREQ(phys_ + 300, "copied");
}

TEST_F(HostRegistration, StrictRulesOfRegistration) {
    ASSERT_EQ(cudaHostRegister(phys_, 2 * kPage, 3), cudaSuccess);
    EXPECT_EQ(cudaHostRegister(phys_, 2 * kPage, 3), cudaErrorHostMemoryAlreadyRegistered);
    // Covers pages 1 and 2, of which page 1 is already taken.
    EXPECT_EQ(cudaHostRegister(phys_ + kPage, 2 * kPage, 3), cudaErrorHostMemoryAlreadyRegistered)
        << "an overlapping range";
    // Page 3 is still free, so the missing flag alone causes the refusal; the same call with 7
    // succeeds next.
    EXPECT_EQ(cudaHostRegister(phys_ + 3 * kPage, kPage, 3), cudaErrorInvalidValue)
        << "a register window without the I/O-memory flag";
    EXPECT_EQ(cudaHostRegister(phys_ + 3 * kPage, kPage, 7), cudaSuccess);
    EXPECT_EQ(cudaHostRegister(ram_, kPage, 7), cudaErrorInvalidValue) << "RAM as I/O memory";
    EXPECT_EQ(cudaHostRegister(ram_ + 16, kPage, 3), cudaErrorInvalidValue) << "not page aligned";
    ASSERT_EQ(cudaHostRegister(ram_, kPage, 3), cudaSuccess);
    void* device = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&device, ram_, 0), cudaSuccess);
    EXPECT_EQ(device, ram_) << "memory outside the simulated physical memory keeps its address";
    // Only the first of the two pages of ram_ was registered, so nothing starts here.
    EXPECT_EQ(cudaHostUnregister(ram_ + kPage), cudaErrorHostMemoryNotRegistered);
    EXPECT_EQ(cudaHostUnregister(ram_), cudaSuccess);
    // Unregistering also ends the device address, although for this memory it was the host address
    // itself.
    EXPECT_EQ(cudaHostGetDevicePointer(&device, ram_, 0), cudaErrorInvalidValue);
}

TEST_F(HostRegistration, ARangeIsRefusedWhereverItOverlapsAnother) {
    struct Case {
        const char* what;
        std::size_t first_page, pages;
        cudaError_t expected;
    };
    // Beside the registration of page 1 (and of page 3, the register window).
    const Case cases[] = {
        {"the page before it", 0, 1, cudaSuccess},
        {"the page after it", 2, 1, cudaSuccess},
        {"reaching into it from before", 0, 2, cudaErrorHostMemoryAlreadyRegistered},
        {"starting inside it", 1, 2, cudaErrorHostMemoryAlreadyRegistered},
        {"holding it", 0, 3, cudaErrorHostMemoryAlreadyRegistered},
        {"the same page", 1, 1, cudaErrorHostMemoryAlreadyRegistered},
    };
    ASSERT_EQ(cudaHostRegister(phys_ + kPage, kPage, 3), cudaSuccess);
    ASSERT_EQ(cudaHostRegister(phys_ + 3 * kPage, kPage, 7), cudaSuccess);
    for (const Case& c : cases) {
        char* at = phys_ + c.first_page * kPage;
        EXPECT_EQ(cudaHostRegister(at, c.pages * kPage, 3), c.expected) << c.what;
        // Clears the error a refused case leaves behind, so it does not carry over into the next
        // one.
        cudaGetLastError();
        // An accepted range is removed again, so every case meets pages 1 and 3 only. If page 0
        // stayed registered, "holding it" would be refused even if the overlap with page 1 went
        // unnoticed.
        if (c.expected == cudaSuccess) {
            EXPECT_EQ(cudaHostUnregister(at), cudaSuccess) << c.what;
        }
    }
    // TearDown does not unregister page 1, only ranges starting at phys_, page 3 and ram_, so this
    // has to happen here; page 3 is left to TearDown.
    EXPECT_EQ(cudaHostUnregister(phys_ + kPage), cudaSuccess);
}

TEST_F(Runtime, LastErrorIsPerThreadAndClearedByGetOnly) {
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    // Peeking leaves the error in place, so the get further down still finds it. That get clears
    // it, and the second one reports success.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    // A new thread starts with no error of its own, while this thread's error is still pending.
    std::thread([] { EXPECT_EQ(cudaGetLastError(), cudaSuccess); }).join();
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Runtime, CallsFailOnDemandWithTheGivenCode) {
    // The last two arguments are the calls to skip and the calls to fail: with 1 and 1 the first
    // allocation works, the second fails and the third works again.
    lumra::sim::cuda::fail_call("cudaMalloc", cudaErrorMemoryAllocation, 1, 1);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 64), cudaSuccess) << "the first call is skipped";
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    EXPECT_EQ(lumra::sim::cuda::failures_fired("cudaMalloc"), 1);
    lumra::sim::cuda::fail_call("cuDevicePrimaryCtxRetain", CUDA_ERROR_UNKNOWN);
    CUcontext ctx = nullptr;
    EXPECT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_ERROR_UNKNOWN);
    // A retain that was made to fail must not have been counted.
    EXPECT_EQ(lumra::sim::cuda::primary_context_retains(0), 0);
}

TEST_F(Runtime, MachineFaultRulesFailTheNamedCalls) {
    lumra::sim::TempHost host;  // the fault engine keeps its trace in the host's state
    // The action carries the numeric error code: 2 is cudaErrorMemoryAllocation. With a count of 1
    // the rule is used up by the first allocation, and the second succeeds.
    const int malloc_rule = lumra::sim::faults::add(
        {{"point", "cuda.cudaMalloc"}, {"count", 1}, {"action", {{"fail", 2}}}});
    // Driver calls are named with the prefix "cu." and runtime calls with "cuda."; 999 is
    // CUDA_ERROR_UNKNOWN.
    const int retain_rule = lumra::sim::faults::add(
        {{"point", "cu.cuDevicePrimaryCtxRetain"}, {"count", 1}, {"action", {{"fail", 999}}}});
    ASSERT_GT(malloc_rule, 0);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    CUcontext ctx = nullptr;
    EXPECT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_ERROR_UNKNOWN);
    EXPECT_EQ(lumra::sim::faults::fired(malloc_rule), 1u);
    EXPECT_EQ(lumra::sim::faults::fired(retain_rule), 1u);
    lumra::sim::faults::clear();
}

TEST_F(Runtime, MachineGpuSectionSetsTheSimulatedGpu) {
    lumra::sim::cuda::apply_machine_gpu({{"present", true},
                                         {"name", "Profile GPU"},
                                         {"compute_capability", "12.0"},
                                         {"multiprocessors", 5},
                                         {"shared_mem_per_block_optin", 0xBFFF},
                                         {"bdf", "0001:a3:02.0"},
                                         {"uuid", "00112233-4455-6677-8899-aabbccddeeff"},
                                         {"p2p_token", true}});
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_STREQ(p.name, "Profile GPU");
    EXPECT_EQ(p.major, 12);
    EXPECT_EQ(p.minor, 0);
    EXPECT_EQ(p.multiProcessorCount, 5);
    // The parts of "0001:a3:02.0" are hexadecimal: domain 1, bus 0xA3, device 2.
    EXPECT_EQ(p.pciDomainID, 1);
    EXPECT_EQ(p.pciBusID, 0xA3);
    EXPECT_EQ(p.pciDeviceID, 2);
    int optin = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0),
              cudaSuccess);
    EXPECT_EQ(optin, 0xBFFF);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    nvmlDevice_t d = nullptr;
    // NVML puts "GPU-" before the UUID, which the machine section gives without it.
    EXPECT_EQ(nvmlDeviceGetHandleByUUID("GPU-00112233-4455-6677-8899-aabbccddeeff", &d),
              NVML_SUCCESS);
    nvmlShutdown();

    // A section that only says the GPU is absent is enough to take it away, although the one
    // applied before described it in full.
    lumra::sim::cuda::apply_machine_gpu({{"present", false}});
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
}

TEST_F(Runtime, ErrorNamesAndDescriptionsAreNvidias) {
    struct Case {
        cudaError_t code;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {cudaSuccess, "cudaSuccess", "no error"},
        {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
        {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
         "invalid configuration argument"},
        {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
        {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
        {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
         "an illegal memory access was encountered"},
        {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered",
         "part or all of the requested memory range is already mapped"},
        {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
        EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
    }
    const char* text = nullptr;
    // The driver call returns a status and hands the name out through a pointer, unlike
    // cudaGetErrorName, which returns the text directly.
    ASSERT_EQ(cuGetErrorName(CUDA_ERROR_NOT_SUPPORTED, &text), CUDA_SUCCESS);
    EXPECT_STREQ(text, "CUDA_ERROR_NOT_SUPPORTED");
}

}  // namespace

// NVML of the stand-in: initialisation, the device by its identifier text, clocks and PCI
// information of the described GPU.
#include <nvml.h>

#include <cstring>

#include "cuda_test_support.h"

using namespace cuda_test;

namespace {

class Nvml : public FreshGpu {
protected:
    // Hides nothing from the base by accident: an override replaces FreshGpu's version, so the
    // base teardown has to be called by hand at the end.
    void TearDown() override {
        // Each successful shutdown gives back one init, so the loop ends at a count of zero even
        // when a failed ASSERT left a test early with inits still held.
        while (nvmlShutdown() == NVML_SUCCESS) {
        }
        FreshGpu::TearDown();
    }
};

constexpr const char* kUuid = "GPU-5c3a9f10-2b7e-4d41-9e6a-0f1d2c3b4a59";

// The count goes 1, 2 with the two inits, then 1, where the lookup still works, then 0, where it
// fails again. The extra shutdown at zero returns an error, which is what ends the loop in
// TearDown.
TEST_F(Nvml, CallsBeforeInitAreUninitializedAndInitIsCounted) {
    nvmlDevice_t d = nullptr;
    EXPECT_EQ(nvmlDeviceGetHandleByUUID(kUuid, &d), NVML_ERROR_UNINITIALIZED);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
    ASSERT_EQ(nvmlShutdown(), NVML_SUCCESS);
    EXPECT_EQ(nvmlDeviceGetHandleByUUID(kUuid, &d), NVML_SUCCESS) << "one init still holds";
    ASSERT_EQ(nvmlShutdown(), NVML_SUCCESS);
    EXPECT_EQ(nvmlDeviceGetHandleByUUID(kUuid, &d), NVML_ERROR_UNINITIALIZED);
    EXPECT_EQ(nvmlShutdown(), NVML_ERROR_UNINITIALIZED);
}

// The lookup neither folds case nor accepts a missing "GPU-" prefix or a text one digit short.
TEST_F(Nvml, DeviceIsFoundByItsExactIdentifierText) {
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    const struct {
        const char* uuid;
        nvmlReturn_t expected;
    } cases[] = {
        {kUuid, NVML_SUCCESS},
        {"GPU-5C3A9F10-2B7E-4D41-9E6A-0F1D2C3B4A59", NVML_ERROR_NOT_FOUND},
        {"5c3a9f10-2b7e-4d41-9e6a-0f1d2c3b4a59", NVML_ERROR_NOT_FOUND},
        {"GPU-5c3a9f10-2b7e-4d41-9e6a-0f1d2c3b4a5", NVML_ERROR_NOT_FOUND},
        {"", NVML_ERROR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        nvmlDevice_t d = nullptr;
        EXPECT_EQ(nvmlDeviceGetHandleByUUID(c.uuid, &d), c.expected) << c.uuid;
    }
}

TEST_F(Nvml, ClocksPciAndSerialComeFromTheDescription) {
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    nvmlDevice_t d = nullptr;
    ASSERT_EQ(nvmlDeviceGetHandleByUUID(kUuid, &d), NVML_SUCCESS);
    unsigned int mhz = 0;
    ASSERT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &mhz), NVML_SUCCESS);
    EXPECT_EQ(mhz, 1695u);
    // For these two clocks only the success of the query is checked, not the value.
    EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_GRAPHICS, &mhz), NVML_SUCCESS);
    EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_MEM, &mhz), NVML_SUCCESS);
    nvmlPciInfo_t pci{};
    ASSERT_EQ(nvmlDeviceGetPciInfo_v3(d, &pci), NVML_SUCCESS);
    // The bus number is hexadecimal, matching the 65 in the text form below.
    EXPECT_EQ(pci.bus, 0x65u);
    EXPECT_STREQ(pci.busId, "00000000:65:00.0");
    char serial[NVML_DEVICE_SERIAL_BUFFER_SIZE] = {};
    ASSERT_EQ(nvmlDeviceGetSerial(d, serial, sizeof(serial)), NVML_SUCCESS);
    EXPECT_GT(std::strlen(serial), 0u);
    // Room for one character and the terminator, so a longer name cannot fit.
    char tiny[2];
    EXPECT_EQ(nvmlDeviceGetName(d, tiny, sizeof(tiny)), NVML_ERROR_INSUFFICIENT_SIZE);
    // The same query succeeded above with this handle, so the error that follows comes from the
    // injected failure.
    lumra::sim::cuda::fail_call("nvmlDeviceGetClockInfo", NVML_ERROR_GPU_IS_LOST);
    EXPECT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &mhz), NVML_ERROR_GPU_IS_LOST);
    EXPECT_STREQ(nvmlErrorString(NVML_ERROR_NOT_FOUND), "Not Found");
    EXPECT_STREQ(nvmlErrorString(NVML_ERROR_UNKNOWN), "Unknown Error");
}

}  // namespace

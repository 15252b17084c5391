// NVML: initialisation, the device by UUID, PCI information, serial, name and clocks.
#include <nvml.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "state.h"

namespace lumra::sim::cuda {

namespace {

// Entry points return simulated GPU data from gpu() after nvml_enter() has checked for an injected
// failure and, for device queries, that the reference count is above zero. A caller initialises
// first, obtains a handle by index or UUID, then passes it to queries that check it with
// valid_handle() before writing results. Init, shutdown and reset change the count under this
// mutex, which also covers the check in nvml_enter().
std::mutex g_nvml_mutex;
int g_nvml_refs = 0;  // guarded by g_nvml_mutex

// One device handle per simulated GPU; only its identity matters.
nvmlDevice_t device_handle(unsigned int index) {
    return reinterpret_cast<nvmlDevice_t>(static_cast<std::uintptr_t>(0x4E560000u + index));
}

// Accepts exactly the values device_handle() yields for existing devices. With a count of 2,
// 0x4E560001 passes and 0x4E560002 fails; null lies below the base, and a count of 0 rejects
// everything.
bool valid_handle(nvmlDevice_t device) {
    auto value = reinterpret_cast<std::uintptr_t>(device);
    return value >= 0x4E560000u && value < 0x4E560000u + static_cast<unsigned int>(gpu().count);
}

nvmlReturn_t nvml_enter(const char* function, bool needs_init = true) {
    // An injected failure wins over the initialisation check, so it is reported even while the
    // count is zero. Its code is cast without a range check.
    if (int code = injected_failure(function)) return static_cast<nvmlReturn_t>(code);
    if (!needs_init) return NVML_SUCCESS;
    // The lock ends with this function, so callers may take the non-recursive mutex again
    // afterwards.
    std::lock_guard lock(g_nvml_mutex);
    return g_nvml_refs > 0 ? NVML_SUCCESS : NVML_ERROR_UNINITIALIZED;
}

// Formats the 16 bytes in stored order as lower-case hex: "GPU-", 32 digits and 4 hyphens make 40
// characters, which fit the buffer with their terminator. The UUID lookup compares against this
// exact text.
std::string uuid_text() {
    const std::uint8_t* u = gpu().uuid;
    char text[64];
    std::snprintf(text, sizeof(text),
                  "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return text;
}

nvmlReturn_t copy_text(const std::string& text, char* out, unsigned int length) {
    if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // The terminator counts towards the length: a 40-character UUID needs 41, and 40 is refused.
    // Nothing is written on refusal, so the caller never gets a truncated string.
    if (text.size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return NVML_SUCCESS;
}

}  // namespace

// Drops all outstanding references at once, however many inits were made; device queries then
// report uninitialised until the next successful init.
void reset_nvml() {
    std::lock_guard lock(g_nvml_mutex);
    g_nvml_refs = 0;
}

}  // namespace lumra::sim::cuda

using namespace lumra::sim::cuda;

extern "C" {

nvmlReturn_t nvmlInit_v2(void) {
    // NVML_SUCCESS is zero, so this form returns only on failure. Passing false is essential,
    // since the count is still zero on the first init.
    if (nvmlReturn_t r = nvml_enter("nvmlInit_v2", false)) return r;
    if (gpu().count == 0) return NVML_ERROR_DRIVER_NOT_LOADED;
    std::lock_guard lock(g_nvml_mutex);
    // References nest: after two successful inits, one shutdown leaves NVML usable and the second
    // ends it.
    ++g_nvml_refs;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlInit(void) { return nvmlInit_v2(); }

nvmlReturn_t nvmlShutdown(void) {
    if (nvmlReturn_t r = nvml_enter("nvmlShutdown", false)) return r;
    std::lock_guard lock(g_nvml_mutex);
    // Tested under the same lock as the decrement, so two threads sharing a last reference cannot
    // both pass and push the count below zero.
    if (g_nvml_refs == 0) return NVML_ERROR_UNINITIALIZED;
    --g_nvml_refs;
    return NVML_SUCCESS;
}

// Needs neither initialisation nor the lock. The strings are literals, so the caller must not free
// them.
const char* nvmlErrorString(nvmlReturn_t result) {
    switch (result) {
        case NVML_SUCCESS: return "Success";
        case NVML_ERROR_UNINITIALIZED: return "Uninitialized";
        case NVML_ERROR_INVALID_ARGUMENT: return "Invalid Argument";
        case NVML_ERROR_NOT_SUPPORTED: return "Not Supported";
        case NVML_ERROR_NO_PERMISSION: return "Insufficient Permissions";
        case NVML_ERROR_ALREADY_INITIALIZED: return "Already Initialized";
        case NVML_ERROR_NOT_FOUND: return "Not Found";
        case NVML_ERROR_INSUFFICIENT_SIZE: return "Insufficient Size";
        case NVML_ERROR_INSUFFICIENT_POWER: return "Insufficient External Power";
        case NVML_ERROR_DRIVER_NOT_LOADED: return "Driver Not Loaded";
        case NVML_ERROR_TIMEOUT: return "Timeout";
        case NVML_ERROR_IRQ_ISSUE: return "Interrupt Request Issue";
        case NVML_ERROR_LIBRARY_NOT_FOUND: return "NVML Shared Library Not Found";
        case NVML_ERROR_FUNCTION_NOT_FOUND: return "Function Not Found";
        case NVML_ERROR_CORRUPTED_INFOROM: return "Corrupted infoROM";
        case NVML_ERROR_GPU_IS_LOST: return "GPU is lost";
        case NVML_ERROR_RESET_REQUIRED: return "GPU requires restart";
        case NVML_ERROR_OPERATING_SYSTEM: return "GPU access blocked by the operating system";
        case NVML_ERROR_LIB_RM_VERSION_MISMATCH: return "Driver/library version mismatch";
        case NVML_ERROR_IN_USE: return "In use by another client";
        case NVML_ERROR_MEMORY: return "Insufficient Memory";
        case NVML_ERROR_NO_DATA: return "No data";
        case NVML_ERROR_UNKNOWN: return "Unknown Error";
    }
    // Reached by values that match no enumerator, such as an arbitrary injected code.
    return "Unknown Error";
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    if (nvmlReturn_t r = nvml_enter("nvmlDeviceGetCount_v2")) return r;
    if (deviceCount == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *deviceCount = static_cast<unsigned int>(gpu().count);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
    if (nvmlReturn_t r = nvml_enter("nvmlDeviceGetHandleByUUID")) return r;
    if (uuid == nullptr || device == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // NVML compares the identifier text exactly; an upper-case form is another text.
    if (gpu().count == 0 || uuid_text() != uuid) return NVML_ERROR_NOT_FOUND;
    *device = device_handle(0);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    if (nvmlReturn_t r = nvml_enter("nvmlDeviceGetHandleByIndex_v2")) return r;
    // Valid indices run from 0 to count - 1, so with no devices every index is refused.
    if (device == nullptr || index >= static_cast<unsigned int>(gpu().count))
        return NVML_ERROR_INVALID_ARGUMENT;
    *device = device_handle(index);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                    unsigned int* clock) {
    if (nvmlReturn_t r = nvml_enter("nvmlDeviceGetClockInfo")) return r;
    if (!valid_handle(device) || clock == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    switch (type) {
        case NVML_CLOCK_GRAPHICS: *clock = gpu().graphics_clock_mhz; return NVML_SUCCESS;
        case NVML_CLOCK_SM: *clock = gpu().sm_clock_mhz; return NVML_SUCCESS;
        case NVML_CLOCK_MEM: *clock = gpu().memory_clock_mhz; return NVML_SUCCESS;
        // A known clock type without a simulated value; unknown types fall out of the switch as
        // invalid arguments. Neither path writes to the output.
        case NVML_CLOCK_VIDEO: return NVML_ERROR_NOT_SUPPORTED;
    }
    return NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    if (nvmlReturn_t r = nvml_enter("nvmlDeviceGetPciInfo_v3")) return r;
    if (!valid_handle(device) || pci == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // Clears the whole structure first, so fields not assigned below read as zero.
    std::memset(pci, 0, sizeof(*pci));
    const GpuDescription& g = gpu();
    pci->domain = static_cast<unsigned int>(g.pci_domain);
    pci->bus = static_cast<unsigned int>(g.pci_bus);
    pci->device = static_cast<unsigned int>(g.pci_device);
    pci->pciDeviceId = g.pci_device_id;
    pci->pciSubSystemId = 0;
    // Reads back the fields just assigned, so it must follow them. Domain 0, bus 59, device 0
    // gives "00000000:3B:00.0".
    std::snprintf(pci->busId, sizeof(pci->busId), "%08X:%02X:%02X.0", pci->domain, pci->bus,
                  pci->device);
    // The legacy form has a four-digit domain. Masking keeps each part within its width: domain
    // 0x10002 prints as 0002.
    std::snprintf(pci->busIdLegacy, sizeof(pci->busIdLegacy), "%04X:%02X:%02X.0",
                  pci->domain & 0xFFFF, pci->bus & 0xFF, pci->device & 0xFF);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char* serial, unsigned int length) {
    if (nvmlReturn_t r = nvml_enter("nvmlDeviceGetSerial")) return r;
    if (!valid_handle(device)) return NVML_ERROR_INVALID_ARGUMENT;
    // A null or too small buffer is handled by copy_text(), after the handle check.
    return copy_text(gpu().serial, serial, length);
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    if (nvmlReturn_t r = nvml_enter("nvmlDeviceGetName")) return r;
    if (!valid_handle(device)) return NVML_ERROR_INVALID_ARGUMENT;
    return copy_text(gpu().name, name, length);
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
    if (nvmlReturn_t r = nvml_enter("nvmlDeviceGetUUID")) return r;
    if (!valid_handle(device)) return NVML_ERROR_INVALID_ARGUMENT;
    return copy_text(uuid_text(), uuid, length);
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType,
                                      unsigned int* temp) {
    if (nvmlReturn_t r = nvml_enter("nvmlDeviceGetTemperature")) return r;
    // The GPU sensor is the sole one accepted; all arguments are checked before the output is
    // written.
    if (!valid_handle(device) || temp == nullptr || sensorType != NVML_TEMPERATURE_GPU)
        return NVML_ERROR_INVALID_ARGUMENT;
    *temp = gpu().temperature_c;
    return NVML_SUCCESS;
}

}  // extern "C"

// The client's Windows disk helpers, used by the restore command: the machine's disks by
// their "\\.\PhysicalDrive<n>" names, their capacity, raw positioning, and moving NVMe
// controllers off the product's driver so that their namespaces show up as ordinary disks.
// A function that names a failure message prints it on the client's output stream.
#pragma once

#include <windows.h>

#include <setupapi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumractl::windowslib {

inline constexpr const char* kProductNvmeDriver = "Lumra NVMe Controller";

// A failed Windows call: its error code (0 is no error) and the system's text for it.
struct WinError {
    DWORD code = 0;
    explicit operator bool() const { return code != 0; }
    std::string text() const;
};

// The system's message for the code, without its line end ("winapi error #N" when it has
// none).
std::string error_text(DWORD code);

// The disk names of the present disk interfaces, in the interface list's order; interfaces
// whose disk cannot be opened or numbered are left out.
WinError EnumPhysicalDrives(std::vector<std::string>* names);
WinError QueryPhysicalDriveByName(const std::string& interface_path, std::string* name);
WinError QueryPhysicalDriveByHandle(HANDLE handle, std::string* name);
WinError QueryDiskSizeByHandle(HANDLE handle, std::uint64_t* blocks, std::uint32_t* block_length);
// Positions the handle at the offset counted from the start; an offset of 2^63 or more reads
// as negative and is refused by the system.
WinError SeekFile(HANDLE handle, std::uint64_t offset);

// newdev.dll's DiInstallDevice, loaded from the system folder on first use.
WinError DiInstallDevice(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_V2_W* driver,
                         DWORD flags, bool* need_reboot);
// Moves the device to the system's NVMe driver (stornvme.inf) unless it already runs a
// driver other than the one described by avoid.
void UnbindDriverByDevice(HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& avoid);
// Every storage-port device whose driver has that description goes to the system driver.
void FindAndUnbindDriver(const std::string& description);

// The Windows service's current state (SERVICE_STOPPED 1 ... SERVICE_PAUSED 7); a service
// that is not installed reads as stopped.
WinError QueryServiceState(const std::string& service, DWORD* state);

}  // namespace lumractl::windowslib

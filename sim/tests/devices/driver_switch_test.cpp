/*
 * Switches NVMe controllers between drivers through the SetupAPI and newdev calls and checks what
 * a program on the machine would notice. controller_on_bus finds a controller by its PCI location,
 * compatible_drivers lists what it can run, and install picks one by description and installs it.
 * The cases then look at the driver description, the disk's path and open handles, and the
 * messages a NotifyWindow gets; the window must exist before the switch. The ChildProcess case
 * does the same work from a second process.
 */
#include <fstream>

#include "lumrasim/faults.h"
#include "child_process.h"
#include "notify_window.h"
#include "../support/sim_root.h"

namespace lumra::sim {
namespace {

using namespace testing;

// The controller at a PCI bus, as the service finds it: storage ports by location.
struct Controller {
    // SetupAPI reports a failed set as INVALID_HANDLE_VALUE, not as null, so that value marks
    // "nothing to destroy".
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA devinfo{};
    std::string path;
    // devinfo has meaning only together with this set, so both live in one object. It is passed
    // around by unique_ptr or reference, as a copy would destroy the same set twice.
    ~Controller() {
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    }
};

// Each call opens a new device set, so the result shows the tree as it is now. Returns null if no
// storage port sits on that bus.
std::unique_ptr<Controller> controller_on_bus(unsigned bus) {
    auto c = std::make_unique<Controller>();
    c->set = interface_set(GUID_DEVINTERFACE_STORAGEPORT);
    for (auto& p : enumerate_interfaces(c->set, GUID_DEVINTERFACE_STORAGEPORT)) {
        // The location text has the bus in decimal: 0x31 is looked up as "PCI bus 49, device 0,
        // function 0".
        if (string_property(c->set, p.devinfo, DEVPKEY_Device_LocationInfo) ==
            "PCI bus " + std::to_string(bus) + ", device 0, function 0") {
            c->devinfo = p.devinfo;
            c->path = p.path;
            return c;
        }
    }
    return nullptr;
}

struct DriverChoice {
    std::string description;
    std::string inf_file;  // full path from the detail record
};

// Walks the compatible drivers in the order the system ranks them and fetches each one's INF path.
// The expectations inside also check the error codes a caller depends on to find the end of the
// list and the buffer size.
std::vector<DriverChoice> compatible_drivers(Controller& c) {
    std::vector<DriverChoice> out;
    EXPECT_TRUE(SetupDiBuildDriverInfoList(c.set, &c.devinfo, SPDIT_COMPATDRIVER));
    for (DWORD i = 0;; ++i) {
        SP_DRVINFO_DATA_V2_W drv{};
        // cbSize tells the API which version of the structure it gets, so it must be set before
        // each call that takes one.
        drv.cbSize = sizeof drv;
        if (!SetupDiEnumDriverInfoW(c.set, &c.devinfo, SPDIT_COMPATDRIVER, i, &drv)) {
            // The end of the list looks like any other failure; only this error code tells the two
            // apart.
            EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        // The usual two-step query: a call without a buffer fails but reports the size needed, and
        // the second call gets a buffer of that size.
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDriverInfoDetailW(c.set, &c.devinfo, &drv, nullptr, 0, &required));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<uint8_t> buf(required);
        auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buf.data());
        // This is the size of the fixed structure, not of the buffer; the buffer's size goes in as
        // a separate argument.
        detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
        EXPECT_TRUE(SetupDiGetDriverInfoDetailW(c.set, &c.devinfo, &drv, detail, required, &required));
        out.push_back({n(drv.Description), n(detail->InfFileName)});
    }
    return out;
}

// Installs the compatible driver with that description; returns the Win32 result.
DWORD install(Controller& c, const std::string& description, DWORD flags = 0) {
    SetupDiBuildDriverInfoList(c.set, &c.devinfo, SPDIT_COMPATDRIVER);
    for (DWORD i = 0;; ++i) {
        SP_DRVINFO_DATA_V2_W drv{};
        drv.cbSize = sizeof drv;
        // Any failure to enumerate ends up here, be it the end of the list or a list that was not
        // built, and the caller sees ERROR_NOT_FOUND with nothing installed.
        if (!SetupDiEnumDriverInfoW(c.set, &c.devinfo, SPDIT_COMPATDRIVER, i, &drv)) return ERROR_NOT_FOUND;
        if (n(drv.Description) != description) continue;
        // Starts as TRUE so that the check below proves the call wrote FALSE.
        BOOL reboot = TRUE;
        if (!DiInstallDevice(nullptr, c.set, &c.devinfo, &drv, flags, &reboot)) return GetLastError();
        EXPECT_FALSE(reboot);
        return ERROR_SUCCESS;
    }
}

// Looks the controller up anew, so it reports the driver bound at this moment; without a
// controller the text is empty.
std::string driver_desc_of(unsigned bus) {
    auto c = controller_on_bus(bus);
    return c ? string_property(c->set, c->devinfo, DEVPKEY_Device_DriverDesc) : "";
}

using DriverSwitch = FreshSimRoot;

TEST_F(DriverSwitch, CompatibleDriversListTheProductDriverFirst) {
    auto c = controller_on_bus(0x31);
    ASSERT_TRUE(c);
    auto drivers = compatible_drivers(*c);
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[0].description, "Lumra NVMe Controller");
    EXPECT_EQ(drivers[0].inf_file, "C:\\Windows\\INF\\oem12.inf");
    EXPECT_EQ(drivers[1].description, "Standard NVM Express Controller");
    EXPECT_EQ(drivers[1].inf_file, "C:\\Windows\\INF\\stornvme.inf");

    SP_DRVINFO_DATA_V2_W drv{};
    // Index 0 was listed just above, so the size is the one thing left that can make this call
    // fail.
    drv.cbSize = 1560;
    EXPECT_FALSE(SetupDiEnumDriverInfoW(c->set, &c->devinfo, SPDIT_COMPATDRIVER, 0, &drv));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
}

TEST_F(DriverSwitch, BindingTakesTheDiskAwayAndUnbindingBringsItBackUnchanged) {
    NotifyWindow window;
    auto before = controller_on_bus(0x31);
    ASSERT_TRUE(before);
    // Opened before the switch and queried once, so that the error this handle gives later can be
    // put down to the switch.
    Device disk1("\\\\.\\PHYSICALDRIVE1", GENERIC_READ);
    ASSERT_TRUE(disk1.ok());
    std::vector<uint8_t> buf(1036);
    ASSERT_TRUE(disk1.query_property(StorageDeviceIdProperty, buf).ok);

    // The path of disk 1 as the disk enumeration shows it.
    std::string disk_path;
    {
        // Nothing in the enumeration names the drive number, so each disk is opened and asked for
        // it. This set has no owner object and is destroyed by hand below.
        HDEVINFO set = interface_set(GUID_DEVINTERFACE_DISK);
        for (auto& d : enumerate_interfaces(set, GUID_DEVINTERFACE_DISK)) {
            Device probe(d.path, GENERIC_READ);
            STORAGE_DEVICE_NUMBER number{};
            // The ok test comes first because number stays zeroed after a failed call and would
            // read as disk 0.
            if (ioctl(probe.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number).ok &&
                number.DeviceNumber == 1)
                disk_path = d.path;
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    ASSERT_FALSE(disk_path.empty());

    ASSERT_EQ(install(*before, "Lumra NVMe Controller"), ERROR_SUCCESS);
    EXPECT_EQ(driver_desc_of(0x31), "Lumra NVMe Controller");
    auto removed = window.wait_for(DBT_DEVICEREMOVECOMPLETE, 1);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].name, disk_path);
    // The fixed part ahead of the name takes 28 bytes, followed by the path in two-byte characters
    // with its terminator: a path of 60 characters gives 28 + 2 * 61 = 150.
    EXPECT_EQ(removed[0].size, 28 + 2 * (disk_path.size() + 1));
    // The message is handled on the thread that owns the window, not on the one that made the
    // change.
    EXPECT_EQ(removed[0].thread, window.thread_id());
    Device gone("\\\\.\\PHYSICALDRIVE1", GENERIC_READ);
    EXPECT_FALSE(gone.ok());
    // A new open finds no such drive, whereas the old handle below reports a device that is no
    // longer connected.
    EXPECT_EQ(gone.error(), ERROR_FILE_NOT_FOUND);
    // A handle opened before the switch no longer reaches the disk.
    EXPECT_EQ(disk1.query_property(StorageDeviceIdProperty, buf).error, ERROR_DEVICE_NOT_CONNECTED);
    // The storage-port path stays the same across the switch.
    EXPECT_EQ(controller_on_bus(0x31)->path, before->path);

    auto again = controller_on_bus(0x31);
    ASSERT_EQ(install(*again, "Standard NVM Express Controller"), ERROR_SUCCESS);
    auto arrived = window.wait_for(DBT_DEVICEARRIVAL, 1);
    ASSERT_EQ(arrived.size(), 1u);
    // The same path as before the switch, so a program that remembered it can recognise the disk
    // again.
    EXPECT_EQ(arrived[0].name, disk_path);
    Device back("\\\\.\\PHYSICALDRIVE1", GENERIC_READ);
    ASSERT_TRUE(back.ok());
    auto after = controller_on_bus(0x31);
    EXPECT_EQ(string_property(after->set, after->devinfo, DEVPKEY_Device_DriverInfPath), "stornvme.inf");
    // Windows sends "device nodes changed" to windows after every tree change.
    EXPECT_GE(window.wait_for(DBT_DEVNODES_CHANGED, 2).size(), 2u);
}

TEST_F(DriverSwitch, InstallThroughTheLoadedNewdevExport) {
    HMODULE newdev = LoadLibraryExW(u"newdev.dll", nullptr, 0x800);  // LOAD_LIBRARY_SEARCH_SYSTEM32
    ASSERT_NE(newdev, nullptr) << GetLastError();
    // As the client does: through void*, since FARPROC and the export's type differ.
    auto install_fn = reinterpret_cast<DiInstallDeviceFunc>(
        reinterpret_cast<void*>(GetProcAddress(newdev, "DiInstallDevice")));
    ASSERT_NE(install_fn, nullptr) << GetLastError();
    auto c = controller_on_bus(0x36);
    ASSERT_TRUE(c);
    ASSERT_TRUE(SetupDiBuildDriverInfoList(c->set, &c->devinfo, SPDIT_COMPATDRIVER));
    SP_DRVINFO_DATA_V2_W drv{};
    drv.cbSize = sizeof drv;
    // Index 0 is the product driver, as the case on the list order shows; the description read at
    // the end confirms it.
    ASSERT_TRUE(SetupDiEnumDriverInfoW(c->set, &c->devinfo, SPDIT_COMPATDRIVER, 0, &drv));
    BOOL reboot = TRUE;
    ASSERT_TRUE(install_fn(nullptr, c->set, &c->devinfo, &drv, DIIDFLAG_SHOWSEARCHUI, &reboot));
    // Read before any other API call can overwrite it: success is expected to leave the last error
    // at 0.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(reboot);
    EXPECT_EQ(driver_desc_of(0x36), "Lumra NVMe Controller");
    EXPECT_TRUE(FreeLibrary(newdev));
}

TEST_F(DriverSwitch, InjectedFailureLeavesTheBindingAlone) {
    auto c = controller_on_bus(0x32);
    ASSERT_TRUE(c);
    // The rule makes the call fail with error 5, which is ERROR_ACCESS_DENIED.
    const int rule = faults::add({{"point", "win32.DiInstallDevice"}, {"action", {{"fail", 5}}}});
    ASSERT_GT(rule, 0);
    EXPECT_EQ(install(*c, "Lumra NVMe Controller"), ERROR_ACCESS_DENIED);
    // Shows that the error came from the rule and that install tried just once.
    EXPECT_EQ(faults::fired(rule), 1u);
    EXPECT_EQ(driver_desc_of(0x32), "Standard NVM Express Controller");
    faults::remove(rule);
}

TEST_F(DriverSwitch, ProfileWithoutTheProductDriverOffersOnlyTheOthers) {
    nlohmann::json d = apply_machine_profiles(default_machine_json(), {"vendor-driver-first"});
    for (auto& c : d["nvme"]) {
        auto& list = c["compatible"];
        // The vendor driver is entry 0 in this profile and the product driver entry 1; erasing it
        // moves the standard driver up.
        list.erase(1);  // the product driver
        // Has the same description and INF name as the standard driver and differs in its path, so
        // the list must keep both: three entries, not two.
        list.push_back({{"description", "Standard NVM Express Controller"},
                        {"inf", "stornvme.inf"},
                        {"inf_path", "D:\\Windows\\INF\\stornvme.inf"},
                        {"provider", "Microsoft"}});
    }
    const std::string file = root_ + ".machine.json";
    std::ofstream(file) << d.dump();
    ::setenv("LUMRA_SIM_MACHINE", file.c_str(), 1);
    // The first lookup of this case, made while the variable is set, has to build the machine from
    // the file. Everything after it works with neither the variable nor the file, so no lookup may
    // be moved ahead of setenv.
    auto c = controller_on_bus(0x33);
    ::unsetenv("LUMRA_SIM_MACHINE");
    std::filesystem::remove(file);
    ASSERT_TRUE(c);
    auto drivers = compatible_drivers(*c);
    ASSERT_EQ(drivers.size(), 3u);
    EXPECT_EQ(drivers[0].description, "Sim Vendor NVMe Controller");
    EXPECT_EQ(drivers[1].inf_file, "C:\\Windows\\INF\\stornvme.inf");
    EXPECT_EQ(drivers[2].inf_file, "D:\\Windows\\INF\\stornvme.inf");
    for (const auto& drv : drivers) EXPECT_NE(drv.description, "Lumra NVMe Controller");
    EXPECT_EQ(install(*c, "Lumra NVMe Controller"), ERROR_NOT_FOUND);
    // The vendor driver heads the list, yet the standard one is bound: the order of the list does
    // not decide the binding.
    EXPECT_EQ(driver_desc_of(0x33), "Standard NVM Express Controller");
}

TEST_F(DriverSwitch, BindingChangedByAnotherProcessIsSeenHere) {
    NotifyWindow window;
    // Reads the tree before the child starts, so the child changes a machine that already exists.
    ASSERT_EQ(driver_desc_of(0x34), "Standard NVM Express Controller");
    ASSERT_TRUE(run_child("bind-0x34"));
    EXPECT_EQ(driver_desc_of(0x34), "Lumra NVMe Controller");
    EXPECT_EQ(window.wait_for(DBT_DEVICEREMOVECOMPLETE, 1).size(), 1u);
    // Bus 0x34 goes with drive 4, as bus 0x31 goes with drive 1.
    Device gone("\\\\.\\PHYSICALDRIVE4", GENERIC_READ);
    EXPECT_FALSE(gone.ok());
}

// The other process of the cross-process cases (see child_process.h).
TEST(ChildProcess, ActsWhenAsked) {
    const char* action = std::getenv("LUMRA_TEST_CHILD");
    if (!action) GTEST_SKIP() << "runs only as the child of a cross-process case";
    if (std::string(action) == "bind-0x34") {
        auto c = controller_on_bus(0x34);
        ASSERT_TRUE(c);
        ASSERT_EQ(install(*c, "Lumra NVMe Controller"), ERROR_SUCCESS);
    } else if (std::string(action).rfind("sas0-attributes:", 0) == 0) {
        // The first SAS disk's offline and read-only attributes, set as a program would.
        const std::string wanted = std::string(action).substr(16);
        // The 16 characters cut off above are the length of "sas0-attributes:".
        SET_DISK_ATTRIBUTES attrs{};
        attrs.Version = sizeof attrs;
        // Any other word gives 0, which clears both attributes.
        attrs.Attributes = wanted == "offline" ? DISK_ATTRIBUTE_OFFLINE : wanted == "read-only" ? DISK_ATTRIBUTE_READ_ONLY : 0;
        // The mask names both bits, so "offline" also clears read-only and the reverse; bits
        // outside the mask keep their value.
        attrs.AttributesMask = DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY;
        // Disk 7 is the first SAS disk in the default machine, after the boot disk and six NVMe
        // disks.
        Device disk(drive(7));
        ASSERT_TRUE(ioctl(disk.get(), IOCTL_DISK_SET_DISK_ATTRIBUTES, &attrs, sizeof attrs, nullptr, 0).ok);
    } else if (std::string(action) == "rebuild-machine") {
        rebuild_machine_state();
    } else {
        // Makes a misspelt action fail in the child instead of passing without having done
        // anything.
        FAIL() << "unknown child action " << action;
    }
}

}  // namespace
}  // namespace lumra::sim

/*
 * Checks the SetupAPI and CfgMgr calls that enumerate storage ports and disks against the default
 * simulated machine. The tests open a device set through the fixture, walk its interfaces with
 * shared helpers, and compare paths, properties and error codes with what Windows gives. Several
 * tests then open the listed paths as devices, which ties the enumeration to the disks behind it.
 * The last test makes the calls fail one at a time through fault rules. Sets handed to the fixture
 * are destroyed before the simulated host goes away.
 */
#include <functional>

#include "../support/sim_root.h"
#include "lumrasim/faults.h"
#include "win_helpers.h"

namespace lumra::sim {
namespace {

using namespace testing;

// Owns the device sets of a test: whatever is put in sets_ is destroyed in TearDown(), also when
// an ASSERT ends the test early.
class SetupApi : public FreshSimRoot {
protected:
    void TearDown() override {
        // The sets go first, while the simulated host they were made from still exists; the base
        // class removes it.
        for (HDEVINFO s : sets_) SetupDiDestroyDeviceInfoList(s);
        FreshSimRoot::TearDown();
    }
    HDEVINFO set_of(const GUID& cls) {
        HDEVINFO s = interface_set(cls);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return void and this function
        // returns a handle.
        EXPECT_NE(s, INVALID_HANDLE_VALUE);
        sets_.push_back(s);
        return s;
    }
    std::vector<HDEVINFO> sets_;
};

TEST_F(SetupApi, StoragePortsListTheAdapterAndTheControllersWithTheirDrivers) {
    HDEVINFO set = set_of(GUID_DEVINTERFACE_STORAGEPORT);
    auto ports = enumerate_interfaces(set, GUID_DEVINTERFACE_STORAGEPORT);
    ASSERT_EQ(ports.size(), 7u);  // the virtual adapter and six controllers

    int adapters = 0, system_driver = 0, product_driver = 0;
    for (auto& p : ports) {
        // Equality, not a bit test: an interface that is also flagged as default or removed would
        // fail.
        EXPECT_EQ(p.flags, SPINT_ACTIVE);
        const std::string desc = string_property(set, p.devinfo, DEVPKEY_Device_DeviceDesc);
        const std::string driver = string_property(set, p.devinfo, DEVPKEY_Device_DriverDesc);
        const std::string inf = string_property(set, p.devinfo, DEVPKEY_Device_DriverInfPath);
        // The adapter is recognised by its description and leaves the loop early: it is enumerated
        // under root, so the PCI location and parent checks below do not apply to it.
        if (iequals(desc, "LUMRA VIRTUAL NVME CONTROLLER")) {
            ++adapters;
            EXPECT_EQ(p.path, "\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}");
            // The adapter is in neither controller list: not the product's NVMe driver, not stornvme.
            EXPECT_NE(driver, "Lumra NVMe Controller");
            EXPECT_NE(inf, "stornvme.inf");
            Device adapter(p.path);
            (void)adapter;  // the miniport answers for it when present; nothing to check here
            continue;
        }
        // Each comparison adds 0 or 1. A controller counts for the system driver when both the
        // description and the INF match.
        system_driver += driver == "Standard NVM Express Controller" && inf == "stornvme.inf";
        product_driver += driver == "Lumra NVMe Controller";
        const std::string location = string_property(set, p.devinfo, DEVPKEY_Device_LocationInfo);
        // rfind with start position 0 can match at the beginning alone, so a result of 0 means
        // "starts with".
        EXPECT_EQ(location.rfind("PCI bus ", 0), 0u) << location;
        const std::string parent = string_property(set, p.devinfo, DEVPKEY_Device_Parent);
        EXPECT_EQ(parent.rfind("PCI\\", 0), 0u) << parent;
    }
    EXPECT_EQ(adapters, 1);
    // With the one adapter this accounts for all seven ports: on the default machine the system
    // driver runs each of the six controllers.
    EXPECT_EQ(system_driver, 6);
    EXPECT_EQ(product_driver, 0);
}

TEST_F(SetupApi, InterfaceDetailSizeQueryFillsTheDevinfoAndChecksTheRecordSize) {
    HDEVINFO set = set_of(GUID_DEVINTERFACE_DISK);
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &itf));

    SP_DEVINFO_DATA devinfo{};
    devinfo.cbSize = sizeof devinfo;
    DWORD required = 0;
    // The usual first call of two: with no buffer it fails, but still reports the needed size and
    // fills devinfo, which callers rely on to read properties without a second lookup.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &required, &devinfo));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_NE(devinfo.DevInst, 0u);
    EXPECT_EQ(devinfo.ClassGuid.Data1, 0x4d36e967u);  // disk drives
    EXPECT_FALSE(string_property(set, devinfo, DEVPKEY_Device_FriendlyName).empty());

    std::vector<uint8_t> buf(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    // cbSize is the fixed size of the structure, not of the buffer. A 64-bit build needs 8,
    // because the DWORD and one WCHAR are padded to that; 6 is the packed 32-bit size and is
    // refused.
    detail->cbSize = 6;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    detail->cbSize = 8;
    // Two bytes less is one WCHAR short, the smallest shortage that a path can have.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required - 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A non-zero value is planted first, so that the ERROR_SUCCESS below must come from the call.
    SetLastError(5);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "SetupAPI clears the last error on success";
    const std::string path = n(detail->DevicePath);
    // The path starts after the 4-byte cbSize and ends with a NUL. A path of 60 characters would
    // need 4 + 2 * 61 = 126 bytes.
    EXPECT_EQ(required, 4 + 2 * (path.size() + 1));
    EXPECT_EQ(path.rfind("\\\\?\\scsi#disk&ven_", 0), 0u) << path;
}

TEST_F(SetupApi, DiskInterfacesCarryTheNamesTheServiceTellsDisksApartBy) {
    HDEVINFO set = set_of(GUID_DEVINTERFACE_DISK);
    auto disks = enumerate_interfaces(set, GUID_DEVINTERFACE_DISK);
    ASSERT_EQ(disks.size(), 9u);  // six namespaces, the boot disk, two SAS disks
    int nvme = 0;
    for (auto& d : disks) {
        const std::string friendly = string_property(set, d.devinfo, DEVPKEY_Device_FriendlyName);
        // No disk of the default machine may carry a friendly name that starts with the product's
        // name, in any case.
        EXPECT_NE(ascii_lower(friendly).rfind("lumra", 0), 0u) << friendly;
        EXPECT_EQ(string_property(set, d.devinfo, DEVPKEY_Device_PDOName).rfind("\\Device\\", 0), 0u);
        if (d.path.find("ven_nvme") != std::string::npos) {
            ++nvme;
            EXPECT_EQ(d.path.rfind("\\\\?\\scsi#disk&ven_nvme", 0), 0u);
            EXPECT_EQ(friendly, "SIM NVMe Disk");
        } else {
            // The suffix is 17 characters long. A name of 17 characters or fewer gives an empty
            // string and fails, so a vendor or product part must precede the suffix.
            EXPECT_EQ(friendly.size() > 17 ? friendly.substr(friendly.size() - 17) : "", " SCSI Disk Device");
        }
        // Every disk opens by its interface path and tells its number.
        Device disk(d.path, GENERIC_READ);
        ASSERT_TRUE(disk.ok()) << d.path << " " << disk.error();
        STORAGE_DEVICE_NUMBER number{};
        EXPECT_TRUE(ioctl(disk.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number).ok);
        EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
        // The number from the interface handle must also open as a PhysicalDrive name, so both
        // naming schemes cover the same disks.
        Device same("\\\\.\\PhysicalDrive" + std::to_string(number.DeviceNumber), GENERIC_READ);
        EXPECT_TRUE(same.ok());
    }
    EXPECT_EQ(nvme, 6);
}

TEST_F(SetupApi, PropertiesAnswerWithWindowsErrors) {
    HDEVINFO set = set_of(GUID_DEVINTERFACE_DISK);
    auto disks = enumerate_interfaces(set, GUID_DEVINTERFACE_DISK);
    ASSERT_FALSE(disks.empty());
    SP_DEVINFO_DATA devinfo = disks[0].devinfo;

    DEVPROPTYPE type = 0;
    DWORD required = 0;
    // Four bytes hold one character and a NUL, too little for the name, yet the call must still
    // report the type and the full size.
    BYTE small[4];
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &devinfo, &DEVPKEY_Device_FriendlyName, &type, small, sizeof small,
                                           &required, 0));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(type, DEVPROP_TYPE_STRING);
    // The size is in bytes and includes the NUL: 13 characters make 2 * 14 = 28. It also shows
    // that the first disk listed is an NVMe one.
    EXPECT_EQ(required, 2 * (std::string("SIM NVMe Disk").size() + 1));

    DWORD error = 0;
    DEVPROPKEY unknown = DEVPKEY_Device_FriendlyName;
    // Keeps the property's category GUID and changes the id alone, so the lookup must compare both
    // parts of the key.
    unknown.pid = 999;
    string_property(set, devinfo, unknown, &error);
    EXPECT_EQ(error, ERROR_NOT_FOUND);

    SP_DEVINFO_DATA wrong = devinfo;
    // 28 is the size of this structure in a 32-bit build; a 64-bit caller has to pass 32.
    wrong.cbSize = 28;
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &wrong, &DEVPKEY_Device_FriendlyName, &type, small, sizeof small,
                                           &required, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    SP_DEVINFO_DATA out{};
    out.cbSize = sizeof out;
    // Enumeration loops run until this error, so an index past the end must give it and not a
    // general failure.
    ASSERT_FALSE(SetupDiEnumDeviceInfo(set, 100, &out));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &out));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    out.cbSize = 16;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    // A handle value that no call here returned must be refused.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(reinterpret_cast<HDEVINFO>(0x1234)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApi, OpeningByPathOrInstanceIdIsCaseInsensitive) {
    HDEVINFO listed = set_of(GUID_DEVINTERFACE_STORAGEPORT);
    auto ports = enumerate_interfaces(listed, GUID_DEVINTERFACE_STORAGEPORT);
    // Index 1 is used throughout, so at least two ports are needed.
    ASSERT_GE(ports.size(), 2u);
    const std::string path = ports[1].path;

    // An empty set, so whatever it holds later was added by the open calls and not by an
    // enumeration.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    sets_.push_back(set);
    std::string upper = path;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    ASSERT_TRUE(SetupDiOpenDeviceInterfaceW(set, w(upper).c_str(), 0, &itf));
    DWORD required = 0;
    SP_DEVINFO_DATA devinfo{};
    devinfo.cbSize = sizeof devinfo;
    // The result is ignored: a size query returns FALSE by design, and just the devinfo it fills
    // is wanted.
    SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &required, &devinfo);
    // The same DevInst in two different sets proves that the upper-case path led to the same
    // device node.
    EXPECT_EQ(devinfo.DevInst, ports[1].devinfo.DevInst);
    EXPECT_EQ(string_property(set, devinfo, DEVPKEY_Device_PDOName),
              string_property(listed, ports[1].devinfo, DEVPKEY_Device_PDOName));
    EXPECT_TRUE(SetupDiDeleteDeviceInterfaceData(set, &itf));

    // A well-formed path with a real interface class but no such device, so the error is about the
    // device and not the syntax.
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(set, u"\\\\?\\pci#nothing#{2accfe60-c130-11d2-b082-00a0c91efb8b}", 0, &itf));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVICE_INTERFACE);

    WCHAR id[512];
    DWORD id_len = 0;
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(listed, &ports[1].devinfo, id, 512, &id_len));
    std::string lowered = ascii_lower(n(id));
    SP_DEVINFO_DATA opened{};
    opened.cbSize = sizeof opened;
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, w(lowered).c_str(), nullptr, 0, &opened));
    EXPECT_EQ(opened.DevInst, ports[1].devinfo.DevInst);
    // An unknown instance id has an error code of its own, different from that of an unknown
    // interface path.
    EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, u"PCI\\VEN_0000\\NONE", nullptr, 0, &opened));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
}

TEST_F(SetupApi, InterfaceListOfCfgMgrIsInDiskNumberOrder) {
    ULONG len = 0;
    GUID cls = GUID_DEVINTERFACE_DISK;
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&len, &cls, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    // The size call counts WCHARs, not bytes, and includes the closing NUL of the list.
    std::vector<WCHAR> buf(len);
    ASSERT_EQ(CM_Get_Device_Interface_ListW(&cls, nullptr, buf.data(), len, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    // The list is a run of NUL-terminated strings ended by an empty one, so its last two
    // characters are zero.
    EXPECT_EQ(buf[len - 1], 0);
    EXPECT_EQ(buf[len - 2], 0);
    int expected_number = 0;
    // Steps over each string and its NUL, and stops at the empty string that ends the list.
    for (const WCHAR* p = buf.data(); *p; p += std::char_traits<char16_t>::length(p) + 1) {
        Device d(n(p), GENERIC_READ);
        ASSERT_TRUE(d.ok()) << n(p);
        STORAGE_DEVICE_NUMBER number{};
        ASSERT_TRUE(ioctl(d.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number).ok);
        // The nth path must be disk n, counted from 0, so after nine disks the counter stands at
        // 9.
        EXPECT_EQ(number.DeviceNumber, static_cast<DWORD>(expected_number++));
    }
    EXPECT_EQ(expected_number, 9);
    // One character too few is refused outright instead of returning a shortened list.
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&cls, nullptr, buf.data(), len - 1, 0), CR_BUFFER_SMALL);
}

// Every SetupAPI and CfgMgr call is a fault point of its own: a rule on one of them fails
// that call with the rule's code, before the call looks at its arguments, and no other.
TEST_F(SetupApi, EveryCallFailsOnDemandWithTheRuleCode) {
    HDEVINFO set = set_of(GUID_DEVINTERFACE_STORAGEPORT);
    auto ports = enumerate_interfaces(set, GUID_DEVINTERFACE_STORAGEPORT);
    ASSERT_GE(ports.size(), 2u);
    SP_DEVINFO_DATA devinfo = ports[1].devinfo;
    // Several arguments below are placeholders, such as an interface record that was not
    // enumerated. That is enough, because a rule fires before the call looks at them.
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    WCHAR text[512];
    DWORD len = 0;
    DEVPROPTYPE type = 0;
    BYTE prop[512];
    SP_DRVINFO_DATA_W drv{};
    drv.cbSize = sizeof drv;
    ULONG cm_len = 0;
    GUID cls = GUID_DEVINTERFACE_DISK;
    WCHAR cm_buf[4096];
    const GUID port = GUID_DEVINTERFACE_STORAGEPORT;
    struct Case {
        const char* function;
        std::function<bool()> call;  // true when the call failed with the rule's code
    };
    // The last error is read only after a failure. The code has bit 29 set, which Windows keeps
    // free for applications, so no genuine system error can be mistaken for it.
    auto failed_bool = [](BOOL ok) { return !ok && GetLastError() == 0xE0001234u; };
    auto failed_set = [](HDEVINFO h) { return h == INVALID_HANDLE_VALUE && GetLastError() == 0xE0001234u; };
    // The lambdas capture the locals by reference and run later, in the loop, so each one meets
    // its own rule and not the set-up calls above.
    const Case cases[] = {
        {"SetupDiGetClassDevsW",
         [&] { return failed_set(SetupDiGetClassDevsW(&port, nullptr, nullptr, DIGCF_DEVICEINTERFACE)); }},
        {"SetupDiGetClassDevsExW",
         [&] {
             return failed_set(SetupDiGetClassDevsExW(&port, nullptr, nullptr, DIGCF_DEVICEINTERFACE, nullptr,
                                                      nullptr, nullptr));
         }},
        {"SetupDiCreateDeviceInfoList", [&] { return failed_set(SetupDiCreateDeviceInfoList(nullptr, nullptr)); }},
        {"SetupDiDestroyDeviceInfoList", [&] { return failed_bool(SetupDiDestroyDeviceInfoList(set)); }},
        {"SetupDiEnumDeviceInfo", [&] { return failed_bool(SetupDiEnumDeviceInfo(set, 0, &devinfo)); }},
        {"SetupDiEnumDeviceInterfaces",
         [&] { return failed_bool(SetupDiEnumDeviceInterfaces(set, nullptr, &port, 0, &itf)); }},
        {"SetupDiGetDeviceInterfaceDetailW",
         [&] { return failed_bool(SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &len, nullptr)); }},
        {"SetupDiOpenDeviceInterfaceW",
         [&] { return failed_bool(SetupDiOpenDeviceInterfaceW(set, w(ports[1].path).c_str(), 0, &itf)); }},
        {"SetupDiDeleteDeviceInterfaceData", [&] { return failed_bool(SetupDiDeleteDeviceInterfaceData(set, &itf)); }},
        {"SetupDiOpenDeviceInfoW",
         [&] { return failed_bool(SetupDiOpenDeviceInfoW(set, u"PCI\\X", nullptr, 0, &devinfo)); }},
        {"SetupDiGetDeviceInstanceIdW",
         [&] { return failed_bool(SetupDiGetDeviceInstanceIdW(set, &devinfo, text, 512, &len)); }},
        {"SetupDiGetDevicePropertyW",
         [&] {
             return failed_bool(SetupDiGetDevicePropertyW(set, &devinfo, &DEVPKEY_Device_DeviceDesc, &type, prop,
                                                          sizeof prop, &len, 0));
         }},
        {"SetupDiBuildDriverInfoList",
         [&] { return failed_bool(SetupDiBuildDriverInfoList(set, &devinfo, SPDIT_COMPATDRIVER)); }},
        {"SetupDiEnumDriverInfoW",
         [&] { return failed_bool(SetupDiEnumDriverInfoW(set, &devinfo, SPDIT_COMPATDRIVER, 0, &drv)); }},
        {"SetupDiGetDriverInfoDetailW",
         [&] { return failed_bool(SetupDiGetDriverInfoDetailW(set, &devinfo, &drv, nullptr, 0, &len)); }},
        {"SetupDiDestroyDriverInfoList",
         [&] { return failed_bool(SetupDiDestroyDriverInfoList(set, &devinfo, SPDIT_COMPATDRIVER)); }},
        {"CM_Get_Device_Interface_List_SizeW",
         [&] { return CM_Get_Device_Interface_List_SizeW(&cm_len, &cls, nullptr, 0) == 0x33; }},
        {"CM_Get_Device_Interface_ListW",
         [&] { return CM_Get_Device_Interface_ListW(&cls, nullptr, cm_buf, 4096, 0) == 0x33; }},
    };
    for (const auto& c : cases) {
        // CfgMgr functions return their status directly and do not use the last error, so their
        // rules and cases use a separate small code.
        const bool cm = std::string(c.function).rfind("CM_", 0) == 0;
        const int id = faults::add({{"point", std::string("win32.") + c.function},
                                    {"action", {{"fail", cm ? 0x33 : 0xE0001234u}}}});
        EXPECT_TRUE(c.call()) << c.function;
        // Exactly one firing shows that the named function has its own fault point and does not
        // pass through another call's.
        EXPECT_EQ(faults::fired(id), 1u) << c.function;
        // Cleared each round, so that one function's rule cannot affect the next case or the check
        // after the loop.
        faults::clear();
    }
    // The set survived its failed destruction above.
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 0, &devinfo));
}

}  // namespace
}  // namespace lumra::sim

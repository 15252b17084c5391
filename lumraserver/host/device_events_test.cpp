/*
 * Checks how device broadcast records turn into handler calls on a ServiceCore. The dispatch tests
 * lay out records byte by byte, pass them to dispatch_device_event with a lambda that answers the
 * identifier lookup, and compare the calls a recording core collected. The window test instead
 * runs console_device_event_thread on the simulated host, so its handler calls come from another
 * thread and its core keeps them behind a mutex. That test sets the core as the service object
 * before the thread starts and clears it after the thread has ended.
 */
#include "lumraserver/host/device_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lumrasim/devtree.h>
#include <lumrasim/notify.h>
#include <lumrasim/testing.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumraserver/host/service_core.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every call in order, as "handler(argument)".
class RecordingCore : public ServiceCore {
  public:
    bool PrepareShutdown() override { return true; }
    void handle_driver_event(int32_t code, const std::string& text) override {
        calls.push_back("driver_event(" + std::to_string(code) + "," + text + ")");
    }
    void handle_disk_removed(const std::string& path) override {
        calls.push_back("disk_removed(" + path + ")");
    }
    void handle_nvme_subsys_added(const std::string& id) override {
        calls.push_back("nvme_subsys_added(" + id + ")");
    }
    void handle_disk_added(const std::string& path) override {
        calls.push_back("disk_added(" + path + ")");
    }
    std::vector<std::string> calls;
};

// A DEV_BROADCAST_HANDLE as the driver raises it: the code and NUL-terminated text at 52,
// dbch_size counting exactly what was written.
std::vector<unsigned char> driver_record(int32_t code, const std::string& text,
                                         const GUID& guid = kLumraDriverEventGuid,
                                         bool terminate = true) {
    const size_t data = offsetof(DEV_BROADCAST_HANDLE, dbch_data);
    // The buffer is at least as large as the structure, so the field writes below stay inside it
    // whatever the text length. A five-character text needs 4 bytes of code, 5 of text and 1 NUL
    // after the data offset.
    std::vector<unsigned char> bytes(
        std::max(sizeof(DEV_BROADCAST_HANDLE), data + 4 + text.size() + 1), 0);
    auto* record = reinterpret_cast<DEV_BROADCAST_HANDLE*>(bytes.data());
    // Without the terminator the stated size ends right after the last text byte, so a reader that
    // keeps to dbch_size finds no NUL.
    record->dbch_size = static_cast<DWORD>(data + 4 + text.size() + (terminate ? 1 : 0));
    record->dbch_devicetype = DBT_DEVTYP_HANDLE;
    record->dbch_eventguid = guid;
    record->dbch_nameoffset = -1;
    // The code goes out low byte first, and the unsigned copy keeps the shifts well defined for
    // negative codes: -2 becomes 0xFFFFFFFE and is written as FE FF FF FF.
    uint32_t u = static_cast<uint32_t>(code);
    for (int i = 0; i < 4; ++i) bytes[data + i] = static_cast<unsigned char>(u >> (8 * i));
    std::memcpy(bytes.data() + data + 4, text.data(), text.size());
    if (!terminate) bytes.back() = 'X';  // the byte after the stated size is not a NUL either
    return bytes;
}

std::vector<unsigned char> interface_record(const std::u16string& path) {
    const size_t name = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    // Two bytes per UTF-16 unit plus one unit for the NUL, which the zero fill supplies because
    // just the path itself is copied. The five units of \\?\x take 12 bytes after the name offset.
    std::vector<unsigned char> bytes(
        std::max(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W), name + 2 * (path.size() + 1)), 0);
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    record->dbcc_size = static_cast<DWORD>(name + 2 * (path.size() + 1));
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = kDiskInterfaceClassGuid;
    std::memcpy(bytes.data() + name, path.data(), 2 * path.size());
    return bytes;
}

constexpr GUID kOtherGuid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
// The wide form goes into the records and the narrow form below into the expected calls, so the
// two literals must spell the same path.
const std::u16string kNvmeDisk =
    u"\\\\?\\scsi#disk&ven_nvme&prod_sim#4&1&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const std::string kNvmeDiskNarrow =
    "\\\\?\\scsi#disk&ven_nvme&prod_sim#4&1&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

struct Case {
    const char* name;
    uint32_t event_type;
    std::vector<unsigned char> record;
    int resolve_result;  // what the identifier lookup answers for an arrival
    std::vector<std::string> expected;
};

TEST(DeviceEventDispatchTest, RecordsReachTheHandlersTheyName) {
    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme1";
    // An empty expected list means the record must reach no handler. In the last case U+0142 keeps
    // its low byte 0x42, which is 'B', so the path arrives as \\?\aBb.
    const Case cases[] = {
        {"driver event: drive added, text as raised (the core trims it)",
         DBT_CUSTOMEVENT,
         driver_record(0, nqn + "   "),
         0,
         {"driver_event(0," + nqn + "   )"}},
        {"driver event: idle check without text",
         DBT_CUSTOMEVENT,
         driver_record(4, ""),
         0,
         {"driver_event(4,)"}},
        {"driver event: negative code kept signed",
         DBT_CUSTOMEVENT,
         driver_record(-2, nqn),
         0,
         {"driver_event(-2," + nqn + ")"}},
        {"custom event with another GUID",
         DBT_CUSTOMEVENT,
         driver_record(0, nqn, kOtherGuid),
         0,
         {}},
        {"query-remove on the driver handle", DBT_DEVICEQUERYREMOVE, driver_record(0, nqn), 0, {}},
        {"remove-pending on the driver handle",
         DBT_DEVICEREMOVEPENDING,
         driver_record(0, nqn),
         0,
         {}},
        {"driver text running past the record is dropped",
         DBT_CUSTOMEVENT,
         driver_record(0, nqn, kLumraDriverEventGuid, false),
         0,
         {}},
        {"NVMe disk arrival: subsystem first, then the disk",
         DBT_DEVICEARRIVAL,
         interface_record(kNvmeDisk),
         0,
         {"nvme_subsys_added(id-of:" + kNvmeDiskNarrow + ")",
          "disk_added(" + kNvmeDiskNarrow + ")"}},
        {"arrival without an identifier: only the disk",
         DBT_DEVICEARRIVAL,
         interface_record(kNvmeDisk),
         -22,
         {"disk_added(" + kNvmeDiskNarrow + ")"}},
        {"removal",
         DBT_DEVICEREMOVECOMPLETE,
         interface_record(kNvmeDisk),
         0,
         {"disk_removed(" + kNvmeDiskNarrow + ")"}},
        {"other interface event", DBT_DEVICEQUERYREMOVE, interface_record(kNvmeDisk), 0, {}},
        {"non-ASCII units keep their low byte",
         DBT_DEVICEREMOVECOMPLETE,
         interface_record(u"\\\\?\\a\u0142b"),
         0,
         {"disk_removed(\\\\?\\aBb)"}},
    };
    for (const auto& c : cases) {
        // A fresh core for each case keeps the calls of one record out of the comparison for the
        // next.
        RecordingCore core;
        dispatch_device_event(&core, c.event_type,
                              reinterpret_cast<const DEV_BROADCAST_HDR*>(c.record.data()),
                              [&](const std::string& path, std::string& id) {
                                  // The identifier is filled in just for result 0. With -22 it
                                  // stays untouched, and the expected calls then hold the disk but
                                  // no subsystem.
                                  if (c.resolve_result == 0) id = "id-of:" + path;
                                  return c.resolve_result;
                              });
        EXPECT_EQ(core.calls, c.expected) << c.name;
    }
}

TEST(DeviceEventDispatchTest, ShortOrForeignRecordsAreIgnored) {
    RecordingCore core;
    // Counts identifier lookups, to show that a dropped record is dropped before the resolver is
    // asked.
    int lookups = 0;
    auto resolver = [&](const std::string&, std::string&) {
        ++lookups;
        return 0;
    };

    auto truncated = driver_record(0, "nqn.x");
    // The buffer still holds the whole record; the stated size alone is lowered, to end before the
    // event data, so the dispatcher has to go by dbch_size.
    reinterpret_cast<DEV_BROADCAST_HANDLE*>(truncated.data())->dbch_size = 40;
    dispatch_device_event(&core, DBT_CUSTOMEVENT,
                          reinterpret_cast<const DEV_BROADCAST_HDR*>(truncated.data()), resolver);

    auto volume = interface_record(u"\\\\?\\x");
    reinterpret_cast<DEV_BROADCAST_HDR*>(volume.data())->dbch_devicetype = 2;  // a volume
    dispatch_device_event(&core, DBT_DEVICEARRIVAL,
                          reinterpret_cast<const DEV_BROADCAST_HDR*>(volume.data()), resolver);

    // A name whose NUL lies past the stated size is cut at the size.
    auto cut = interface_record(u"\\\\?\\abcdef");
    // Six units cover \\?\ab, which leaves cdef and the NUL beyond the stated size.
    reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(cut.data())->dbcc_size =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + 2 * 6;
    dispatch_device_event(&core, DBT_DEVICEREMOVECOMPLETE,
                          reinterpret_cast<const DEV_BROADCAST_HDR*>(cut.data()), resolver);

    // Of the three records just the cut removal gets through. The lookup count stays 0 because the
    // one arrival is of a foreign type and a removal needs no identifier.
    EXPECT_THAT(core.calls, ElementsAre("disk_removed(\\\\?\\ab)"));
    EXPECT_EQ(lookups, 0);
}

TEST(DeviceEventDispatchTest, EventsWithoutACoreAreDropped) {
    int lookups = 0;
    auto record = interface_record(kNvmeDisk);
    // The same kind of record yields a lookup and two calls in the table test, so a count of 0
    // here comes from the null core alone.
    dispatch_device_event(nullptr, DBT_DEVICEARRIVAL,
                          reinterpret_cast<const DEV_BROADCAST_HDR*>(record.data()),
                          [&](const std::string&, std::string&) {
                              ++lookups;
                              return 0;
                          });
    EXPECT_EQ(lookups, 0);
}

// The console window end to end on the simulated host: it registers for disk interfaces and
// the driver's events, a controller pulled from its bay and put back reaches the core as a
// removal and an arrival, and the quit ends the thread with both registrations released.
class LockedCore : public ServiceCore {
  public:
    bool PrepareShutdown() override { return true; }
    void handle_driver_event(int32_t code, const std::string&) override {
        add("driver_event " + std::to_string(code));
    }
    void handle_disk_removed(const std::string& path) override { add("removed " + path); }
    void handle_nvme_subsys_added(const std::string& id) override { add("subsystem " + id); }
    void handle_disk_added(const std::string& path) override { add("added " + path); }
    // Matches at the start of a recorded call, since rfind with position 0 can find the prefix
    // nowhere else. Callers can thus wait for "removed \\?\" without knowing the rest of the path.
    bool saw(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& c : calls_)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }

  private:
    // The handlers run on the window's thread while the test thread polls saw(), so both sides
    // take the mutex before touching calls_.
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST(ConsoleWindowTest, DeviceChangesReachTheCoreUntilTheQuit) {
    sim::TempHost host;
    std::shared_ptr<LumraHandle> kernel = lumra_os_open_kernel_handle();
    ASSERT_TRUE(kernel);
    LockedCore core;
    // Set before the thread exists, because HandleDeviceEvent fetches the core through
    // service_object() for each event.
    set_service_object(&core);
    // Later checks compare against this baseline, so registrations made elsewhere in the process
    // do not matter.
    const size_t before = sim::device_registration_count();
    DWORD thread_id = 0;
    HANDLE thread =
        CreateThread(nullptr, 0, console_device_event_thread, kernel->get(), 0, &thread_id);
    ASSERT_NE(thread, nullptr);
    // One registration is for disk interfaces and one for the driver handle. Waiting for both
    // keeps the removal below from happening before the window listens.
    ASSERT_TRUE(test::eventually([&] { return sim::device_registration_count() == before + 2; }));
    // The thread stores its window before it registers, so with both registrations counted the
    // window must be visible here.
    EXPECT_NE(console_window(), nullptr);

    ASSERT_TRUE(sim::set_controller_present("nvme2", false));
    EXPECT_TRUE(test::eventually([&] { return core.saw("removed \\\\?\\"); }));
    ASSERT_TRUE(sim::set_controller_present("nvme2", true));
    // Seeing the subsystem call also shows that the identifier lookup succeeded for the returned
    // disk, as it is made with the looked-up identifier.
    EXPECT_TRUE(test::eventually(
        [&] { return core.saw("subsystem nqn.2024-01.org.example.lumrasim:nvme2"); }));

    // Posting fails while the thread has no message queue, so it is retried about every 10 ms, and
    // given up once the thread has ended by itself.
    while (!PostThreadMessageW(thread_id, WM_QUIT, 0, 0)) {
        if (WaitForSingleObject(thread, 10) == WAIT_OBJECT_0) break;
    }
    // The registrations are released on the window's thread after its message loop, so the counts
    // below are meaningful only once that thread has finished.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(sim::device_registration_count(), before);
    EXPECT_EQ(sim::failed_device_unregistrations(), 0u);
    // The core is a local object, so the global pointer to it is cleared before it goes out of
    // scope.
    set_service_object(nullptr);
}

}  // namespace
}  // namespace lumra

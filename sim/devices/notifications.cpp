// RegisterDeviceNotificationW: windows get WM_DEVICECHANGE with send semantics on their own
// thread, a service gets SERVICE_CONTROL_DEVICEEVENT on its dispatcher thread. The device
// events of this process reach the registrations one at a time, in the order they happened.
#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "guid_text.h"
#include "lumrasim/devtree.h"
#include "lumrasim/faults.h"
#include "lumrasim/handles.h"
#include "lumrasim/scm.h"
#include "lumrasim/text.h"
#include "lumrasim/trace.h"
#include "message_queue.h"
#include "lumrasim/notify.h"

// The service control side may be absent from a build; device events then have no service.
namespace lumra::sim::scm {
// A weak symbol that nothing defines has a null address, so both functions must be tested before
// they are called, as deliver_one and RegisterDeviceNotificationW do.
int64_t deliver_control(DWORD control, DWORD event_type, void* event_data) __attribute__((weak));
SERVICE_STATUS_HANDLE status_handle() __attribute__((weak));
}  // namespace lumra::sim::scm

namespace lumra::sim {

namespace {

// One caller's request, stored by value under its handle. The service flag decides how recipient
// is read: a service status handle when set, a window handle otherwise.
struct Registration {
    bool service = false;  // DEVICE_NOTIFY_SERVICE_HANDLE
    HANDLE recipient = nullptr;
    bool interface_filter = false;  // else a handle filter
    bool all_classes = false;
    // Kept as text because events carry their class as text too; on_event compares the two without
    // regard to case.
    std::string class_guid;  // interface filters
    HANDLE device = nullptr;  // handle filters
};

// Must not be held while a recipient runs: a window procedure may register or unregister from
// inside WM_DEVICECHANGE, and this mutex is not recursive.
std::mutex g_mutex;
std::map<uintptr_t, Registration> g_registrations;  // guarded by g_mutex
// Raised by 8 before use, so the first handle is 0xD0008 and the next 0xD0010. Values are not
// reused, which keeps a stale handle from naming a later registration.
uintptr_t g_next = 0xD0000;                         // guarded by g_mutex
std::atomic<uint64_t> g_failed_unregistrations{0};
// Atomic because interface_record reads it without g_mutex. The first registration loads it from
// the machine's "notify" settings, replacing a value set before that.
std::atomic<bool> g_mixed_case{false};
int g_listener = 0;  // guarded by g_mutex

// Windows' notification style of an interface path: the instance id keeps its case.
std::string mixed_case_path(const std::string& path) {
    // Needs the devnode to recover the original case; when the lookup finds none, the path goes
    // out unchanged.
    auto node = find_devnode_by_interface(path);
    if (!node) return path;
    std::string id = node->instance_id;
    for (auto& c : id)
        if (c == '\\') c = '#';
    // An id such as PCI\Ven_1\A2 becomes \\?\PCI#Ven_1#A2, and the part of the old path from its
    // last '#', the class GUID, is appended.
    return "\\\\?\\" + id + path.substr(path.rfind('#'));
}

// Builds the variable-length broadcast for an interface event. dbcc_size counts the header, the
// name and its terminator, so a 10-character name adds 22 bytes to the offset of dbcc_name.
std::vector<uint8_t> interface_record(const DeviceEvent& e) {
    const std::string text = g_mixed_case ? mixed_case_path(e.path) : e.path;
    const std::u16string name = utf8_to_utf16(text);
    const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR);
    // The buffer is at least the full structure even when a very short name makes dbcc_size
    // smaller, so access through the structure pointer stays inside it.
    std::vector<uint8_t> bytes(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)), 0);
    auto* r = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    r->dbcc_size = static_cast<DWORD>(size);
    r->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // A class text that does not parse yields the all-zero GUID instead of failing the delivery.
    r->dbcc_classguid = guid_from_text(e.class_guid).value_or(GUID{});
    std::memcpy(r->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return bytes;
}

// Builds the broadcast for a handle registration. Only custom events carry a payload: a 4-byte
// code, then the text and a terminating zero. Text "abc" thus takes 4 + 3 + 1 = 8 bytes from
// dbch_data on; other kinds send the plain structure.
std::vector<uint8_t> handle_record(const DeviceEvent& e, HANDLE device, HDEVNOTIFY registration) {
    const bool custom = e.kind == DeviceEventKind::custom;
    const size_t size = custom ? offsetof(DEV_BROADCAST_HANDLE, dbch_data) + 4 + e.text.size() + 1
                               : sizeof(DEV_BROADCAST_HANDLE);
    std::vector<uint8_t> bytes(std::max(size, sizeof(DEV_BROADCAST_HANDLE)), 0);
    auto* r = reinterpret_cast<DEV_BROADCAST_HANDLE*>(bytes.data());
    r->dbch_size = static_cast<DWORD>(size);
    r->dbch_devicetype = DBT_DEVTYP_HANDLE;
    r->dbch_handle = device;
    r->dbch_hdevnotify = registration;
    if (custom) {
        r->dbch_eventguid = guid_from_text(e.event_guid).value_or(GUID{});
        // -1 tells the receiver that the data holds no name string at an offset; the text is part
        // of the event's own data.
        r->dbch_nameoffset = -1;
        const int32_t code = e.code;
        std::memcpy(r->dbch_data, &code, 4);
        // The terminator is not copied: the buffer was zero-filled and sized with one byte to
        // spare after the text.
        std::memcpy(r->dbch_data + 4, e.text.data(), e.text.size());
    }
    return bytes;
}

// Gives the DBT_ code that travels as wParam to windows and as the event type to services. A value
// outside the enumeration gives 0.
DWORD dbt_of(DeviceEventKind k) {
    switch (k) {
        case DeviceEventKind::interface_arrival: return DBT_DEVICEARRIVAL;
        case DeviceEventKind::interface_removal: return DBT_DEVICEREMOVECOMPLETE;
        case DeviceEventKind::custom: return DBT_CUSTOMEVENT;
        case DeviceEventKind::query_remove: return DBT_DEVICEQUERYREMOVE;
        case DeviceEventKind::remove_pending: return DBT_DEVICEREMOVEPENDING;
        case DeviceEventKind::devnodes_changed: return DBT_DEVNODES_CHANGED;
    }
    return 0;
}

// Supplies the suffix of the fault point name in on_event, for example "notify.arrival", so
// changing a text here changes which configured faults match.
const char* kind_text(DeviceEventKind k) {
    switch (k) {
        case DeviceEventKind::interface_arrival: return "arrival";
        case DeviceEventKind::interface_removal: return "removal";
        case DeviceEventKind::custom: return "custom";
        case DeviceEventKind::query_remove: return "query_remove";
        case DeviceEventKind::remove_pending: return "remove_pending";
        case DeviceEventKind::devnodes_changed: return "devnodes_changed";
    }
    return "";
}

// Hands one record to one recipient. The window path blocks until the window procedure returns,
// which keeps the record alive while it is read. The recipient's answer is dropped, so a refusal
// of DBT_DEVICEQUERYREMOVE has no effect here. The trace is written even when the window is gone
// or no service side is linked.
void deliver_one(const Registration& reg, HDEVNOTIFY handle, DWORD dbt, std::vector<uint8_t>& record) {
    if (reg.service) {
        if (scm::deliver_control) scm::deliver_control(SERVICE_CONTROL_DEVICEEVENT, dbt, record.data());
    } else {
        LRESULT ignored = 0;
        send_to_window(static_cast<HWND>(reg.recipient), WM_DEVICECHANGE, dbt,
                       reinterpret_cast<LPARAM>(record.data()), &ignored);
    }
    trace::emit("notify", {{"dbt", dbt},
                           {"to", reg.service ? "service" : "window"},
                           {"registration", reinterpret_cast<uintptr_t>(handle)}});
}

// Listener for the device events of the process. It picks the matching registrations under the
// lock, then serves them in handle order without it, so a slow or re-entrant recipient cannot
// block the registry.
void on_event(const DeviceEvent& e) {
    const DWORD dbt = dbt_of(e.kind);
    if (e.kind == DeviceEventKind::devnodes_changed) {
        // Every window hears of tree changes; services do not.
        for (HWND w : live_windows()) {
            // This code has no record, hence lParam 0, and it reaches windows that registered
            // nothing. It also returns before the fault point, so "notify." faults do not apply to
            // it.
            LRESULT ignored = 0;
            send_to_window(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, &ignored);
        }
        return;
    }
    // Copies of the registrations, because an entry in the map may be erased while its recipient
    // or an earlier one is being served.
    std::vector<std::pair<uintptr_t, Registration>> targets;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const auto& [h, reg] : g_registrations) {
            const bool interface_event =
                e.kind == DeviceEventKind::interface_arrival || e.kind == DeviceEventKind::interface_removal;
            // Arrival and removal go only to interface filters, the remaining kinds only to handle
            // filters.
            if (interface_event != reg.interface_filter) continue;
            if (interface_event && !reg.all_classes && !iequals(reg.class_guid, e.class_guid)) continue;
            targets.emplace_back(h, reg);
        }
    }
    // Without a recipient the fault point is not reached, so an event nobody would hear does not
    // trigger a configured fault.
    if (targets.empty()) return;
    int copies = 1;
    if (auto a = SIM_FAULT_POINT(std::string("notify.") + kind_text(e.kind),
                                 {{"path", e.path}, {"code", e.code}, {"text", e.text}})) {
        if (a.kind == faults::Kind::drop) return;
        // The whole round is repeated: with recipients A and B the order is A, B, A, B.
        if (a.kind == faults::Kind::duplicate) copies = 2;
    }
    for (int copy = 0; copy < copies; ++copy)
        for (auto& [h, reg] : targets) {
            // A registration released while earlier ones were served gets nothing.
            {
                // Held for the lookup alone and released before delivery. The check is made for
                // each copy, so unregistering during the first round also stops the duplicate.
                std::lock_guard<std::mutex> lock(g_mutex);
                if (!g_registrations.count(h)) continue;
            }
            const HDEVNOTIFY handle = reinterpret_cast<HDEVNOTIFY>(h);
            // Built anew for each delivery: the recipient gets a writable pointer, and its changes
            // must not show up in the next one's record.
            std::vector<uint8_t> record =
                reg.interface_filter ? interface_record(e) : handle_record(e, reg.device, handle);
            deliver_one(reg, handle, dbt, record);
        }
}

// The caller holds g_mutex, which makes the test and the installation one step; two first
// registrations at once could otherwise install on_event twice and double each delivery.
void ensure_listener_locked() {
    if (g_listener) return;
    g_listener = add_device_event_listener(on_event);
    const nlohmann::json notify = current_machine().raw.value("notify", nlohmann::json::object());
    g_mixed_case = notify.value("mixed_case", false);
}

}  // namespace

uint64_t failed_device_unregistrations() { return g_failed_unregistrations; }
size_t device_registration_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_registrations.size();
}
void set_mixed_case_notifications(bool on) { g_mixed_case = on; }

}  // namespace lumra::sim

using namespace lumra::sim;

// Registers a window or this process's service. The filter is checked first, then the recipient,
// then the fault point; the registry is touched only after all of them pass, so a failed call
// leaves nothing behind.
HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    const DWORD kinds = DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;
    // A window recipient has no bit of its own, since DEVICE_NOTIFY_WINDOW_HANDLE is 0; any bit
    // outside the two listed is refused.
    if (!NotificationFilter || (Flags & ~kinds)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Both filter structures start with this header, so its type field can be read before choosing
    // which one to cast to.
    const auto* hdr = static_cast<const DEV_BROADCAST_HDR*>(NotificationFilter);
    Registration reg;
    reg.service = (Flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0;
    reg.recipient = hRecipient;
    const char* kind = "";
    if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        if (hdr->dbch_size != sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const auto* f = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
        reg.interface_filter = true;
        // When set, class_guid is still stored but on_event does not look at it.
        reg.all_classes = (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
        reg.class_guid = guid_to_text(f->dbcc_classguid);
        kind = "interface";
    } else if (hdr->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        if (hdr->dbch_size != sizeof(DEV_BROADCAST_HANDLE)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const auto* f = static_cast<const DEV_BROADCAST_HANDLE*>(NotificationFilter);
        // Handle notifications concern a device this process has open.
        if (!device_of(f->dbch_handle)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        reg.device = f->dbch_handle;
        kind = "handle";
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (reg.service) {
        // The order of the tests matters: the weak symbol is checked before it is called. Only the
        // status handle of this process's own service is accepted.
        if (!scm::status_handle || !hRecipient || scm::status_handle() != static_cast<SERVICE_STATUS_HANDLE>(hRecipient)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    } else if (!window_exists(static_cast<HWND>(hRecipient))) {
        SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
        return nullptr;
    }
    if (auto a = SIM_FAULT_POINT("win32.RegisterDeviceNotificationW", {{"filter", kind}});
        a && a.kind == faults::Kind::fail) {
        SetLastError(static_cast<DWORD>(a.code));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // Runs under the same lock as the insertion below; an event arriving in between waits in
    // on_event and then sees the new registration.
    ensure_listener_locked();
    const uintptr_t h = (g_next += 8);
    g_registrations[h] = reg;
    return reinterpret_cast<HDEVNOTIFY>(h);
}

// Releases a registration without waiting for a delivery already under way; on_event's recheck
// stops the later ones. A null, unknown or already released handle is counted, traced and refused
// with ERROR_INVALID_HANDLE.
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_registrations.erase(reinterpret_cast<uintptr_t>(Handle)) == 0) {
        ++g_failed_unregistrations;
        trace::emit("notify.unregister_failed", {{"registration", reinterpret_cast<uintptr_t>(Handle)}});
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

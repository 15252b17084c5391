// The simulated service control manager (service database, start, controls, status reports) and
// the event log. A service process is one the sim SCM started: LUMRA_SIM_SCM is in its
// environment, and its dispatcher takes controls from its control socket.
#include "lumrasim/scm.h"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <windows.h>

#include "lumrasim/clock.h"
#include "lumrasim/control.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"
#include "lumrasim/text.h"
#include "lumrasim/trace.h"
#include "process_internal.h"
#include "win32_internal.h"

using namespace lumra::sim;
using nlohmann::json;

namespace {

// Plays both ends of service control, joined by files and control messages. On the manager's side,
// calls edit the service database, spawn the service's program and send it controls. In the
// service process, the dispatcher runs the service main on its own thread and serves a queue of
// controls, while SetServiceStatus writes the reports that the manager's side reads back. The
// dispatcher must be running before a handler can be registered, and a handler must be registered
// before controls are accepted. The event log is a separate append-only file with its own handle
// type.
constexpr const char* kServices = "services.json";
constexpr const char* kEventLog = "eventlog.jsonl";
constexpr uint64_t kControlTimeoutMs = 30000;
// What Windows applies when the service set none.
constexpr uint64_t kDefaultPreshutdownTimeoutMs = 180000;

// The .jsonl file keeps the history of reports, while the .json file beside it holds just the
// current state. Lower-casing makes each spelling of a service name reach the same files.
std::string status_file(const std::string& name) { return "run/scm/" + ascii_lower(name) + ".jsonl"; }
std::string state_file(const std::string& name) { return "run/scm/" + ascii_lower(name) + ".json"; }

json read_lines(const std::string& rel) {
    json out = json::array();
    std::ifstream in(state_path(rel));
    std::string l;
    while (std::getline(in, l)) {
        // Parses without exceptions and skips a line that is not valid JSON, so one broken line
        // does not hide the others. A file that does not exist gives an empty array.
        auto j = json::parse(l, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

// ---- SC handles ----
struct ScObject {
    // True for a handle from OpenSCManager, whose service name is empty. Calls test it so that
    // neither kind of handle passes for the other.
    bool manager = false;
    std::string service;  // lower-case name
    DWORD access = 0;
};

// Numbers start at 0x2000, rise by 4 and are not reused, so a closed handle stays invalid.
struct ScTable {
    std::mutex mutex;
    std::map<uintptr_t, ScObject> objects;  // guarded by mutex
    uintptr_t next = 0x2000;                // guarded by mutex
};

// Built on first use and never destroyed, like every table of the stand-in: project objects of
// static initialisation and their exit-time destructors may use it.
ScTable& sc_table() {
    static ScTable* t = new ScTable;
    return *t;
}

SC_HANDLE new_sc(ScObject o) {
    auto& t = sc_table();
    std::lock_guard<std::mutex> g(t.mutex);
    uintptr_t v = t.next;
    t.next += 4;
    t.objects[v] = std::move(o);
    return reinterpret_cast<SC_HANDLE>(v);
}

// Copies the object out, so callers work without the table lock and are not disturbed if another
// thread closes the handle.
bool find_sc(SC_HANDLE h, ScObject& out) {
    auto& t = sc_table();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) return false;
    out = it->second;
    return true;
}

// The service's run state as the sim SCM knows it: its process and its last report.
json run_state(const std::string& name) { return read_json(state_file(name), json::object()); }

// Needs both a live process and a state other than stopped. Signal 0 only probes the pid, so a
// service that crashed while its file still says running counts as not running.
bool service_running(const std::string& name) {
    json s = run_state(name);
    pid_t pid = s.value("pid", 0);
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    return s.value("state", SERVICE_STOPPED) != SERVICE_STOPPED;
}

// Merges the database record with the last report. A live process gives its whole report; one that
// is gone reads as stopped and keeps only its exit code, so a service that last reported exit 5
// and died shows stopped with 5. With no report, the type comes from the record and the exit code
// is 0.
SERVICE_STATUS last_status(const std::string& name, const json& record) {
    SERVICE_STATUS st{};
    st.dwServiceType = record.value("type", SERVICE_WIN32_OWN_PROCESS);
    st.dwCurrentState = SERVICE_STOPPED;
    json s = run_state(name);
    pid_t pid = s.value("pid", 0);
    if (s.contains("last") && pid > 0 && ::kill(pid, 0) == 0) {
        const json& l = s["last"];
        st.dwServiceType = l.value("type", st.dwServiceType);
        st.dwCurrentState = l.value("state", SERVICE_STOPPED);
        st.dwControlsAccepted = l.value("controls", 0u);
        st.dwWin32ExitCode = l.value("exit", 0u);
        st.dwServiceSpecificExitCode = l.value("specific", 0u);
        st.dwCheckPoint = l.value("checkpoint", 0u);
        st.dwWaitHint = l.value("wait_hint", 0u);
    } else if (s.contains("last")) {
        st.dwWin32ExitCode = s["last"].value("exit", 0u);
    }
    return st;
}

// Removes a service marked for deletion once it no longer runs.
void prune_deleted(const std::string& key) {
    if (service_running(key)) return;
    update_json(kServices, [&](json& db) {
        // The mark is tested inside the update, so a service that is merely stopped is never
        // removed here.
        if (!db.contains(key) || !db[key].value("delete_pending", false)) return false;
        db.erase(key);
        return true;
    });
}

// ---- the service side: dispatcher, handler, status reports ----
struct ControlRequest {
    // One control on its way to the handler, shared between the thread that waits for the answer
    // and the dispatcher that gives it.
    DWORD control = 0;
    DWORD event_type = 0;
    // Borrowed from the sender. It stays valid because the sender blocks on the result until the
    // handler is done with it.
    void* data = nullptr;
    // Must be fulfilled once for each queued request, or the sender waits forever.
    std::promise<int64_t> result;
};

// The state of the one service this process can host, shared by the dispatcher, the service main's
// thread and the threads that deliver controls.
struct ServiceSide {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<ControlRequest>> queue;  // guarded by mutex
    // Set by a SERVICE_STOPPED report. The dispatcher ends only when main_returned is set as well,
    // as a service may report stopped while its main is still finishing.
    bool stopped = false;                                // guarded by mutex
    bool main_returned = false;                          // guarded by mutex
    std::string name;                                    // guarded by mutex
    LPHANDLER_FUNCTION_EX handler = nullptr;             // guarded by mutex
    void* context = nullptr;                             // guarded by mutex
    bool dispatching = false;                            // guarded by mutex
};

ServiceSide& side() {
    static ServiceSide* s = new ServiceSide;
    return *s;
}

// One constant is enough because a process hosts one service; SetServiceStatus compares against it
// and needs no table.
SERVICE_STATUS_HANDLE status_handle_value() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(uintptr_t(0x5C00)); }

// Hands a control to the dispatcher and blocks until the handler has returned. It must not be
// called from inside the handler: the dispatcher thread would then wait for itself.
int64_t enqueue_control(DWORD control, DWORD event_type, void* data) {
    auto& s = side();
    auto req = std::make_shared<ControlRequest>();
    req->control = control;
    req->event_type = event_type;
    req->data = data;
    auto fut = req->result.get_future();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        // Tested under the same lock as the push, so a request is either refused with -1 or queued
        // while the dispatcher is still there to answer it.
        if (!s.dispatching || !s.handler) return -1;
        s.queue.push_back(req);
    }
    s.cv.notify_all();
    return fut.get();
}

// Registers during static initialisation, so the process can answer control messages before its
// main runs. The variable exists only to trigger that.
const bool g_scm_messages = [] {
    control::register_handler("scm.control", [](const control::Message& m) {
        // A local copy gives the handler writable event data that lives until enqueue_control
        // returns. Empty data is passed as a null pointer.
        std::string data = m.data;
        int64_t rc = enqueue_control(m.body.value("control", 0u), m.body.value("event_type", 0u),
                                     data.empty() ? nullptr : data.data());
        control::Message reply;
        reply.body = {{"result", rc}};
        return reply;
    });
    return true;
}();

}  // namespace

namespace lumra::sim::scm {

// Looks the name up without regard to case. An unknown service gives a null JSON value, which
// callers test with is_null.
json service(const std::string& name) {
    json db = read_json(kServices, json::object());
    std::string key = ascii_lower(name);
    return db.contains(key) ? db[key] : json();
}

// Launches the service's program and returns its pid, or -1 with the reason in error. It does not
// wait for a report; wait_for_state does that.
pid_t start_service(const std::string& name, std::string* error) {
    ensure_runtime();
    json record = service(name);
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return pid_t(-1);
    };
    if (record.is_null()) return fail("service does not exist");
    if (service_running(name)) return fail("service is already running");
    std::string image = record.value("image", std::string());
    // The whole image is tried as one path with its quotes removed, so an unquoted path with
    // spaces can be found. Only if that fails is it split into a program and arguments.
    std::string stripped;
    for (char c : image)
        if (c != '"') stripped.push_back(c);
    // The image is a command line: the program, then the arguments its main receives.
    std::string binary = program_binary(stripped);
    std::vector<std::string> args;
    if (binary.empty()) {
        // Splits the original text and not the stripped one, because the quotes show where a path
        // with spaces ends.
        args = split_command_line(image);
        if (!args.empty()) {
            binary = program_binary(args.front());
            args.erase(args.begin());
        }
    }
    if (binary.empty()) return fail("no program for image " + image);
    // Standard input is /dev/null; output and errors go where the caller's go.
    int fds[3] = {-2, -1, -1};
    // The child needs both variables: the root makes it share this state directory, and the
    // service name tells its dispatcher that the service manager started it.
    pid_t pid = spawn_program(binary, args, {"LUMRA_SIM_ROOT=" + state_root(), "LUMRA_SIM_SCM=" + ascii_lower(name)}, fds);
    if (pid < 0) return fail("could not start " + binary);
    {
        // The child may have reported already; its reports are newer than this start record.
        StateLock lock;
        // A different pid means the file is left from an earlier run. Replacing it also drops that
        // run's last report, so it cannot be mistaken for one from the new process.
        if (run_state(name).value("pid", pid_t(0)) != pid)
            write_json(state_file(name), json{{"pid", pid}, {"state", SERVICE_START_PENDING}});
    }
    trace::emit("scm.start", {{"service", name}, {"pid", pid}, {"binary", binary}});
    return pid;
}

// Returns what the handler returned, or -1 when no process is recorded, no handler took the
// control or the request failed. A recorded pid is enough to try; the state is not checked.
int64_t send_control(const std::string& name, DWORD control, DWORD event_type, const std::string& data) {
    json s = run_state(name);
    pid_t pid = s.value("pid", 0);
    if (pid <= 0) return -1;
    control::Message m;
    m.body = {{"type", "scm.control"}, {"control", control}, {"event_type", event_type}};
    m.data = data;
    // As the real SCM, wait for the handler a bounded time: the recorded pre-shutdown time-out
    // for PRESHUTDOWN, whose handler may run the whole pre-shutdown work, otherwise the SCM's
    // 30 seconds. Both in sim time.
    uint64_t limit_ms = kControlTimeoutMs;
    // A service that never set its own limit gets the default of 180000 ms, which is three
    // minutes.
    if (control == SERVICE_CONTROL_PRESHUTDOWN)
        limit_ms = service(name).value("preshutdown_timeout", kDefaultPreshutdownTimeoutMs);
    // The clock counts nanoseconds: 30000 ms becomes 30,000,000,000 ns.
    uint64_t deadline = clock::now_ns() + limit_ms * 1000000;
    bool ok = false;
    control::Message reply =
        control::request_while(pid, m, [deadline] { return clock::now_ns() < deadline; }, &ok);
    int64_t rc = ok ? reply.body.value("result", int64_t(-1)) : -1;
    json traced{{"service", name}, {"control", control}, {"event_type", event_type}, {"result", rc}};
    if (!ok) traced["error"] = reply.body.value("error", std::string());
    trace::emit("scm.control", traced);
    return rc;
}

json status_log(const std::string& name) { return read_lines(status_file(name)); }

// Polls the last report every 5 ms. The state is tested before the deadline, so a time-out of 0
// still checks once.
bool wait_for_state(const std::string& name, DWORD state, uint64_t timeout_ms) {
    uint64_t deadline = clock::now_ns() + timeout_ms * 1000000;
    for (;;) {
        json s = run_state(name);
        // Only a report from the service counts, not the start-pending record that start_service
        // writes. The process need not be alive, so a final stopped report is still seen after it
        // exits.
        if (s.contains("last") && s["last"].value("state", 0u) == state) return true;
        if (clock::now_ns() >= deadline) return false;
        clock::sleep_ms(5);
    }
}

// Returns the exit code, or -1 if no process is recorded or time runs out. WNOHANG keeps waitpid
// from blocking, so the deadline is honoured.
int wait_for_exit(const std::string& name, uint64_t timeout_ms) {
    json s = run_state(name);
    pid_t pid = s.value("pid", 0);
    if (pid <= 0) return -1;
    uint64_t deadline = clock::now_ns() + timeout_ms * 1000000;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return static_cast<int>(reap_exit_code(pid, status));
        // waitpid fails for a process that another one started, so its end is detected by probing
        // the pid. The exit code is out of reach then, hence 0. A second call after the child was
        // reaped ends here too.
        if (r < 0 && ::kill(pid, 0) != 0) return 0;  // not our child and gone
        if (clock::now_ns() >= deadline) return -1;
        clock::sleep_ms(5);
    }
}

json event_log() { return read_lines(kEventLog); }

// Reaches the handler from within the service process, without a message. It uses the same queue,
// so it keeps its turn with controls sent from outside and blocks in the same way.
int64_t deliver_control(DWORD control, DWORD event_type, void* event_data) {
    return enqueue_control(control, event_type, event_data);
}

bool has_control_handler() {
    std::lock_guard<std::mutex> g(side().mutex);
    return side().handler != nullptr;
}

// Null until a handler is registered, then the same value that registration returned.
SERVICE_STATUS_HANDLE status_handle() { return has_control_handler() ? status_handle_value() : nullptr; }

}  // namespace lumra::sim::scm

extern "C" {

// The machine and database names are ignored, since there is one local service database.
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD access) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.OpenSCManagerW", {{"access", access}})) {
        fail_with(f);
        return nullptr;
    }
    return new_sc(ScObject{true, {}, access});
}

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR, LPCSTR, DWORD access) { return OpenSCManagerW(nullptr, nullptr, access); }

// Adds a record to the database and returns a handle to it; nothing is started. The tag and the
// password are not used.
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE mgr, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type,
                                DWORD start, DWORD error_control, LPCWSTR image, LPCWSTR group, LPDWORD,
                                LPCWSTR dependencies, LPCWSTR account, LPCWSTR) {
    ensure_runtime();
    ScObject m;
    if (!find_sc(mgr, m) || !m.manager) {
        set_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string n = name ? utf16_to_utf8(name) : "";
    if (auto f = SIM_FAULT_POINT("win32.CreateServiceW", {{"service", n}})) {
        fail_with(f);
        return nullptr;
    }
    if (n.empty() || !image) {
        set_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string key = ascii_lower(n);
    DWORD rc = 0;
    update_json(kServices, [&](json& db) {
        // The key is lower-case, so "Foo" and "FOO" collide. A service still waiting for deletion
        // blocks its name too, but with an error of its own.
        if (db.contains(key)) {
            rc = db[key].value("delete_pending", false) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
            return false;
        }
        db[key] = {{"name", n},
                   {"display", display ? utf16_to_utf8(display) : n},
                   {"type", type},
                   {"start", start},
                   {"error_control", error_control},
                   {"image", utf16_to_utf8(image)},
                   {"group", group ? utf16_to_utf8(group) : ""},
                   {"dependencies", dependencies ? utf16_to_utf8(dependencies) : ""},
                   {"account", account ? utf16_to_utf8(account) : "LocalSystem"}};
        return true;
    });
    // The callback can only refuse the change, so its reason travels out in rc and becomes the
    // last error here.
    if (rc) {
        set_error(rc);
        return nullptr;
    }
    trace::emit("scm.install", {{"service", n}, {"image", utf16_to_utf8(image)}});
    return new_sc(ScObject{false, key, access});
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE mgr, LPCWSTR name, DWORD access) {
    ensure_runtime();
    ScObject m;
    if (!find_sc(mgr, m) || !m.manager) {
        set_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string n = name ? utf16_to_utf8(name) : "";
    if (auto f = SIM_FAULT_POINT("win32.OpenServiceW", {{"service", n}})) {
        fail_with(f);
        return nullptr;
    }
    std::string key = ascii_lower(n);
    // Pruning comes before the lookup, so a service that was marked for deletion and has since
    // stopped is reported as not existing instead of as marked.
    prune_deleted(key);
    json record = scm::service(n);
    if (record.is_null()) {
        set_error(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (record.value("delete_pending", false)) {
        set_error(ERROR_SERVICE_MARKED_FOR_DELETE);
        return nullptr;
    }
    return new_sc(ScObject{false, key, access});
}

// Removes the record at once when the service is stopped, or marks it while it runs; prune_deleted
// then finishes the work. The handle stays open, and later calls through it find no record.
BOOL WINAPI DeleteService(SC_HANDLE h) {
    ensure_runtime();
    ScObject s;
    if (!find_sc(h, s) || s.manager) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (auto f = SIM_FAULT_POINT("win32.DeleteService", {{"service", s.service}})) return fail_with(f);
    bool running = service_running(s.service);
    DWORD rc = 0;
    update_json(kServices, [&](json& db) {
        if (!db.contains(s.service)) {
            rc = ERROR_SERVICE_DOES_NOT_EXIST;
            return false;
        }
        // A second delete of a running service fails here and leaves the first mark in place.
        if (db[s.service].value("delete_pending", false)) {
            rc = ERROR_SERVICE_MARKED_FOR_DELETE;
            return false;
        }
        // A running service is removed when it stops.
        if (running)
            db[s.service]["delete_pending"] = true;
        else
            db.erase(s.service);
        return true;
    });
    if (rc) {
        set_error(rc);
        return FALSE;
    }
    trace::emit("scm.delete", {{"service", s.service}, {"pending", running}});
    return TRUE;
}

// Takes manager and service handles alike. The service itself is not affected, whether it runs or
// not.
BOOL WINAPI CloseServiceHandle(SC_HANDLE h) {
    auto& t = sc_table();
    std::lock_guard<std::mutex> g(t.mutex);
    if (!t.objects.erase(reinterpret_cast<uintptr_t>(h))) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Needs the database record as well as a valid handle, so a service deleted through another handle
// gives ERROR_SERVICE_DOES_NOT_EXIST.
BOOL WINAPI QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS status) {
    ensure_runtime();
    ScObject s;
    if (!find_sc(h, s) || s.manager || !status) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (auto f = SIM_FAULT_POINT("win32.QueryServiceStatus", {{"service", s.service}})) return fail_with(f);
    json record = scm::service(s.service);
    if (record.is_null()) {
        set_error(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    *status = last_status(s.service, record);
    return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE h, SC_STATUS_TYPE level, LPBYTE buf, DWORD size, LPDWORD needed) {
    if (level != SC_STATUS_PROCESS_INFO) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Set before the buffer is tested, so a first call with no buffer learns how much to allocate.
    if (needed) *needed = sizeof(SERVICE_STATUS_PROCESS);
    if (!buf || size < sizeof(SERVICE_STATUS_PROCESS)) {
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    SERVICE_STATUS st;
    // Reuses the plain query, which also validates the handle and applies its fault point.
    if (!QueryServiceStatus(h, &st)) return FALSE;
    ScObject s;
    find_sc(h, s);
    SERVICE_STATUS_PROCESS p{};
    // SERVICE_STATUS_PROCESS begins with the same seven DWORDs as SERVICE_STATUS, so one copy of
    // 28 bytes fills them. The process id and the flags follow.
    std::memcpy(&p, &st, sizeof st);
    // A stopped service reports pid 0 even though its state file still names the last process.
    p.dwProcessId = st.dwCurrentState == SERVICE_STOPPED ? 0 : run_state(s.service).value("pid", 0u);
    std::memcpy(buf, &p, sizeof p);
    return TRUE;
}

// Changes only what the caller gives: SERVICE_NO_CHANGE and null strings keep the old field, while
// an empty string overwrites it. A running service is not touched; a new image takes effect at the
// next start.
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE h, DWORD type, DWORD start, DWORD error_control, LPCWSTR image,
                                 LPCWSTR group, LPDWORD tag, LPCWSTR dependencies, LPCWSTR account,
                                 LPCWSTR password, LPCWSTR display) {
    ensure_runtime();
    ScObject s;
    if (!find_sc(h, s) || s.manager) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (auto f = SIM_FAULT_POINT("win32.ChangeServiceConfigW", {{"service", s.service}})) return fail_with(f);
    // Tags and passwords are not kept by this service control manager.
    (void)tag;
    (void)password;
    DWORD rc = 0;
    update_json(kServices, [&](json& db) {
        if (!db.contains(s.service)) {
            rc = ERROR_SERVICE_DOES_NOT_EXIST;
            return false;
        }
        if (db[s.service].value("delete_pending", false)) {
            rc = ERROR_SERVICE_MARKED_FOR_DELETE;
            return false;
        }
        json& record = db[s.service];
        if (type != SERVICE_NO_CHANGE) record["type"] = type;
        if (start != SERVICE_NO_CHANGE) record["start"] = start;
        if (error_control != SERVICE_NO_CHANGE) record["error_control"] = error_control;
        if (image) record["image"] = utf16_to_utf8(image);
        if (group) record["group"] = utf16_to_utf8(group);
        if (dependencies) record["dependencies"] = utf16_to_utf8(dependencies);
        if (account) record["account"] = utf16_to_utf8(account);
        if (display) record["display"] = utf16_to_utf8(display);
        return true;
    });
    if (rc) {
        set_error(rc);
        return FALSE;
    }
    return TRUE;
}

// The pre-shutdown time-out stored here is the limit send_control later waits for. The description
// is kept as text, and other levels leave just a marker that they were set.
BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE h, DWORD level, LPVOID info) {
    ensure_runtime();
    ScObject s;
    if (!find_sc(h, s) || s.manager) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (auto f = SIM_FAULT_POINT("win32.ChangeServiceConfig2W", {{"service", s.service}, {"level", level}}))
        return fail_with(f);
    if (!info) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    update_json(kServices, [&](json& db) {
        if (!db.contains(s.service)) return false;
        if (level == SERVICE_CONFIG_PRESHUTDOWN_INFO)
            db[s.service]["preshutdown_timeout"] = static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
        else if (level == SERVICE_CONFIG_DESCRIPTION)
            db[s.service]["description"] =
                utf16_to_utf8(static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription ? static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription : u"");
        else
            db[s.service]["config2_" + std::to_string(level)] = true;
        return true;
    });
    return TRUE;
}

// Succeeds once the process is spawned, which may be well before the service reports running. The
// arguments are ignored; the program gets those in its image line.
BOOL WINAPI StartServiceW(SC_HANDLE h, DWORD, LPCWSTR*) {
    ScObject s;
    if (!find_sc(h, s) || s.manager) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Tested here as well as in start_service, because that returns the same -1 for each failure
    // and could not give this error code.
    if (service_running(s.service)) {
        set_error(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    if (scm::start_service(s.service) < 0) {
        set_error(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// Sends the control and waits for the handler. Zero means success, a negative result becomes a
// time-out error, and a positive one is passed on as the last error: a handler returning 120
// leaves 120.
BOOL WINAPI ControlService(SC_HANDLE h, DWORD control, LPSERVICE_STATUS status) {
    ScObject s;
    if (!find_sc(h, s) || s.manager) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!service_running(s.service)) {
        set_error(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    int64_t rc = scm::send_control(s.service, control);
    // Queried after the handler has returned, so reports it made are included. It must also come
    // before set_error, as a failing query sets an error of its own.
    if (status) QueryServiceStatus(h, status);
    if (rc != 0) {
        set_error(rc < 0 ? ERROR_SERVICE_REQUEST_TIMEOUT : static_cast<DWORD>(rc));
        return FALSE;
    }
    return TRUE;
}

// Turns the calling thread into the dispatcher and returns only after the service has reported
// stopped and its main has returned. Only the first table entry is used.
BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.StartServiceCtrlDispatcherW")) return fail_with(f);
    const char* scm_env = std::getenv("LUMRA_SIM_SCM");
    // The variable comes from start_service. A program run by hand lacks it and gets the error
    // Windows gives a service program started from a console.
    if (!scm_env || !*scm_env) {
        set_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& s = side();
    std::u16string name = table[0].lpServiceName;
    {
        // Must be complete before the service thread starts: registration is refused unless
        // dispatching is set, and SetServiceStatus needs the name.
        std::lock_guard<std::mutex> g(s.mutex);
        s.name = utf16_to_utf8(name);
        s.dispatching = true;
        s.stopped = false;
        s.main_returned = false;
    }
    LPSERVICE_MAIN_FUNCTIONW main_fn = table[0].lpServiceProc;
    // Captures the name by value and is mutable, so the service main gets a writable argv[0] that
    // lives as long as it runs. The list ends with a null entry.
    std::thread service_thread([main_fn, name]() mutable {
        LPWSTR argv[2] = {name.data(), nullptr};
        main_fn(1, argv);
        auto& ss = side();
        {
            std::lock_guard<std::mutex> g(ss.mutex);
            ss.main_returned = true;
        }
        ss.cv.notify_all();
    });
    // This thread is the dispatcher: it runs the control handler, one control at a time.
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        // A queued control also wakes the loop after the end conditions hold, so those accepted
        // earlier are handled before the loop breaks.
        s.cv.wait(lock, [&] { return !s.queue.empty() || (s.stopped && s.main_returned); });
        if (s.queue.empty()) break;
        auto req = s.queue.front();
        s.queue.pop_front();
        // Handler and context are read together under the lock, so a new registration cannot mix
        // the two.
        auto handler = s.handler;
        void* ctx = s.context;
        // The handler runs unlocked because it usually calls SetServiceStatus, which takes this
        // same mutex and would deadlock. It also lets new controls queue up meanwhile.
        lock.unlock();
        int64_t rc = handler ? handler(req->control, req->event_type, req->data, ctx) : -1;
        trace::emit("scm.handled", {{"control", req->control}, {"event_type", req->event_type}, {"result", rc}});
        // Wakes the thread blocked in enqueue_control. After this the event data may be gone and
        // must not be used.
        req->result.set_value(rc);
        lock.lock();
    }
    // Cleared under the lock that enqueue_control tests it with, so later controls are refused
    // with -1 and do not wait on a queue nobody reads.
    s.dispatching = false;
    // Controls that arrive after the end get no handler.
    for (auto& req : s.queue) req->result.set_value(-1);
    s.queue.clear();
    lock.unlock();
    // The service main has already returned by now, so this waits just for the last steps of its
    // thread.
    service_thread.join();
    // The process usually ends right after this returns; the result of the last control (the
    // STOP or PRESHUTDOWN that ended the service) must reach the SCM first.
    if (!control::flush_replies(5000)) trace::emit("scm.reply_lost", {{"service", utf16_to_utf8(name)}});
    return TRUE;
}

// Called from the service main while the dispatcher runs. The name must be present but is not
// compared, and registering again replaces the handler and its context.
SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID ctx) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.RegisterServiceCtrlHandlerExW")) {
        fail_with(f);
        return nullptr;
    }
    if (!handler || !name) {
        set_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& s = side();
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.dispatching) {
        set_error(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    s.handler = handler;
    s.context = ctx;
    return status_handle_value();
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS st) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.SetServiceStatus")) return fail_with(f);
    auto& s = side();
    std::string name;
    {
        // Copies the name and lets go of the mutex, so the dispatcher is not held up by the file
        // writes below. An empty name means no dispatcher has been started.
        std::lock_guard<std::mutex> g(s.mutex);
        name = s.name;
    }
    if (h != status_handle_value() || name.empty() || !st) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The field names are what last_status reads back. The time is in milliseconds: 2,500,000,000
    // ns is stored as 2500.
    json report{{"t_ms", clock::now_ns() / 1000000}, {"type", st->dwServiceType}, {"state", st->dwCurrentState},
                {"controls", st->dwControlsAccepted}, {"exit", st->dwWin32ExitCode},
                {"specific", st->dwServiceSpecificExitCode}, {"checkpoint", st->dwCheckPoint},
                {"wait_hint", st->dwWaitHint}};
    {
        // One lock covers the history line and the current state, so they agree for other
        // processes. start_service takes the same lock before it decides whether to write its
        // start record.
        StateLock lock;
        append_line(status_file(name), report.dump());
        write_json(state_file(name), json{{"pid", ::getpid()}, {"state", st->dwCurrentState}, {"last", report}});
    }
    trace::emit("scm.status", report);
    // Comes after the files are written: setting stopped can let the dispatcher return and the
    // process end, and the final report must be on disk by then.
    if (st->dwCurrentState == SERVICE_STOPPED) {
        {
            std::lock_guard<std::mutex> g(s.mutex);
            s.stopped = true;
        }
        s.cv.notify_all();
    }
    return TRUE;
}

// ---- event log ----

class EventSource : public KernelObject {
public:
    // Written into each entry reported through this handle.
    std::string source;
    const char* kind() const override { return "event source"; }
};

// The server name is ignored. A null source is accepted and recorded as an empty name.
HANDLE WINAPI RegisterEventSourceW(LPCWSTR, LPCWSTR source) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.RegisterEventSourceW")) {
        fail_with(f);
        return nullptr;
    }
    auto e = std::make_shared<EventSource>();
    e->source = source ? utf16_to_utf8(source) : "";
    return insert_handle(e);
}

HANDLE WINAPI RegisterEventSourceA(LPCSTR server, LPCSTR source) {
    std::u16string w = source ? utf8_to_utf16(source) : u"";
    (void)server;
    // Keeps a null source null, so both forms treat it alike. The converted text need only live
    // for this call, because the source is stored as UTF-8.
    return RegisterEventSourceW(nullptr, source ? w.c_str() : nullptr);
}

// Appends one JSON line that event_log() reads back in order. Its time comes from the wall clock,
// unlike the service reports, which use now_ns.
static BOOL report_event(HANDLE h, WORD type, WORD category, DWORD id, const std::vector<std::string>& strings) {
    ensure_runtime();
    // A handle of another kind gives null here and is refused like an unknown one.
    auto e = handle_as<EventSource>(h);
    if (!e) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (auto f = SIM_FAULT_POINT("win32.ReportEventW", {{"event_id", id}})) return fail_with(f);
    json entry{{"t_ms", clock::wall_ns() / 1000000}, {"source", e->source}, {"type", type},
               {"category", category}, {"event_id", id}, {"strings", strings}};
    append_line(kEventLog, entry.dump());
    trace::emit("eventlog", entry);
    return TRUE;
}

BOOL WINAPI ReportEventW(HANDLE h, WORD type, WORD category, DWORD id, PSID, WORD count, DWORD, LPCWSTR* strings, LPVOID) {
    std::vector<std::string> s;
    // With a null array the count is ignored and the list is empty. A null entry becomes an empty
    // string, so later strings keep their positions.
    for (WORD i = 0; i < count && strings; ++i) s.push_back(strings[i] ? utf16_to_utf8(strings[i]) : "");
    return report_event(h, type, category, id, s);
}

// The strings are taken as UTF-8 without conversion. The user SID and the raw data are not
// recorded in either form.
BOOL WINAPI ReportEventA(HANDLE h, WORD type, WORD category, DWORD id, PSID, WORD count, DWORD, LPCSTR* strings, LPVOID) {
    std::vector<std::string> s;
    for (WORD i = 0; i < count && strings; ++i) s.push_back(strings[i] ? strings[i] : "");
    return report_event(h, type, category, id, s);
}

BOOL WINAPI DeregisterEventSource(HANDLE h) {
    // The kind is tested first, so a handle to some other object is refused without being closed.
    if (!handle_as<EventSource>(h) || !close_handle(h)) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"

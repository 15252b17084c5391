// simctl: command-line control of a simulated machine (its state directory is LUMRA_SIM_ROOT).
//   simctl init [--force]                 build the machine (afresh with --force)
//   simctl reboot                         reboot (refused while a process of the machine lives)
//   simctl fault add '<rule json>'        add a rule to every live process of the machine
//   simctl fault clear [id]               clear one rule or all of them
//   simctl fault list                     the rules of every live process with their counts
//   simctl clock rate N | manual | real | advance MS | wall UNIX_SECONDS
//   simctl service start NAME | control NAME CODE [EVENT_TYPE] | status NAME
//   simctl console PID CTRL               a console control event for a process
//   simctl commands                       the command lines the machine was asked to run
//   simctl miniport HOOK [KEY=VALUE ...]  a hook of the miniport owner's run-time, for example
//                                         `miniport ctrl.remove ctrl=nvme1` or `miniport ipc.peek`;
//                                         VALUE is taken as JSON when it parses, else as text
//   simctl disk list [--json]             every disk: number, path, size, kind (and a VD's NQN)
//   simctl disk write N OFFSET FILE       the file's bytes to "\\.\PhysicalDriveN" at OFFSET
//   simctl disk read N OFFSET LENGTH FILE LENGTH bytes of the disk at OFFSET into the file
//   simctl drive list [--json]            every simulated drive: name, GUID, size, backing file
//   simctl drive pull NAME | insert NAME  a drive out of its bay (surprise removal) and back in
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk_commands.h"
#include "drive_hotplug.h"
#include "lumrasim/clock.h"
#include "lumrasim/console.h"
#include "lumrasim/control.h"
#include "lumrasim/machine.h"
#include "lumrasim/process.h"
#include "lumrasim/runtime.h"
#include "lumrasim/scm.h"
#include "lumrasim/state.h"

namespace {

using lumra::sim::control::Message;
using nlohmann::json;

int usage() {
    std::fprintf(
        stderr,
        "usage: simctl init [--force] | reboot | fault add RULE | fault clear [ID] | fault list |\n"
        "       clock rate N | clock manual | clock real | clock advance MS | clock wall SECONDS "
        "|\n"
        "       service start NAME | service control NAME CODE [EVENT] | service status NAME |\n"
        "       console PID CTRL | commands | miniport HOOK [KEY=VALUE ...] |\n"
        "       disk list [--json] | disk write N OFFSET FILE | disk read N OFFSET LENGTH FILE |\n"
        "       drive list [--json] | drive pull NAME | drive insert NAME\n");
    return 2;
}

int broadcast(const json& body) {
    Message m;
    m.body = body;
    auto replies = lumra::sim::control::broadcast(m, 5000);
    json out = json::array();
    for (auto& r : replies) out.push_back(r.body);
    std::printf("%s\n", out.dump(1).c_str());
    return 0;
}

int clock_command(const std::vector<std::string>& a) {
    namespace clk = lumra::sim::clock;
    if (a.size() < 3) return usage();
    if (a[2] == "rate" && a.size() > 3) {
        clk::set_manual(false);
        clk::set_rate(std::atof(a[3].c_str()));
    } else if (a[2] == "manual") {
        clk::set_manual(true);
    } else if (a[2] == "real") {
        clk::reset();
    } else if (a[2] == "advance" && a.size() > 3) {
        clk::advance(std::chrono::milliseconds(std::atoll(a[3].c_str())));
    } else if (a[2] == "wall" && a.size() > 3) {
        clk::set_wall(std::atoll(a[3].c_str()) * 1000000000LL);
    } else {
        return usage();
    }
    // Every process rereads the shared clock when told.
    Message m;
    m.body = {{"type", "clock"}};
    lumra::sim::control::broadcast(m, 2000);
    return 0;
}

int service_command(const std::vector<std::string>& a) {
    namespace scm = lumra::sim::scm;
    if (a.size() < 4) return usage();
    if (a[2] == "start") {
        std::string error;
        pid_t pid = scm::start_service(a[3], &error);
        if (pid < 0) {
            std::fprintf(stderr, "simctl: %s\n", error.c_str());
            return 1;
        }
        std::printf("%d\n", pid);
        return 0;
    }
    if (a[2] == "control" && a.size() > 4) {
        int64_t rc = scm::send_control(
            a[3], static_cast<DWORD>(std::strtoul(a[4].c_str(), nullptr, 0)),
            a.size() > 5 ? static_cast<DWORD>(std::strtoul(a[5].c_str(), nullptr, 0)) : 0);
        std::printf("%lld\n", static_cast<long long>(rc));
        return rc < 0 ? 1 : 0;
    }
    if (a[2] == "status") {
        std::printf("%s\n", scm::status_log(a[3]).dump(1).c_str());
        return 0;
    }
    return usage();
}

// The hook goes to the process that owns the miniport now, as recorded in the machine state.
int miniport_command(const std::vector<std::string>& a) {
    if (a.size() < 3) return usage();
    json body{{"type", "hook"}, {"hook", a[2]}};
    for (size_t i = 3; i < a.size(); ++i) {
        const size_t eq = a[i].find('=');
        if (eq == std::string::npos || eq == 0 || a[i].substr(0, eq) == "type" ||
            a[i].substr(0, eq) == "hook")
            return usage();
        json value = json::parse(a[i].substr(eq + 1), nullptr, false);
        if (value.is_discarded()) value = a[i].substr(eq + 1);
        body[a[i].substr(0, eq)] = value;
    }
    json reply;
    const bool ok = lumra::simctl::miniport_request(body, reply);
    if (!ok && reply.value("error", std::string()) == "no process owns the miniport") {
        std::fprintf(stderr, "simctl: no process owns the miniport\n");
        return 1;
    }
    std::printf("%s\n", reply.dump(1).c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv, argv + argc);
    if (a.size() < 2) return usage();
    lumra::sim::ensure_runtime();
    const std::string& cmd = a[1];
    if (cmd == "init") {
        if (a.size() > 2 && a[2] == "--force")
            lumra::sim::rebuild_machine_state();
        else
            lumra::sim::ensure_machine_state();
        std::printf("%s\n", lumra::sim::state_root().c_str());
        return 0;
    }
    if (cmd == "reboot") {
        if (!lumra::sim::reboot()) {
            std::fprintf(stderr, "simctl: a process of the machine is still running\n");
            return 1;
        }
        return 0;
    }
    if (cmd == "fault" && a.size() > 2) {
        if (a[2] == "add" && a.size() > 3) {
            json rule = json::parse(a[3], nullptr, false);
            if (rule.is_discarded() || !rule.is_object()) {
                std::fprintf(stderr, "simctl: the rule is not a JSON object\n");
                return 2;
            }
            return broadcast({{"type", "fault.add"}, {"rule", rule}});
        }
        if (a[2] == "clear") {
            json body{{"type", "fault.clear"}};
            if (a.size() > 3) body["id"] = std::atoi(a[3].c_str());
            return broadcast(body);
        }
        if (a[2] == "list") return broadcast({{"type", "fault.list"}});
        return usage();
    }
    if (cmd == "clock") return clock_command(a);
    if (cmd == "service") return service_command(a);
    if (cmd == "miniport") return miniport_command(a);
    if (cmd == "disk") return lumra::simctl::disk_command(a);
    if (cmd == "drive") return lumra::simctl::drive_command(a);
    if (cmd == "console" && a.size() > 3) {
        return lumra::sim::console_ctrl(static_cast<pid_t>(std::atoi(a[2].c_str())),
                                        static_cast<uint32_t>(std::atoi(a[3].c_str())))
                   ? 0
                   : 1;
    }
    if (cmd == "commands") {
        std::printf("%s\n", lumra::sim::process::command_log().dump(1).c_str());
        return 0;
    }
    return usage();
}

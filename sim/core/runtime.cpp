#include "lumrasim/runtime.h"

#include <cstdlib>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "lumrasim/clock.h"
#include "lumrasim/control.h"
#include "lumrasim/faults.h"
#include "lumrasim/state.h"
#include "lumrasim/trace.h"

namespace lumra::sim {
namespace {

struct Started {
    // Recursive: the start-up itself reaches entry points that call ensure_runtime.
    std::recursive_mutex mutex;
    std::string root;         // guarded by mutex: the state directory the runtime runs for
    bool handlers = false;    // guarded by mutex
};

// Built on first use and never destroyed: the first call may come from static initialisation.
Started& started() {
    static Started* s = new Started;
    return *s;
}

void load_rules(const nlohmann::json& rules, const char* source) {
    if (rules.is_object()) {
        faults::add(rules);
    } else if (rules.is_array()) {
        for (const auto& r : rules) faults::add(r);
    } else if (!rules.is_null()) {
        trace::emit("fault.rules_ignored", {{"source", source}});
    }
}

void register_handlers() {
    using control::Message;
    control::register_handler("fault.add", [](const Message& m) {
        Message r;
        r.body = {{"id", faults::add(m.body.value("rule", nlohmann::json()))}};
        return r;
    });
    control::register_handler("fault.clear", [](const Message& m) {
        if (m.body.contains("id"))
            faults::remove(m.body["id"].get<int>());
        else
            faults::clear();
        return Message{};
    });
    control::register_handler("fault.list", [](const Message&) {
        Message r;
        r.body = {{"rules", faults::list()}};
        return r;
    });
    control::register_handler("clock", [](const Message&) {
        clock::reload();
        return Message{};
    });
    control::register_handler("trace.flush", [](const Message&) { return Message{}; });
}

}  // namespace

// The variables every Windows process finds set, for the programs that read them (the client
// finds its log folder and the service program under ProgramFiles). A value the host already
// gives is kept, and a variable a caller removes later stays removed. Set once, when the
// program is loaded, before any of its own objects of static initialisation is made.
void ensure_default_environment() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const std::pair<const char*, const char*> defaults[] = {
            {"ProgramFiles", "C:\\Program Files"},
            {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
            {"ProgramW6432", "C:\\Program Files"},
            {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
            {"ProgramData", "C:\\ProgramData"},
            {"ALLUSERSPROFILE", "C:\\ProgramData"},
            {"SystemDrive", "C:"},
            {"SystemRoot", "C:\\Windows"},
            {"windir", "C:\\Windows"},
        };
        for (const auto& [name, value] : defaults) ::setenv(name, value, 0);
    });
}

namespace {

__attribute__((constructor(101))) void default_environment_at_load() {
    ensure_default_environment();
}

}  // namespace

void ensure_runtime() {
    std::string root = state_root();
    auto& s = started();
    // Held until the listener is bound and the rules are loaded: a caller that returns from
    // here may be asked for controls at once.
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (s.root == root) return;
    s.root = root;
    if (!s.handlers) {
        s.handlers = true;
        ensure_default_environment();
        register_handlers();
        if (const char* env = std::getenv("LUMRA_SIM_FAULTS"); env && *env)
            load_rules(nlohmann::json::parse(env, nullptr, false), "LUMRA_SIM_FAULTS");
    }
    control::start();
    auto machine = read_json("machine.json", nullptr);
    if (machine.is_object() && machine.contains("faults")) load_rules(machine["faults"], "machine");
}

}  // namespace lumra::sim

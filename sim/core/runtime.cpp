#include "lumrasim/runtime.h"

#include <cstdlib>
#include <mutex>

#include "lumrasim/clock.h"
#include "lumrasim/control.h"
#include "lumrasim/faults.h"
#include "lumrasim/state.h"
#include "lumrasim/trace.h"

namespace lumra::sim {
namespace {

std::mutex g_mutex;
std::string g_started_root;  // guarded by g_mutex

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

void ensure_runtime() {
    std::string root = state_root();
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (g_started_root == root) return;
        bool first = g_started_root.empty();
        g_started_root = root;
        if (first) {
            register_handlers();
            if (const char* env = std::getenv("LUMRA_SIM_FAULTS"); env && *env)
                load_rules(nlohmann::json::parse(env, nullptr, false), "LUMRA_SIM_FAULTS");
        }
    }
    control::start();
    auto machine = read_json("machine.json", nullptr);
    if (machine.is_object() && machine.contains("faults")) load_rules(machine["faults"], "machine");
}

}  // namespace lumra::sim

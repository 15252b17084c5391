// Fault injection: every stand-in entry point asks SIM_FAULT_POINT(point, attributes) before it
// does anything, and a matching rule can make the call fail or misbehave on purpose.
//
// A rule (JSON, also the form of LUMRA_SIM_FAULTS, the description's "faults" array and
// `simctl fault add`):
//   {"point": "win32.CreateFileW",             exact name or glob
//    "match": {"path": "*\\conf\\lumra.conf",  string attributes: case-insensitive glob
//              "code": 5,                      numbers: equal
//              "lba": [0, 100]},               [lo, hi]: inclusive interval
//    "nth": 2, "every": 3, "probability": 0.5, "seed": 7,
//    "count": 1,                               firings before the rule retires; 0 = unlimited
//    "after_ms": 1000,                         sim time from the rule's creation
//    "action": {"fail": 5} | {"delay": 200} | {"hang": true} | {"short": 512} |
//              "never_complete" | {"status": {"sct": 2, "sc": 129}} | ...}
// Delay and hang are carried out inside the check; the other actions come back to the caller,
// which applies them in the way its call returns errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumra::sim::faults {

using Attrs = nlohmann::json;

enum class Kind {
    none,
    fail,            // code: the error to return (Win32, LSTATUS, HRESULT ... of the point)
    status,          // params: {sct, sc, dnr} NVMe completion status
    pending,         // complete asynchronously
    patch,           // params: [{offset, bytes | u8 | u16 | u32 | u64}] on the output
    short_transfer,  // n: bytes to transfer
    drop,
    duplicate,
    truncate_then_fail,  // code (default ERROR_DISK_FULL)
    prefix_then_fail,    // n: bytes written before the failure, code
    zeros,               // write zeros, report success
    no_write,            // succeed without writing the output
    never_complete,      // a command is taken and never answered ("never_complete")
    delay,               // n: sim ms; only from check_deferred(), check() waits itself
    hang,                // only from check_deferred(), check() blocks itself
    other,               // any other action name, in params
};

struct Action {
    Kind kind = Kind::none;
    int64_t code = 0;
    uint64_t n = 0;
    nlohmann::json params;  // the rule's whole action object
    int rule_id = 0;
    explicit operator bool() const { return kind != Kind::none; }
};

// Adds a rule; returns its id (> 0), or 0 when the rule is malformed.
int add(const nlohmann::json& rule);
void remove(int id);
void clear();
// Every rule with its fire count: [{"id", "rule", "fired"}].
nlohmann::json list();
uint64_t fired(int id);

// True when any rule is active (the fast path of SIM_FAULT_POINT).
bool any_rules();
Action check(std::string_view point, const Attrs& attrs);
// The same for points that carry out a delay or a hang themselves, without blocking the
// thread that asks (a controller's engine delays one command's completion, not the others').
Action check_deferred(std::string_view point, const Attrs& attrs);

// Applies a patch action to a successful call's output buffer.
void apply_patch(const Action& action, void* out, size_t out_len);

}  // namespace lumra::sim::faults

// The attributes are evaluated only when rules exist.
#define SIM_FAULT_POINT(point, ...)                                                       \
    (::lumra::sim::faults::any_rules()                                                    \
         ? ::lumra::sim::faults::check((point), ::lumra::sim::faults::Attrs(__VA_ARGS__)) \
         : ::lumra::sim::faults::Action{})
#define SIM_FAULT_POINT_DEFERRED(point, ...)                                                       \
    (::lumra::sim::faults::any_rules()                                                             \
         ? ::lumra::sim::faults::check_deferred((point), ::lumra::sim::faults::Attrs(__VA_ARGS__)) \
         : ::lumra::sim::faults::Action{})

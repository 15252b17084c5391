// The fault engine: rules, matching, firing counts.
#include "lumrasim/faults.h"

#include <fnmatch.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "lumrasim/byte_order.h"
#include "lumrasim/clock.h"
#include "lumrasim/state.h"
#include "lumrasim/trace.h"

namespace lumra::sim::faults {
namespace {

// Holds fault rules and decides, for each named point a call reaches, whether a rule fires there
// and what the call gets in return. A rule enters through `add`, which numbers it and raises the
// count of active rules; `check_deferred` then walks the rules in order, and the first that passes
// all its conditions yields an Action. `check` builds on that by carrying out waits itself, so its
// callers see only results they must act on, and `apply_patch` writes a patch result into a
// buffer. The rules and their counters are shared by all threads under one mutex, and a retired
// rule stays listed but cannot fire again.
struct Rule {
    int id = 0;
    nlohmann::json spec;
    std::string point;
    nlohmann::json match;
    uint64_t nth = 0;
    uint64_t every = 0;
    double probability = 1.0;
    // Each rule draws from its own seeded generator, so the draws of one rule do not shift those
    // of another.
    std::mt19937_64 rng;
    uint64_t count = 1;  // 0: unlimited
    uint64_t not_before_ns = 0;
    uint64_t hits = 0;  // matching calls seen
    uint64_t fired = 0;
    // Goes from false to true once and is not set back. Whoever sets it also lowers g_active,
    // which keeps that number equal to the rules still able to fire.
    bool retired = false;
};

struct Engine {
    std::mutex mutex;
    // Wakes calls blocked in a `hang`; they look at their rule again under the mutex.
    std::condition_variable changed;
    std::vector<Rule> rules;  // guarded by mutex (retired rules stay for their counts)
    int next_id = 1;          // guarded by mutex
};

// Built on first use and never destroyed: fault points are reached during static
// initialisation, and a `hang` may still wait in another thread while the process exits.
Engine& engine() {
    static Engine* e = new Engine;
    return *e;
}

// Outside Engine so that the fast path of SIM_FAULT_POINT is one load; constant-initialised.
std::atomic<int> g_active{0};

// A new state directory starts with no rules and no counts.
const int g_reset = add_reset_hook([] {
    std::lock_guard<std::mutex> g(engine().mutex);
    // next_id is left alone, so a hanging call that wakes after the reset cannot mistake a new
    // rule for the one it waited on.
    engine().rules.clear();
    g_active = 0;
    engine().changed.notify_all();
});

bool glob(const std::string& pattern, const std::string& text, bool fold) {
    // With FNM_NOESCAPE a backslash is an ordinary character, so a pattern such as C:\dir\*
    // matches that path as written. Without FNM_PATHNAME, `*` also runs across slashes.
    return ::fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE | (fold ? FNM_CASEFOLD : 0)) == 0;
}

bool as_number(const nlohmann::json& v, double& out) {
    if (v.is_number()) {
        out = v.get<double>();
        return true;
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        char* end = nullptr;
        // Base 0 takes the radix from the prefix: "0x10" gives 16 and "010" gives 8. The text must
        // be used up to its end, so "16k" is no number.
        double d = double(std::strtoull(s.c_str(), &end, 0));
        if (end && *end == 0 && !s.empty()) {
            out = d;
            return true;
        }
    }
    return false;
}

// The type of `want` selects the comparison. Text against text is a glob that ignores case, so
// "0x10" does not match the string "16", though it does match the number 16. A two-element array
// on either side can stand for a range with both ends included.
bool value_matches(const nlohmann::json& want, const nlohmann::json& have) {
    if (want.is_string()) {
        if (have.is_string()) return glob(want.get<std::string>(), have.get<std::string>(), true);
        double w, h;
        return as_number(want, w) && as_number(have, h) && w == h;
    }
    if (want.is_number()) {
        double w = want.get<double>(), h;
        if (have.is_array() && have.size() == 2) {
            double lo, hi;
            return as_number(have[0], lo) && as_number(have[1], hi) && w >= lo && w <= hi;
        }
        return as_number(have, h) && w == h;
    }
    if (want.is_boolean()) return have.is_boolean() && have == want;
    if (want.is_array() && want.size() == 2) {
        double lo, hi;
        if (!as_number(want[0], lo) || !as_number(want[1], hi)) return false;
        double h0, h1;
        // Two ranges match when they share at least one value: [0, 15] against [8, 31] passes
        // because 8 <= 15 and 31 >= 0.
        if (have.is_array() && have.size() == 2 && as_number(have[0], h0) && as_number(have[1], h1))
            return h0 <= hi && h1 >= lo;  // ranges overlap
        return as_number(have, h0) && h0 >= lo && h0 <= hi;
    }
    // Null, objects and arrays of other lengths must be equal as a whole.
    return want == have;
}

// Every key of `match` must be present in the attributes and agree. An empty object, or a `match`
// that is not an object, puts no condition on the call.
bool attrs_match(const nlohmann::json& match, const Attrs& attrs) {
    if (!match.is_object()) return true;
    for (auto it = match.begin(); it != match.end(); ++it) {
        if (!attrs.is_object() || !attrs.contains(it.key())) return false;
        if (!value_matches(it.value(), attrs[it.key()])) return false;
    }
    return true;
}

Action make_action(const Rule& r) {
    Action a;
    a.rule_id = r.id;
    const nlohmann::json& spec = r.spec.contains("action") ? r.spec["action"] : nlohmann::json();
    a.params = spec;
    std::string name;
    nlohmann::json arg;
    if (spec.is_string()) {
        name = spec.get<std::string>();
    } else if (spec.is_object() && !spec.empty()) {
        // The keys are held sorted: an action's further fields ("code", "reported") may come
        // before its name, which is the key that names an action.
        static const std::set<std::string> kActions = {"fail",
                                                       "status",
                                                       "pending",
                                                       "patch",
                                                       "short",
                                                       "drop",
                                                       "duplicate",
                                                       "truncate_then_fail",
                                                       "prefix_then_fail",
                                                       "zeros",
                                                       "no_write",
                                                       "never_complete",
                                                       "delay",
                                                       "hang"};
        // Starting at the first key gives an object without a known action name a name all the
        // same, and it ends as Kind::other. With two known names the first in key order wins:
        // {"delay": 5, "fail": 2} is a delay.
        auto named = spec.begin();
        for (auto it = spec.begin(); it != spec.end(); ++it) {
            if (kActions.count(it.key()) != 0) {
                named = it;
                break;
            }
        }
        name = named.key();
        arg = named.value();
    }
    // An action given as a bare string has a null `arg`, so it gets the default passed here:
    // "fail" alone yields code 31.
    auto num = [&](const nlohmann::json& v, int64_t dflt) -> int64_t {
        double d;
        return as_number(v, d) ? static_cast<int64_t>(d) : dflt;
    };
    if (name == "fail") {
        a.kind = Kind::fail;
        a.code = num(arg, 31);
    } else if (name == "status") {
        a.kind = Kind::status;
    } else if (name == "pending") {
        a.kind = Kind::pending;
    } else if (name == "patch") {
        a.kind = Kind::patch;
    } else if (name == "short") {
        a.kind = Kind::short_transfer;
        a.n = static_cast<uint64_t>(num(arg, 0));
    } else if (name == "drop") {
        a.kind = Kind::drop;
    } else if (name == "duplicate") {
        a.kind = Kind::duplicate;
    } else if (name == "truncate_then_fail") {
        a.kind = Kind::truncate_then_fail;
        a.code = num(arg, 112);
    } else if (name == "prefix_then_fail") {
        a.kind = Kind::prefix_then_fail;
        a.n = static_cast<uint64_t>(num(arg, 0));
        // The length is the value of the action's own key and the code sits beside it: {"code": 5,
        // "prefix_then_fail": 16} gives n = 16 and code = 5.
        a.code = spec.is_object() ? num(spec.value("code", nlohmann::json(112)), 112) : 112;
    } else if (name == "zeros") {
        a.kind = Kind::zeros;
    } else if (name == "no_write") {
        a.kind = Kind::no_write;
    } else if (name == "never_complete") {
        a.kind = Kind::never_complete;
    } else if (name == "delay") {
        a.kind = Kind::delay;
        a.n = static_cast<uint64_t>(num(arg, 0));
    } else if (name == "hang") {
        a.kind = Kind::hang;
    } else if (!name.empty()) {
        a.kind = Kind::other;
    }
    return a;
}

}  // namespace

// Returns the new rule's id, or 0 when the rule is not an object with a string "point". Ids start
// at 1, so 0 cannot name a rule.
int add(const nlohmann::json& rule) {
    if (!rule.is_object() || !rule.contains("point") || !rule["point"].is_string()) return 0;
    Rule r;
    r.spec = rule;
    r.point = rule["point"].get<std::string>();
    // The fields are read before the lock is taken and before anything shared changes: a field of
    // the wrong JSON type makes `value` throw, and the engine is then as it was.
    r.match = rule.value("match", nlohmann::json::object());
    r.nth = rule.value("nth", uint64_t(0));
    r.every = rule.value("every", uint64_t(0));
    r.probability = rule.value("probability", 1.0);
    r.rng.seed(rule.value("seed", uint64_t(1)));
    r.count = rule.value("count", uint64_t(1));
    // `after_ms` counts from this moment, not from the first matching call; 5 adds 5000000 ns.
    r.not_before_ns = clock::now_ns() + rule.value("after_ms", uint64_t(0)) * 1000000;
    std::lock_guard<std::mutex> g(engine().mutex);
    r.id = engine().next_id++;
    // Overwrites any "id" the caller supplied, so `list` reports the assigned one.
    r.spec["id"] = r.id;
    engine().rules.push_back(std::move(r));
    ++g_active;
    // `r` has been moved from, so the id is read from the stored rule; the lock still held keeps
    // that rule the last one.
    trace::emit("fault.add", {{"id", engine().rules.back().id}, {"rule", rule}});
    return engine().rules.back().id;
}

void remove(int id) {
    std::lock_guard<std::mutex> g(engine().mutex);
    for (auto& r : engine().rules) {
        // Skipping retired rules makes a second removal harmless: without the test g_active would
        // be lowered twice for one rule.
        if (r.id == id && !r.retired) {
            r.retired = true;
            --g_active;
        }
    }
    engine().changed.notify_all();
}

void clear() {
    std::lock_guard<std::mutex> g(engine().mutex);
    for (auto& r : engine().rules) {
        if (!r.retired) {
            r.retired = true;
            --g_active;
        }
    }
    engine().changed.notify_all();
}

// Includes retired rules, with "active" false, in the order they were added.
nlohmann::json list() {
    std::lock_guard<std::mutex> g(engine().mutex);
    nlohmann::json out = nlohmann::json::array();
    for (auto& r : engine().rules)
        out.push_back({{"id", r.id}, {"rule", r.spec}, {"fired", r.fired}, {"active", !r.retired}});
    return out;
}

uint64_t fired(int id) {
    std::lock_guard<std::mutex> g(engine().mutex);
    for (auto& r : engine().rules)
        if (r.id == id) return r.fired;
    return 0;
}

// A relaxed load without the mutex may briefly miss a change made by another thread. It is only a
// hint: the decision to fire is made under the lock in `check_deferred`.
bool any_rules() { return g_active.load(std::memory_order_relaxed) > 0; }

// At most one rule fires per call. Rules after it do not see the call, so their hit counts stay
// put, while a rule that matches but holds back lets the search go on. A `hang` or `delay` is
// returned here without waiting.
Action check_deferred(std::string_view point_view, const Attrs& attrs) {
    std::string point(point_view);
    uint64_t now = clock::now_ns();
    std::lock_guard<std::mutex> g(engine().mutex);
    for (auto& r : engine().rules) {
        if (r.retired || now < r.not_before_ns) continue;
        // The equality test comes first, so a point whose name holds glob characters still matches
        // itself. Unlike attribute values, point names are compared with case.
        if (r.point != point && !glob(r.point, point, false)) continue;
        if (!attrs_match(r.match, attrs)) continue;
        ++r.hits;
        if (r.nth && r.hits < r.nth) continue;
        // The period starts at the first eligible hit: nth = 3 and every = 2 pass hits 3, 5 and 7;
        // without nth, every = 2 passes 1, 3 and 5.
        if (r.every && (r.hits - (r.nth ? r.nth : 1)) % r.every != 0) continue;
        // A number is drawn only for hits that passed the tests above, so the same seed and the
        // same eligible hits give the same outcome. A losing draw uses up a hit but none of
        // `count`.
        if (r.probability < 1.0 &&
            std::uniform_real_distribution<double>(0, 1)(r.rng) >= r.probability)
            continue;
        ++r.fired;
        Action action = make_action(r);
        // A hang lasts until the rule is removed, whatever its count.
        if (r.count && r.fired >= r.count && action.kind != Kind::hang) {
            r.retired = true;
            --g_active;
        }
        trace::emit("fault.fired", {{"id", r.id},
                                    {"point", point},
                                    {"attrs", attrs.is_null() ? nlohmann::json::object() : attrs}});
        return action;
    }
    return Action{};
}

Action check(std::string_view point, const Attrs& attrs) {
    Action action = check_deferred(point, attrs);
    if (action.kind == Kind::hang) {
        // Blocks until the rule is cleared.
        const int id = action.rule_id;
        std::unique_lock<std::mutex> lock(engine().mutex);
        // The wait releases the mutex, so `remove` and `clear` can get in. The condition is tested
        // before sleeping, so a rule retired since `check_deferred` returned does not block, and
        // one dropped by a reset counts as finished.
        engine().changed.wait(lock, [&] {
            for (auto& r : engine().rules)
                if (r.id == id) return r.retired;
            return true;
        });
        return Action{};
    }
    if (action.kind == Kind::delay) {
        // No result of its own: the call waits, then goes on as if nothing fired.
        if (action.n) clock::sleep_ms(action.n);
        return Action{};
    }
    return action;
}

void apply_patch(const Action& action, void* out, size_t out_len) {
    const nlohmann::json& spec = action.params;
    // The list may sit under "patch" or be the whole of params; anything that is not an array
    // changes nothing.
    const nlohmann::json& items = spec.is_object() && spec.contains("patch") ? spec["patch"] : spec;
    if (!items.is_array() || !out) return;
    auto* bytes = static_cast<uint8_t*>(out);
    // Items are applied in order, so a later one overwrites bytes it shares with an earlier one.
    for (const auto& item : items) {
        size_t offset = item.value("offset", size_t(0));
        std::vector<uint8_t> data;
        auto put_le = [&](uint64_t v, size_t width) {
            data.resize(width);
            le::put(data.data(), 0, v, width);
        };
        // The first key found in this order supplies the data; an item with none of them writes
        // nothing.
        if (item.contains("bytes")) {
            for (const auto& b : item["bytes"]) data.push_back(b.get<uint8_t>());
        } else if (item.contains("u8")) {
            put_le(item["u8"].get<uint64_t>(), 1);
        } else if (item.contains("u16")) {
            put_le(item["u16"].get<uint64_t>(), 2);
        } else if (item.contains("u32")) {
            put_le(item["u32"].get<uint64_t>(), 4);
        } else if (item.contains("u64")) {
            put_le(item["u64"].get<uint64_t>(), 8);
        }
        // Data past the end of the buffer is cut off: a u32 at offset 4 of a 6-byte buffer writes
        // only its first two bytes.
        for (size_t i = 0; i < data.size() && offset + i < out_len; ++i)
            bytes[offset + i] = data[i];
    }
}

}  // namespace lumra::sim::faults

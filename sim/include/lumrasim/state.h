// The simulated host's state directory: one per machine, shared by every process that uses it.
//
// The root is $LUMRA_SIM_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/lumra-sim. It is
// resolved at the first use in a process. With LUMRA_SIM_REQUIRE_ROOT set (ctest sets it for
// every test) a process without LUMRA_SIM_ROOT aborts with a message instead of using the default. Changes that two processes may make at once go
// through `update_json`, which holds the machine lock (flock on <state>/lock) only for the
// read-modify-write and bumps the file's generation counter (<name>.gen beside <name>.json).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <mutex>

#include <nlohmann/json.hpp>

namespace lumra::sim {

// The absolute root of the state directory, created on first use with its fixed folders
// (fs/C, run/, run/trace, run/sock, disks/, secrets/).
std::string state_root();
// <root>/<relative>.
std::string state_path(std::string_view relative);

// Points this process at another state directory and drops every cached piece of state
// (in-process tests give each test a fresh directory). Runs the reset hooks.
void set_state_root(const std::string& root);
// Components that cache state register a hook that `set_state_root` and `reboot` call.
int add_reset_hook(std::function<void()> hook);

// The machine lock: the one lock of the shared files of a state directory, for every component.
//
// - One flock per process on <state>/lock, through one open file description, behind one
//   process-wide mutex. Re-entrant within a thread (nested holds only count); other threads of
//   the process wait on the mutex, other processes on the flock. Nothing else in the stand-in
//   opens or flocks <state>/lock: a second open file description would make a thread that
//   already holds the lock wait for itself. A child forked without exec starts without the
//   lock and takes it through a description of its own (two holders of one description would
//   not exclude each other).
// - Order: a component's own mutex may be held while taking StateLock (the device tree, the
//   device state, SharedJson do so). While StateLock is held, take only locks that never lead
//   to StateLock themselves: the trace, reading the clock, the state root. Changing the clock
//   takes StateLock before the clock's mutex for that reason.
// - Hold it only for the read-modify-write itself: no waiting for another thread or process,
//   no control requests and no callbacks into project code while it is held.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
};

// Reads a JSON file of the state directory; `fallback` when it does not exist or is empty.
nlohmann::json read_json(std::string_view relative, const nlohmann::json& fallback = nullptr);
// Writes atomically (temporary file + rename). Callers that share the file hold StateLock.
void write_json(std::string_view relative, const nlohmann::json& value);
// Read-modify-write under the machine lock; `change` returns false to leave the file (and its
// generation) untouched. Returns the generation after the call.
uint64_t update_json(std::string_view relative, const std::function<bool(nlohmann::json&)>& change,
                     const nlohmann::json& fallback = nlohmann::json::object());
// The generation counter of a shared file (0 when it was never written through update_json).
uint64_t generation(std::string_view relative);

// A file cached in-process and reloaded when its generation moves.
class SharedJson {
public:
    explicit SharedJson(std::string relative, nlohmann::json fallback = nlohmann::json::object());
    // The current content (reloaded when another process changed it).
    nlohmann::json get();
    uint64_t update(const std::function<bool(nlohmann::json&)>& change);

private:
    std::string relative_;
    nlohmann::json fallback_;
    nlohmann::json cached_;
    uint64_t cached_generation_ = UINT64_MAX;
    std::string cached_root_;
    std::mutex mu_;
};

// Appends one line to a text file of the state directory under the machine lock.
void append_line(std::string_view relative, std::string_view line);

// The id of this boot of the machine (changes with reboot) and process liveness as the stand-in
// judges it: the process that registered itself in this boot still runs (a program that got its
// process id later is not it).
std::string boot_id();
bool process_alive(pid_t pid);

// A machine reboot: refuses (returns false) while another process of the machine is alive;
// clears run/, bumps the boot id and runs the reset hooks.
bool reboot();

}  // namespace lumra::sim

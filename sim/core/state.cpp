// The state directory, its lock and the shared JSON files.
#include "lumrasim/state.h"

#include "../machine/mapped_counter.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <vector>

namespace lumra::sim {
namespace {

namespace fs = std::filesystem;

// Every piece of this file's state is built on first use and never destroyed: project objects
// of static initialisation reach the state directory before this file's own initialisers would
// have run, and their exit-time destructors after its destructors would have run.
struct Root {
    std::mutex mutex;
    std::string path;  // guarded by mutex
};

Root& root_state() {
    static Root* r = new Root;
    return *r;
}

struct Hooks {
    std::mutex mutex;
    std::vector<std::pair<int, std::function<void()>>> list;  // guarded by mutex
    int next = 1;                                             // guarded by mutex
};

Hooks& hooks() {
    static Hooks* h = new Hooks;
    return *h;
}

// The machine lock: one process-wide mutex for the threads, flock for the processes.
struct MachineLock {
    std::mutex mutex;
    int fd = -1;       // guarded by mutex; open on `root`
    std::string root;  // guarded by mutex
};

MachineLock* g_machine_lock = nullptr;  // set once, by machine_lock()
thread_local int t_lock_depth = 0;

// A forked child is a process of its own. It holds nothing of its parent's lock, and it must
// not take the lock through the parent's open file description: flock does not exclude two
// holders of one description, so parent and child would both get in.
void forget_lock_in_child() {
    t_lock_depth = 0;
    if (!g_machine_lock) return;
    new (&g_machine_lock->mutex) std::mutex;  // the child has no other thread that could hold it
    if (g_machine_lock->fd >= 0) ::close(g_machine_lock->fd);
    g_machine_lock->fd = -1;
    g_machine_lock->root.clear();
}

MachineLock& machine_lock() {
    static MachineLock* l = [] {
        g_machine_lock = new MachineLock;
        ::pthread_atfork(nullptr, nullptr, forget_lock_in_child);
        return g_machine_lock;
    }();
    return *l;
}

std::string default_root() {
    if (const char* r = std::getenv("LUMRA_SIM_ROOT"); r && *r) return r;
    // Tests run with LUMRA_SIM_REQUIRE_ROOT: one that forgot its own state directory would
    // otherwise work on the developer's machine under ~/.local/state.
    if (const char* q = std::getenv("LUMRA_SIM_REQUIRE_ROOT"); q && *q && std::strcmp(q, "0") != 0) {
        std::fprintf(stderr,
                     "lumra-sim: LUMRA_SIM_REQUIRE_ROOT is set and LUMRA_SIM_ROOT is not: refusing the "
                     "default state directory (give the process a state directory of its own)\n");
        std::fflush(stderr);
        std::abort();
    }
    std::string base;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        base = std::string(h) + "/.local/state";
    } else {
        base = "/tmp";
    }
    return base + "/lumra-sim";
}

std::string random_hex(size_t bytes) {
    std::random_device rd;
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
        unsigned v = rd() & 0xFF;
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_text_atomic(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + random_hex(4);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string normal_root(const std::string& dir) {
    std::error_code ec;
    std::string out = fs::absolute(dir, ec).lexically_normal().string();
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The start of a process (clock ticks since the host's boot), empty when it is gone.
std::string start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses; the start time is
    // the 22nd field.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return {};
    return field;
}

// What a process of this boot of the machine leaves under run/procs: the boot and its own
// start. Process ids are few and taken again (on a busy host within minutes), so the id alone
// would make any program that later got the id of an ended process of the machine that process.
std::string registration(const std::string& boot, pid_t pid) {
    const std::string started = start_time_of(pid);
    return started.empty() ? std::string() : boot + " " + started;
}

void make_layout(const std::string& root) {
    std::error_code ec;
    for (const char* d : {"", "fs/C", "run/trace", "run/sock", "run/procs", "disks", "secrets"})
        fs::create_directories(fs::path(root) / d, ec);
    std::string boot = root + "/run/boot_id";
    if (!fs::exists(boot, ec)) write_text_atomic(boot, random_hex(8));
    // This process belongs to the current boot of the machine.
    write_text_atomic(root + "/run/procs/" + std::to_string(getpid()),
                      registration(read_text(boot), getpid()));
}

std::string gen_path(std::string_view relative) {
    std::string rel(relative);
    if (rel.size() > 5 && rel.compare(rel.size() - 5, 5, ".json") == 0) rel.resize(rel.size() - 5);
    return state_path(rel + ".gen");
}

void run_reset_hooks() {
    std::vector<std::function<void()>> list;
    {
        std::lock_guard<std::mutex> g(hooks().mutex);
        for (auto& h : hooks().list) list.push_back(h.second);
    }
    for (auto& h : list) h();
}

}  // namespace

std::string state_root() {
    auto& r = root_state();
    std::lock_guard<std::mutex> g(r.mutex);
    if (r.path.empty()) {
        std::error_code ec;
        std::string dir = default_root();
        fs::create_directories(dir, ec);
        r.path = normal_root(dir);
        make_layout(r.path);
    }
    return r.path;
}

std::string state_path(std::string_view relative) {
    return state_root() + "/" + std::string(relative);
}

void set_state_root(const std::string& root) {
    {
        auto& r = root_state();
        std::lock_guard<std::mutex> g(r.mutex);
        std::error_code ec;
        fs::create_directories(root, ec);
        r.path = normal_root(root);
        make_layout(r.path);
    }
    run_reset_hooks();
}

int add_reset_hook(std::function<void()> hook) {
    auto& h = hooks();
    std::lock_guard<std::mutex> g(h.mutex);
    h.list.emplace_back(h.next, std::move(hook));
    return h.next++;
}

StateLock::StateLock() {
    if (t_lock_depth++ > 0) return;
    std::string root = state_root();
    auto& l = machine_lock();
    l.mutex.lock();
    if (l.fd < 0 || l.root != root) {
        if (l.fd >= 0) ::close(l.fd);
        l.fd = ::open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        l.root = root;
    }
    if (l.fd >= 0) {
        while (::flock(l.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

StateLock::~StateLock() {
    // A forked child leaving a scope its parent entered holds nothing.
    if (t_lock_depth == 0) return;
    if (--t_lock_depth > 0) return;
    auto& l = machine_lock();
    if (l.fd >= 0) ::flock(l.fd, LOCK_UN);
    l.mutex.unlock();
}

nlohmann::json read_json(std::string_view relative, const nlohmann::json& fallback) {
    std::string text = read_text(state_path(relative));
    if (text.empty()) return fallback;
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? fallback : j;
}

void write_json(std::string_view relative, const nlohmann::json& value) {
    std::string path = state_path(relative);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    write_text_atomic(path, value.dump(1));
}

uint64_t generation(std::string_view relative) {
    std::string text = read_text(gen_path(relative));
    return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

uint64_t update_json(std::string_view relative, const std::function<bool(nlohmann::json&)>& change,
                     const nlohmann::json& fallback) {
    StateLock lock;
    nlohmann::json value = read_json(relative, fallback);
    uint64_t gen = generation(relative);
    if (!change(value)) return gen;
    write_json(relative, value);
    ++gen;
    write_text_atomic(gen_path(relative), std::to_string(gen));
    return gen;
}

SharedJson::SharedJson(std::string relative, nlohmann::json fallback)
    : relative_(std::move(relative)), fallback_(std::move(fallback)) {}

nlohmann::json SharedJson::get() {
    std::lock_guard<std::mutex> g(mu_);
    std::string root = state_root();
    uint64_t gen = generation(relative_);
    if (root != cached_root_ || gen != cached_generation_) {
        StateLock lock;
        gen = generation(relative_);
        cached_ = read_json(relative_, fallback_);
        cached_generation_ = gen;
        cached_root_ = root;
    }
    return cached_;
}

uint64_t SharedJson::update(const std::function<bool(nlohmann::json&)>& change) {
    std::lock_guard<std::mutex> g(mu_);
    nlohmann::json after;
    uint64_t gen = update_json(
        relative_,
        [&](nlohmann::json& v) {
            bool changed = change(v);
            after = v;
            return changed;
        },
        fallback_);
    cached_ = after;
    cached_generation_ = gen;
    cached_root_ = state_root();
    return gen;
}

void append_line(std::string_view relative, std::string_view line) {
    StateLock lock;
    std::string path = state_path(relative);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text(line);
    text.push_back('\n');
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

std::string boot_id() { return read_text(state_path("run/boot_id")); }

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    const std::string mark = read_text(state_path("run/procs/" + std::to_string(pid)));
    return !mark.empty() && mark == registration(boot_id(), pid);
}

bool reboot() {
    std::string root = state_root();
    {
        StateLock lock;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(root + "/run/procs", ec)) {
            pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
            if (pid != getpid() && process_alive(pid)) return false;
        }
        retire_mapped_counters(root + "/run");
        fs::remove_all(root + "/run", ec);
        make_layout(root);
    }
    run_reset_hooks();
    return true;
}

}  // namespace lumra::sim

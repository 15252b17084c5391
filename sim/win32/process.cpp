// Process creation and the command interpreter. Nothing of the host runs: a command line is a
// project program (started for real, on the same state directory) or a scripted command answered
// by a pseudo-process; anything else cannot be started.
#include "lumrasim/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <windows.h>

#include "file_object.h"
#include "lumrasim/clock.h"
#include "lumrasim/machine.h"
#include "lumrasim/runtime.h"
#include "lumrasim/state.h"
#include "lumrasim/text.h"
#include "lumrasim/trace.h"
#include "process_internal.h"

// Turns a command line into either a spawned host program or a scripted answer, and presents both
// to the caller as the same kind of waitable process object. create_process asks resolve which of
// the two applies; a detached thread then waits for the child, or plays the script's output, and
// calls finish, which publishes the exit code and wakes waiters. The system path uses scripts
// alone and starts no process. Scripts, program mappings, the command log and the disk counter
// switch are kept as files in the state directory, so processes sharing that directory see the
// same ones.
extern char** environ;

using namespace lumra::sim;
using nlohmann::json;

namespace lumra::sim {

DWORD win32_from_errno(int e);

namespace {

constexpr const char* kScripts = "scripts.json";
constexpr const char* kPrograms = "programs.json";
constexpr const char* kCommands = "run/commands.jsonl";
constexpr const char* kDiskperf = "run/diskperf.json";

// Until finish runs, exit_code stays STILL_ACTIVE and the object is unsignaled. Closing handles
// does not end the process: the detached thread that will call finish holds its own shared_ptr.
class ProcessObject : public KernelObject {
public:
    pid_t pid = -1;               // a real child, or -1 for a pseudo-process
    bool done = false;            // guarded by wait_mutex()
    DWORD exit_code = STILL_ACTIVE;  // guarded by wait_mutex()
    const char* kind() const override { return "process"; }
    bool waitable() const override { return true; }
    bool signaled() const override { return done; }
    // Both fields change under one lock, so a reader holding wait_mutex() cannot see done without
    // its code. The inner scope releases the lock before waiters are notified.
    void finish(DWORD code) {
        {
            std::lock_guard<std::mutex> g(wait_mutex());
            exit_code = code;
            done = true;
        }
        notify_waiters();
    }
};

// Stands for the main thread that a caller gets in hThread. It has no state of its own and becomes
// signaled together with its process, so process must be set before the handle is given out.
class ProcessThreadObject : public KernelObject {
public:
    std::shared_ptr<ProcessObject> process;
    const char* kind() const override { return "thread"; }
    bool waitable() const override { return true; }
    bool signaled() const override { return process->done; }
};

// The pipe ends: reading after the writer closed and the data drained fails with 109.
class PipeObject : public StreamObject {
public:
    using StreamObject::StreamObject;
    const char* kind() const override { return "pipe"; }
    DWORD read(void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) override {
        DWORD rc = StreamObject::read(buf, len, done, ov);
        // A zero-length read legitimately returns nothing, so only a read that asked for bytes and
        // got none counts as the end of the pipe.
        if (rc == 0 && *done == 0 && len > 0) return ERROR_BROKEN_PIPE;
        return rc;
    }
};

// Reduces a line to the bare command so that script patterns need not allow for redirections:
// "diskperf -Y >nul 2>&1" becomes "diskperf -Y". A redirection counts only at the start or after
// whitespace, so "echo a>b" is left alone. A blank line gives an empty string.
std::string strip_redirections(const std::string& line) {
    // Never destroyed, like every table of the stand-in: system() may run at exit.
    static const auto* redirect = new std::regex(R"((^|\s)\d?>>?\s*(&\d|"[^"]*"|[^\s]+))");
    static const auto* input = new std::regex(R"((^|\s)<\s*("[^"]*"|[^\s]+))");
    // Putting $1 back keeps the whitespace before the redirection, so the words around it do not
    // run together. Only the ends are trimmed afterwards: "tool >x -Y" becomes "tool  -Y" with two
    // blanks, which a pattern must allow for.
    std::string s = std::regex_replace(line, *redirect, "$1");
    s = std::regex_replace(s, *input, "$1");
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// With found false the other fields are just defaults and carry no answer.
struct ScriptAnswer {
    bool found = false;
    std::string out, err;
    int exit_code = 0;
    uint64_t delay_ms = 0;
};

// These entries have the lowest rank: find_script reaches them only when neither the scripts file
// nor the machine description matches, so either one can override them.
json default_scripts() {
    return json::array({
        {{"pattern", R"((?i)diskperf(\.exe)? -[NnYy])"}, {"exit", 0}},
        {{"pattern", R"((?i)taskkill /F /IM taskmgr\*)"}, {"exit", 128},
         {"err", "ERROR: The process \"taskmgr*\" not found.\r\n"}},
        {{"pattern", R"((?i)taskkill /F /IM wmiapsrv\*)"}, {"exit", 128},
         {"err", "ERROR: The process \"wmiapsrv*\" not found.\r\n"}},
    });
}

// The first match wins, searching the scripts file, then the machine's own scripts, then the
// built-in ones. Callers pass the line with redirections already stripped.
ScriptAnswer find_script(const std::string& line) {
    std::vector<json> tables;
    tables.push_back(read_json(kScripts, json::array()));
    auto machine = read_json("machine.json", nullptr);
    if (machine.is_object() && machine.contains("scripts") && machine["scripts"].is_array())
        tables.push_back(machine["scripts"]);
    tables.push_back(default_scripts());
    for (const auto& table : tables) {
        // Later entries win within a table.
        for (auto it = table.rbegin(); it != table.rend(); ++it) {
            std::string pattern = it->value("pattern", std::string());
            std::regex::flag_type flags = std::regex::ECMAScript;
            // std::regex has no inline "(?i)" syntax and would reject the pattern, so the
            // four-character prefix is cut off and turned into the icase flag. It is recognised
            // only at the very start.
            if (pattern.rfind("(?i)", 0) == 0) {
                pattern = pattern.substr(4);
                flags |= std::regex::icase;
            }
            try {
                // The pattern must cover the whole line, so "diskperf -Y C:" does not match a
                // pattern written for "diskperf -Y". A pattern that does not compile is passed
                // over and the search goes on.
                if (!std::regex_match(line, std::regex(pattern, flags))) continue;
            } catch (const std::regex_error&) {
                continue;
            }
            ScriptAnswer a;
            a.found = true;
            a.out = it->value("out", std::string());
            a.err = it->value("err", std::string());
            a.exit_code = it->value("exit", 0);
            a.delay_ms = it->value("delay_ms", uint64_t(0));
            return a;
        }
    }
    return {};
}

// Logs the line as it was given, redirections included, and also applies the one command that has
// a lasting effect: diskperf -Y or -N sets the switch that disk_counters_on reads. That happens
// whatever exit_code is, including for a line that no script answered.
void record_command(const char* via, const std::string& line, int exit_code) {
    json entry{{"t_ms", clock::now_ns() / 1000000}, {"via", via}, {"line", line},
               {"tid", GetCurrentThreadId()}, {"pid", ::getpid()}, {"exit", exit_code}};
    append_line(kCommands, entry.dump());
    trace::emit("proc.command", entry);
    std::string stripped = strip_redirections(line);
    static const auto* diskperf = new std::regex(R"(diskperf(\.exe)? -([NY]))", std::regex::icase);
    std::smatch m;
    if (std::regex_match(stripped, m, *diskperf)) {
        bool on = m[2].str() == "Y" || m[2].str() == "y";
        StateLock lock;
        write_json(kDiskperf, json{{"on", on}});
    }
}

// An unset variable and an empty one look the same to callers.
std::string env_or(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

#ifndef LUMRA_SIM_BUILT_PROGRAMS
#define LUMRA_SIM_BUILT_PROGRAMS ""
#endif

// "lumra_server=/path|lumractl=/path": the programs of this build tree, by program name.
std::string built_program(const std::string& name) {
    // Scans entry by entry. For "a=/x|b=/y" and name "b", the first entry ends at 4 and does not
    // match, pos moves to 5, and the second yields "/y". Names compare case-sensitively, an entry
    // without '=' is skipped, and only the first '=' splits, so a path may contain more.
    std::string table = LUMRA_SIM_BUILT_PROGRAMS;
    size_t pos = 0;
    while (pos < table.size()) {
        size_t end = table.find('|', pos);
        if (end == std::string::npos) end = table.size();
        std::string entry = table.substr(pos, end - pos);
        size_t eq = entry.find('=');
        if (eq != std::string::npos && entry.substr(0, eq) == name) return entry.substr(eq + 1);
        pos = end + 1;
    }
    return {};
}

// The host binary of a Windows image path, or empty when it is not a project program.
std::string program_binary(const std::string& image) {
    // The machine description first turns the image path into a program name. Then the programs
    // file and the environment table are tried in that order, each by image path without regard to
    // case and then by exact program name. Only if both fail is the name looked for in the binary
    // directory and the build's table, where the file must also be executable. A path from the
    // first two tables is returned unchecked.
    std::string key = ascii_lower(image);
    auto lookup = [&](const json& table) -> std::string {
        if (!table.is_object()) return {};
        for (auto& [k, v] : table.items())
            if (ascii_lower(k) == key && v.is_string()) return v.get<std::string>();
        return {};
    };
    std::string name;
    ensure_machine_state();
    auto machine = read_json("machine.json", nullptr);
    if (machine.is_object() && machine.contains("windows")) name = lookup(machine["windows"].value("programs", json()));
    json local = read_json(kPrograms, json::object());
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // object, so a bad variable is ignored like an empty table.
    json env = json::parse(env_or("LUMRA_SIM_PROGRAMS").empty() ? "{}" : env_or("LUMRA_SIM_PROGRAMS"), nullptr, false);
    for (const json* table : {&local, &env}) {
        std::string b = lookup(*table);
        if (!b.empty()) return b;
        if (!name.empty() && table->is_object() && table->contains(name) && (*table)[name].is_string())
            return (*table)[name].get<std::string>();
    }
    if (!name.empty()) {
        std::string dir = env_or("LUMRA_SIM_BIN_DIR");
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
        // Otherwise the programs of the build this library belongs to, as an installation
        // would have put them into the Windows folder.
        std::string built = built_program(name);
        if (!built.empty() && ::access(built.c_str(), X_OK) == 0) return built;
    }
    return {};
}

// Splits a command line with the rules of the Windows C runtime.
std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        // The quote state starts afresh for each argument. The argument is stored even when
        // nothing was appended, so "" on the command line yields one empty argument.
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are special only in front of a quote, so the whole run is counted before
            // deciding. Before a quote each pair gives one backslash, and an odd one left over
            // makes the quote literal: three backslashes and a quote give one backslash and a
            // quote character. With an even count the quote opens or closes quoting, except that a
            // doubled quote inside quotes stands for one literal quote.
            size_t slashes = 0;
            while (i < n && line[i] == '\\') ++slashes, ++i;
            if (i < n && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2) {
                    arg.push_back('"');
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // No quote follows, so the backslashes are literal, as in C:\dir. The blank test
                // is repeated because the run may have ended right at a separator or at the end of
                // the line.
                arg.append(slashes, '\\');
                if (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

namespace {

// A non-empty binary decides for the real program; script is consulted only when binary is empty.
struct Resolved {
    std::string binary;                // a project program
    std::vector<std::string> args;     // its arguments after argv[0]
    ScriptAnswer script;               // or a scripted command
};

// Decides what a command line means. An explicit application name is looked up alone, and the
// first word of the line is dropped as argv[0]. Without one, the image is taken from the line
// itself, quoted or unquoted. If no project program is found, each of these paths falls through to
// the scripts, which match the line and not app.
bool resolve(const std::string& app, const std::string& line, Resolved& r) {
    if (!app.empty()) {
        r.binary = program_binary(app);
        auto args = split_command_line(line);
        if (!args.empty()) args.erase(args.begin());
        r.args = args;
        if (!r.binary.empty()) return true;
    } else if (!line.empty() && line[0] == '"') {
        // With no closing quote the rest of the line is taken as the image and there are no
        // arguments.
        size_t end = line.find('"', 1);
        std::string image = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        r.binary = program_binary(image);
        r.args = split_command_line(end == std::string::npos ? "" : line.substr(end + 1));
        if (!r.binary.empty()) return true;
    } else {
        // An unquoted path with blanks: ever longer blank-separated prefixes, as CreateProcess
        // tries them for a NULL application name.
        for (size_t pos = 0; pos <= line.size(); ++pos) {
            if (pos < line.size() && line[pos] != ' ') continue;
            r.binary = program_binary(line.substr(0, pos));
            if (!r.binary.empty()) {
                r.args = split_command_line(pos < line.size() ? line.substr(pos + 1) : "");
                return true;
            }
        }
    }
    r.script = find_script(strip_redirections(line));
    return r.script.found;
}

// A handle that is not an I/O object gives -1, which create_process replaces with the null device.
int host_fd_of(HANDLE h) {
    auto io = handle_as<IoObject>(h);
    return io ? io->host_fd() : -1;
}

}  // namespace

// Each entry of fds sets up one standard stream: a descriptor of 0 or more is duplicated onto it,
// -2 opens /dev/null, and -1 leaves the parent's stream in place. Returns the child's pid, or -1
// with errno set.
pid_t spawn_program(const std::string& binary, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env, int fds[3]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0)
            posix_spawn_file_actions_adddup2(&actions, fds[i], i);
        else if (fds[i] == -2)
            posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer into argv_s, as envp's do into env_s, so neither string vector may
    // change between here and the spawn.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    std::vector<std::string> overridden;
    // The '=' is kept in the prefix so that overriding LUMRA_SIM_ROOT does not also drop a
    // variable whose name merely begins that way. Inherited copies are removed because duplicate
    // names would leave it open which value the child sees.
    for (auto& e : extra_env) overridden.push_back(e.substr(0, e.find('=') + 1));
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        bool skip = false;
        for (auto& o : overridden) skip = skip || s.rfind(o, 0) == 0;
        if (!skip) env_s.push_back(s);
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, but the caller reads errno.
        errno = rc;
        return -1;
    }
    return pid;
}

// A code left in the exit file takes precedence over the wait status, which carries only the low 8
// bits: 300 would come back as 44. TerminateProcess uses the file to pass on its caller's code.
// The file is removed after reading so that a later process with the same pid does not pick it up.
DWORD reap_exit_code(pid_t pid, int status) {
    auto j = read_json("run/exit." + std::to_string(pid), nullptr);
    std::error_code ec;
    std::filesystem::remove(state_path("run/exit." + std::to_string(pid)), ec);
    if (j.is_object() && j.contains("code")) return j["code"].get<DWORD>();
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    return 0xC000013A;  // ended by a signal, as a killed Windows process reports
}

namespace {

// The thread's shared_ptr keeps the object alive until the child has been reaped, even if the
// caller closes its handles at once. waitpid is repeated when a signal interrupts it.
std::shared_ptr<ProcessObject> watch_child(pid_t pid) {
    auto p = std::make_shared<ProcessObject>();
    p->pid = pid;
    std::thread([p] {
        int status = 0;
        while (::waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
        }
        p->finish(reap_exit_code(p->pid, status));
    }).detach();
    return p;
}

BOOL create_process(const std::string& app, const std::string& line, BOOL inherit,
                    HANDLE in, HANDLE out, HANDLE err, bool std_handles, LPPROCESS_INFORMATION pi) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("proc.create", {{"line", line}})) return fail_with(f);
    if (auto f = SIM_FAULT_POINT("win32.CreateProcessW", {{"line", line}})) return fail_with(f);
    Resolved r;
    if (!resolve(app, line, r)) {
        // Unresolved lines are logged too, with -1, so the command log also shows what could not
        // be started.
        record_command("CreateProcess", line, -1);
        set_error(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::shared_ptr<ProcessObject> proc;
    if (!r.binary.empty()) {
        // Without STARTF_USESTDHANDLES the entries stay -1 and the child shares this process's
        // streams. With it, a null handle, a handle without a descriptor, or a call that does not
        // inherit handles gives the null device.
        int fds[3] = {-1, -1, -1};
        if (std_handles) {
            HANDLE hs[3] = {in, out, err};
            for (int i = 0; i < 3; ++i) {
                fds[i] = hs[i] ? host_fd_of(hs[i]) : -2;
                if (hs[i] && (fds[i] < 0 || !inherit)) fds[i] = -2;
            }
        }
        pid_t pid = spawn_program(r.binary, r.args, {"LUMRA_SIM_ROOT=" + state_root()}, fds);
        if (pid < 0) {
            set_error(win32_from_errno(errno));
            return FALSE;
        }
        // The child has only just started, so the logged 0 means that it was launched, not how it
        // ended. A failed spawn returns earlier and leaves no log entry.
        record_command("CreateProcess", line, 0);
        proc = watch_child(pid);
    } else {
        record_command("CreateProcess", line, r.script.exit_code);
        proc = std::make_shared<ProcessObject>();
        // Taking shared ownership here, before returning, lets the caller close its write handle
        // straight away without cutting off the output still to be written. The writing is done on
        // a thread because a full pipe blocks until the caller, which must first get control back,
        // reads from it.
        std::shared_ptr<IoObject> o = std_handles && out ? handle_as<IoObject>(out) : nullptr;
        std::shared_ptr<IoObject> e = std_handles && err ? handle_as<IoObject>(err) : nullptr;
        ScriptAnswer a = r.script;
        // The pseudo-process holds its output handles until it ends, as a child would.
        std::thread([proc, o, e, a]() mutable {
            auto put = [](const std::shared_ptr<IoObject>& h, const std::string& text) {
                size_t off = 0;
                while (h && off < text.size()) {
                    DWORD n = 0;
                    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - off, 65536));
                    // A failed or empty write drops the rest of the text, and the pseudo-process
                    // still ends with its scripted exit code.
                    if (h->write(text.data() + off, chunk, &n, nullptr) != 0 || n == 0) break;
                    off += n;
                }
            };
            put(o, a.out);
            put(e, a.err);
            if (a.delay_ms) clock::sleep_ms(a.delay_ms);
            // The output handles are released before finish, so a caller woken by the process's
            // end is not left with a pipe that this thread still holds open. As this follows the
            // delay, a reader sees the end of the data only once the delay has passed.
            o.reset();
            e.reset();
            proc->finish(static_cast<DWORD>(a.exit_code));
        }).detach();
    }
    auto thread = std::make_shared<ProcessThreadObject>();
    thread->process = proc;
    if (pi) {
        pi->hProcess = insert_handle(proc);
        pi->hThread = insert_handle(thread);
        // A pseudo-process has no pid and reports 0. The thread id simply repeats the process id.
        pi->dwProcessId = static_cast<DWORD>(proc->pid > 0 ? proc->pid : 0);
        pi->dwThreadId = pi->dwProcessId;
    }
    return TRUE;
}

}  // namespace

namespace process {

void set_program(const std::string& windows_image, const std::string& host_binary) {
    update_json(kPrograms, [&](json& t) {
        t[windows_image] = host_binary;
        return true;
    });
}

void clear_programs() {
    update_json(kPrograms, [](json& t) {
        t = json::object();
        return true;
    });
}

// Appends, and find_script reads each table from the back, so a new script overrides earlier ones
// with an overlapping pattern. The keys must stay the ones find_script reads.
void add_script(const Script& s) {
    update_json(kScripts, [&](json& t) {
        if (!t.is_array()) t = json::array();
        t.push_back({{"pattern", s.pattern}, {"out", s.out}, {"err", s.err}, {"exit", s.exit_code},
                     {"delay_ms", s.delay_ms}});
        return true;
    }, json::array());
}

// Removes only the added scripts; those of the machine description and the built-in ones still
// answer.
void clear_scripts() {
    update_json(kScripts, [](json& t) {
        t = json::array();
        return true;
    }, json::array());
}

// Answers from the scripts alone: program_binary is not consulted, so even a project program's
// line starts nothing here. The script's out and err texts are not written anywhere; only its exit
// code and delay take effect. A line without a script gives 9009.
int system(const char* command) {
    ensure_runtime();
    std::string line = command ? command : "";
    if (auto f = SIM_FAULT_POINT("proc.system", {{"line", line}})) {
        record_command("system", line, static_cast<int>(f.code));
        return static_cast<int>(f.code);
    }
    // A null or empty command only asks whether an interpreter is available, so it is answered
    // without a log entry.
    if (line.empty()) return 1;  // a command interpreter exists
    ScriptAnswer a = find_script(strip_redirections(line));
    int code = a.found ? a.exit_code : 9009;
    record_command("system", line, code);
    if (a.found && a.delay_ms) clock::sleep_ms(a.delay_ms);
    return code;
}

json command_log() {
    json out = json::array();
    std::ifstream in(state_path(kCommands));
    std::string l;
    while (std::getline(in, l)) {
        auto j = json::parse(l, nullptr, false);
        // A line that does not parse is left out, so one damaged entry does not hide the rest of
        // the log.
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

void clear_command_log() {
    StateLock lock;
    std::error_code ec;
    std::filesystem::remove(state_path(kCommands), ec);
}

// The counters count as on until a diskperf command has stored something else.
bool disk_counters_on() { return read_json(kDiskperf, json{{"on", true}}).value("on", true); }

}  // namespace process
}  // namespace lumra::sim

extern "C" {

BOOL WINAPI CreatePipe(PHANDLE read_end, PHANDLE write_end, LPSECURITY_ATTRIBUTES, DWORD) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.CreatePipe")) return fail_with(f);
    int fds[2];
    // Close-on-exec keeps both ends out of spawned children except where spawn_program duplicates
    // one onto a standard stream. A child holding a stray write end would keep the reader from
    // ever seeing the end of the data.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        set_error(win32_from_errno(errno));
        return FALSE;
    }
    auto r = std::make_shared<PipeObject>(fds[0], true);
    r->seekable = false;
    r->access = GENERIC_READ;
    r->file_type_ = FILE_TYPE_PIPE;
    auto w = std::make_shared<PipeObject>(fds[1], true);
    w->seekable = false;
    w->access = GENERIC_WRITE;
    w->file_type_ = FILE_TYPE_PIPE;
    *read_end = insert_handle(r);
    *write_end = insert_handle(w);
    return TRUE;
}

// The security attributes, creation flags, environment and working directory are ignored. A null
// application name becomes an empty string, which makes resolve take the image from the command
// line.
BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                           BOOL inherit, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW si,
                           LPPROCESS_INFORMATION pi) {
    bool std_handles = si && (si->dwFlags & STARTF_USESTDHANDLES);
    return create_process(app ? utf16_to_utf8(app) : "", cmdline ? utf16_to_utf8(cmdline) : "", inherit,
                          std_handles ? si->hStdInput : nullptr, std_handles ? si->hStdOutput : nullptr,
                          std_handles ? si->hStdError : nullptr, std_handles, pi);
}

BOOL WINAPI CreateProcessA(LPCSTR app, LPSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                           BOOL inherit, DWORD, LPVOID, LPCSTR, LPSTARTUPINFOA si,
                           LPPROCESS_INFORMATION pi) {
    bool std_handles = si && (si->dwFlags & STARTF_USESTDHANDLES);
    return create_process(app ? app : "", cmdline ? cmdline : "", inherit,
                          std_handles ? si->hStdInput : nullptr, std_handles ? si->hStdOutput : nullptr,
                          std_handles ? si->hStdError : nullptr, std_handles, pi);
}

// Does not wait: a process that is still running yields STILL_ACTIVE.
BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
    auto p = handle_as<ProcessObject>(h);
    if (!p) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(wait_mutex());
    *code = p->exit_code;
    return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE h, UINT code) {
    auto p = handle_as<ProcessObject>(h);
    if (!p) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The code is stored before the signal is sent because the reaper looks for the file as soon
    // as waitpid returns; in the other order it could miss it and report 0xC000013A. A
    // pseudo-process has nothing to kill and is finished directly.
    if (p->pid > 0) {
        // The reaper thread reports the end; the code is the caller's.
        write_json("run/exit." + std::to_string(p->pid), json{{"code", code}});
        ::kill(p->pid, SIGKILL);
    } else {
        p->finish(code);
    }
    return TRUE;
}

int _wsystem(const WCHAR* command) {
    // Null is passed on separately because it cannot be converted as a string.
    if (!command) return process::system(nullptr);
    return process::system(utf16_to_utf8(command).c_str());
}

}  // extern "C"

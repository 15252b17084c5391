/*
 * Starts programs as child processes with their output in files, follows them by polling, and
 * checks through gRPC and /proc whether a server answers on its own port. Process is the base: its
 * exit status is stored by whichever call of running() first finds the child ended, and wait(),
 * signal() and the destructor go through that call. run() wraps one Process for programs that end
 * by themselves. start_debug_server() joins free_port(), Process, health_status() and
 * listening_addresses() in a retry loop under one common time limit.
 */
#include "e2e_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <lumrasim/machine.h>
#include <lumrasim/owned_temp_dir.h>
#include <lumrasim/paths.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "health.grpc.pb.h"

extern char** environ;

namespace lumra::e2e {

namespace {

// Follows the shell's convention: exit code 3 gives 3, and a child ended by SIGKILL (9) gives 128
// + 9 = 137. A status that is neither gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Makes a fresh empty file XXXXXX.<what> in the test process's folder for the output of its
// programs and returns its path; the caller removes it. The folder goes when the process ends,
// or, when it was killed, when the next test process starts its first program.
std::string temp_file(const std::string& what) {
    static lumra::sim::OwnedTempDir outputs("lumra-e2e-out-");
    std::string name = outputs.path() + "/XXXXXX." + what;
    // mkstemps replaces the six X in place, so `name` is the real path afterwards. The suffix
    // length includes the dot: 4 for "out".
    int fd = mkstemps(name.data(), static_cast<int>(what.size() + 1));
    if (fd >= 0) close(fd);
    return name;
}

}  // namespace

// host_ and reaper_ are constructed before this body runs, so the temporary host is already in
// place when the machine state is made.
FreshHost::FreshHost() { lumra::sim::ensure_machine_state(); }

PortHolder::PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still zero, so the kernel picks a free one; getsockname() can tell
    // which only after the bind.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 4);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() {
    if (fd_ >= 0) close(fd_);
}

Process::Process(const std::string& binary, const std::vector<std::string>& args)
    : out_path_(temp_file("out")), err_path_(temp_file("err")) {
    // The pointers refer to the strings of `binary` and `args`, which must outlive the spawn. The
    // program's own path goes first as argv[0], and the list must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads it sees the end of input at once and does
    // not wait for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The pid has no defined value after a failed spawn. With -1, running() is false and wait()
    // returns nullopt immediately.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    // The wait after the kill reaps the child, so no zombie stays behind. The output files go too,
    // so out() and err() must be read while the object lives.
    if (running()) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

// Looks at the child without blocking. The call that finds it ended also reaps it, after which the
// system may reuse the pid; hence the stored status_ is tested first and waitpid is not asked
// again.
bool Process::running() {
    if (pid_ < 0 || status_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(status);
        return false;
    }
    // Zero means the child still runs. An error from waitpid counts as not running and leaves
    // status_ empty.
    return r == 0;
}

void Process::signal(int signo) {
    // The check also protects against a failed start: kill() with pid -1 would signal every
    // process the user may reach.
    if (running()) kill(pid_, signo);
}

// Polls every 20 ms, so it can overrun the timeout slightly. The child is looked at before the
// clock, so an ended child is recognised even with a timeout of zero.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

std::string Process::out() const { return read_file(out_path_); }
std::string Process::err() const { return read_file(err_path_); }

Result run(const std::string& binary, const std::vector<std::string>& args) {
    Process p(binary, args);
    Result r;
    auto code = p.wait(std::chrono::seconds(60));
    // -1 stands for a program that did not start or ran into the time limit; in the latter case
    // the destructor of `p` kills it on return. The output written until then is still read.
    r.exit_code = code ? *code : -1;
    r.out = p.out();
    r.err = p.err();
    return r;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string host_file(const std::string& windows_path) {
    return lumra::sim::native_path(windows_path);
}

std::string server_log() {
    return read_file(host_file("C:\\Program Files\\Vantorix\\logs\\lumra_server.log"));
}

std::string stdout_log() {
    return read_file(host_file("C:\\Program Files\\Vantorix\\logs\\lumra_server.stdout.log"));
}

// Occurrences do not overlap: "aa" is found twice in "aaaa". `needle` must not be empty, since its
// size is what moves the search forward.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

namespace {

std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    // The folder cannot be opened when the process is gone or belongs to someone else; the result
    // is then simply empty.
    if (d == nullptr) return inodes;
    while (dirent* e = readdir(d)) {
        char target[256] = {};
        std::string link = dir + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        std::string t(target, n);
        // "socket:[12345]" has 14 characters: 8 before the number and 1 after it, so 14 - 9 = 5
        // digits are kept.
        if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
    return inodes;
}

// One line of /proc/net/tcp{,6}: "sl local rem st ... inode".
std::string format_address(const std::string& hex, bool v6) {
    auto colon = hex.find(':');
    std::string ip = hex.substr(0, colon);
    int port = std::stoi(hex.substr(colon + 1), nullptr, 16);
    if (!v6) {
        uint32_t raw = static_cast<uint32_t>(std::stoul(ip, nullptr, 16));
        in_addr a{};
        a.s_addr = raw;  // the kernel prints the address in host byte order of its u32
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, buf, sizeof(buf));
        return std::string(buf) + ":" + std::to_string(port);
    }
    in6_addr a{};
    // An IPv6 address is printed as four words of 8 hex digits, each in host byte order. Copying
    // them word by word restores the network order of the bytes.
    for (int i = 0; i < 4; ++i) {
        uint32_t word = static_cast<uint32_t>(std::stoul(ip.substr(i * 8, 8), nullptr, 16));
        std::memcpy(reinterpret_cast<char*>(&a) + 4 * i, &word, 4);
    }
    char buf[INET6_ADDRSTRLEN] = {};
    // A mapped address carries its IPv4 address in the last 4 of its 16 bytes, hence the offset
    // 12.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        inet_ntop(AF_INET, reinterpret_cast<const char*>(&a) + 12, buf, sizeof(buf));
        return std::string(buf) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a, buf, sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(port);
}

}  // namespace

std::vector<std::string> listening_addresses(pid_t pid) {
    std::set<std::string> inodes = socket_inodes(pid);
    std::vector<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        bool v6 = std::strstr(table, "tcp6") != nullptr;
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            // State 0A is TCP listen. The tables list sockets of the whole network namespace, so
            // the inode is what ties a row to this process.
            if (state == "0A" && inodes.count(inode)) out.push_back(format_address(local, v6));
        }
    }
    return out;
}

std::string health_status(const std::string& address, std::chrono::milliseconds deadline) {
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    auto stub = grpc::health::v1::Health::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    grpc::health::v1::HealthCheckRequest request;
    grpc::health::v1::HealthCheckResponse response;
    grpc::Status status = stub->Check(&context, request, &response);
    // The text starts with "error", so a failed call cannot be mistaken for a status name such as
    // "SERVING".
    if (!status.ok())
        return "error " + std::to_string(status.error_code()) + ": " + status.error_message();
    return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
}

bool start_debug_server(const std::string& binary, std::string& port,
                        std::unique_ptr<Process>& server, std::chrono::milliseconds timeout) {
    // The limit covers all attempts together, so a retry gets only the time that is left.
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
        port = std::to_string(free_port());
        server = std::make_unique<Process>(binary, std::vector<std::string>{"debug", "-p", port});
        const std::string own = "127.0.0.1:" + port;
        while (std::chrono::steady_clock::now() < until && server->running()) {
            if (health_status(own, std::chrono::milliseconds(500)) == "SERVING") {
                const std::vector<std::string> listening = listening_addresses(server->pid());
                if (std::find(listening.begin(), listening.end(), own) != listening.end())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } while (std::chrono::steady_clock::now() < until && !server->running());
    // Reached when time ran out; a server that is still running then stays in `server`, and its
    // owner ends it.
    return false;
}

}  // namespace lumra::e2e

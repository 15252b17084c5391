// A test process to be killed: makes a host, starts the server on it in debug mode and a shell
// that starts a program of its own, prints the state directory and the three pids (one a line)
// and waits to be killed.
//
//   lumra_e2e_orphaned_host <lumra_server binary>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "e2e_support.h"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc != 2) return 2;
    lumra::e2e::FreshHost host;
    std::string port;
    std::unique_ptr<lumra::e2e::Process> server;
    if (!lumra::e2e::start_debug_server(argv[1], port, server, 120s)) {
        std::fprintf(stderr, "the server does not serve\n%s", server ? server->err().c_str() : "");
        return 1;
    }
    lumra::e2e::Process shell("/bin/sh", {"-c", "sleep 600 & echo $!; wait"});
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (shell.out().find('\n') == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until || !shell.running()) {
            std::fprintf(stderr, "the shell does not start its program\n");
            return 1;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::printf("%s\n%d\n%d\n%s", host.root().c_str(), static_cast<int>(server->pid()),
                static_cast<int>(shell.pid()), shell.out().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

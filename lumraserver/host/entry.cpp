/*
 * Turns the command line into one of the server's run modes and sets up the process state around
 * it. The entry creates the shutdown cleaner and the singleton lock, publishes both, starts
 * logging and then interprets the first command word. That word leads to a one-shot action, to
 * console mode on the calling thread or to the service dispatcher. Teardown depends on scope:
 * logging's local object ends before the cleaner is deleted.
 */
#include "lumraserver/host/entry.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "lumraserver/host/event_log.h"
#include "lumraserver/host/host_state.h"
#include "lumraserver/host/logging.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/server_main.h"
#include "lumraserver/host/service_control.h"
#include "lumraserver/host/service_install.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/host/version.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/string_convert.h"

namespace lumra {

namespace {

constexpr int kExitNoMemory = -12;
constexpr int kExitBadCommand = 1;

// Folds just the argument, so the word must be given in lower case: "Install" matches "install". A
// shorter argument fails at its NUL before anything past it is read, and the final check refuses
// longer ones such as "installer".
bool word_is(const WCHAR* arg, const char* word) {
    for (; *word != '\0'; ++arg, ++word) {
        WCHAR c = *arg;
        if (c >= 'A' && c <= 'Z') c = static_cast<WCHAR>(c - 'A' + 'a');
        if (c != static_cast<WCHAR>(*word)) return false;
    }
    return *arg == 0;
}

// "-p <port>": a port outside 1..65535 is refused with exit code 1 instead of serving on a
// port no client knows.
bool take_port(const WCHAR* text) {
    std::string narrow = wide_to_utf8(text);
    int port = parse_grpc_port(narrow.c_str());
    if (port < 0) {
        spdlog::error("Invalid port: {}", narrow);
        std::fprintf(stderr, "Invalid port: %s\n", narrow.c_str());
        return false;
    }
    set_grpc_port(port);
    return true;
}

int run_console_mode() {
    if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
        spdlog::error("Failed to set control handler");
        return kExitBadCommand;
    }
    // Console mode is switched on before the first status report, since it decides that nothing is
    // reported to the service control manager.
    set_console_mode(true);
    report_service_status(SERVICE_START_PENDING, NO_ERROR, 0);
    return server_main();
}

void run_service_dispatcher() {
    // A writable array, because the service table takes a pointer to non-const characters.
    static WCHAR service_name[] = LW("LumraServer");
    // The null pair marks the end of the table. The dispatcher call below keeps this thread until
    // the service has stopped.
    SERVICE_TABLE_ENTRYW table[] = {{service_name, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        // Read at once, because the logging that follows may change the thread's last error.
        DWORD error = GetLastError();
        spdlog::error("StartServiceCtrlDispatcher failed: {}", error);
        report_service_error_event(LW("StartServiceCtrlDispatcher"), error);
    }
}

int interpret_command_line(int argc, WCHAR** argv) {
    if (argc >= 2) {
        const WCHAR* word = argv[1];
        if (word_is(word, "install")) {
            install_service();
            spdlog::info("Lumra service installed");
            return 0;
        }
        if (word_is(word, "uninstall")) {
            uninstall_service();
            spdlog::info("Lumra service uninstalled");
            return 0;
        }
        if (word_is(word, "-v")) {
            std::printf("%s\n", version_text());
            std::fflush(stdout);
            return 0;
        }
        if (word_is(word, "debug")) {
            // Console mode serves on the default port; "debug -p <port>" picks another one
            // (tests run several servers side by side).
            if (argc >= 4 && word_is(argv[2], "-p") && !take_port(argv[3])) return kExitBadCommand;
            return run_console_mode();
        }
        // A valid port is stored and control falls through to the dispatcher; "-p 0" ends with
        // exit code 1. A lone "-p" leaves the port as it is.
        if (word_is(word, "-p") && argc >= 3 && !take_port(argv[2])) return kExitBadCommand;
    }
    run_service_dispatcher();
    return 0;
}

}  // namespace

int lumra_server_entry(int argc, WCHAR** argv) {
    ShutdownCleaner* cleaner = new (std::nothrow) ShutdownCleaner();
    if (cleaner == nullptr) {
        std::fputs("Failed to allocate shutdown cleaner\n", stderr);
        return kExitNoMemory;
    }
    std::recursive_mutex singleton_lock;
    set_process_cleaner(cleaner);
    set_singleton_lock(&singleton_lock);
    // The cleanup clears both globals while singleton_lock still exists, as the cleaner is deleted
    // before this function returns.
    cleaner->add([] {
        set_process_cleaner(nullptr);
        set_singleton_lock(nullptr);
    });

    int exit_code = 0;
    {
        LoggingSetup logging = setup_logging(*cleaner, get_server_log_path());
        spdlog::error("========LumraServer startup!========");
        exit_code = interpret_command_line(argc, argv);
    }
    // The process-wide singletons made meanwhile are released first, then logging, then the
    // two globals.
    delete cleaner;
    return exit_code;
}

}  // namespace lumra

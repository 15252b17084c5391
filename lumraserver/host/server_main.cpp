#include "lumraserver/host/server_main.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "lumra_proto_registry.h"
#include "lumraserver/host/device_events.h"
#include "lumraserver/host/host_state.h"
#include "lumraserver/host/server_core_join.h"
#include "lumraserver/host/server_options.h"
#include "lumraserver/host/service_core.h"
#include "lumraserver/host/service_control.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/host/version.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/driver_handle.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/win_api.h"

namespace lumra {

namespace {

constexpr DWORD kExitNoKernel = 55;         // ERROR_DEV_NOT_EXIST
constexpr DWORD kExitNotifications = 6;     // ERROR_INVALID_HANDLE
constexpr DWORD kExitAddressInUse = 10048;  // WSAEADDRINUSE

// The console device-event thread (console mode only); written by the server main alone.
HANDLE g_console_thread = INVALID_HANDLE_VALUE;
DWORD g_console_thread_id = 0;

void start_console_event_thread(HANDLE driver) {
    g_console_thread =
        CreateThread(nullptr, 0, console_device_event_thread, driver, 0, &g_console_thread_id);
    if (g_console_thread == nullptr) {
        spdlog::error("Failed to start console device event thread: {}", GetLastError());
        g_console_thread = INVALID_HANDLE_VALUE;
        g_console_thread_id = 0;
    }
}

// The quit goes to the thread, not to its window: the window may not exist yet (or never).
// A thread gets its message queue with its first window call, so the post is repeated until
// the queue exists or the thread has ended on its own.
void stop_console_event_thread() {
    if (g_console_thread == nullptr || g_console_thread == INVALID_HANDLE_VALUE) return;
    while (!PostThreadMessageW(g_console_thread_id, WM_QUIT, 0, 0)) {
        if (WaitForSingleObject(g_console_thread, 10) == WAIT_OBJECT_0) break;
    }
    WaitForSingleObject(g_console_thread, INFINITE);
    CloseHandle(g_console_thread);
    g_console_thread = INVALID_HANDLE_VALUE;
}

std::unique_ptr<grpc::Server> start_grpc_server(const std::string& address, ServerCore* core) {
    // The reflection service then describes every schema, the asynchronous API included.
    luapi_register_descriptors();
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    // A second server on the same port must fail to start instead of sharing the port.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    apply_server_options(builder);
    if (core != nullptr) core->register_services(builder);
    return builder.BuildAndStart();
}

}  // namespace

uint32_t worker_count_for(int cpu_count) {
    uint32_t count = static_cast<uint32_t>(cpu_count);
    return count > 128 ? 128 : count;
}

std::string listen_address(int port) { return "127.0.0.1:" + std::to_string(port); }

int server_main() {
    // Declared before the cleaner: its releases reach the core.
    const ServerCoreFactory factory = server_core_factory();
    std::unique_ptr<ServerCore> core = factory ? factory() : nullptr;
    auto cleaner = std::make_unique<ShutdownCleaner>();

    std::shared_ptr<LumraHandle> kernel = lumra_os_open_kernel_handle();
    if (!kernel) {
        spdlog::error("Failed to open lumra kernel interface");
        cleaner.reset();
        report_service_status(SERVICE_STOPPED, kExitNoKernel, 0);
        return kServerResultNoKernel;
    }
    cleaner->add([&kernel] { kernel.reset(); });

    spdlog::info("Lumra Server starting v{}... (PID: {})", version_text(), GetCurrentProcessId());
    std::string driver_version;
    if (lumra_os_get_driver_version(kernel, driver_version) == 0) {
        spdlog::info("lumra kernel driver version: {}", driver_version);
    }

    if (core && !core->load_config()) {
        spdlog::error("Failed to initialize lumra config");
        cleaner.reset();
        report_service_status(SERVICE_STOPPED, kExitNotifications, 0);
        return kServerResultNoConfig;
    }
    const int cpu_count = lumra_os_get_cpu_nr(kernel);
    spdlog::info("System have {} cpus", cpu_count);
    if (core) {
        core->create(kernel, worker_count_for(cpu_count));
        cleaner->add([&core] {
            set_service_object(nullptr);
            core->release();
        });
        cleaner->add([&core] { core->stop_async(); });
    }

    if (console_mode()) start_console_event_thread(kernel->get());

    if (core) {
        core->initialize();
        cleaner->add([&core] { core->shutdown(); });
    }

    if (!console_mode()) {
        if (!register_device_notifications(kernel->get())) {
            spdlog::error("Failed to register device interface notify");
            // Tear down before STOPPED: once STOPPED is reported the system may end the
            // process, and the releases must not be cut short.
            cleaner.reset();
            report_service_status(SERVICE_STOPPED, kExitNotifications, 0);
            return kServerResultNotifications;
        }
    }
    cleaner->add([] { unregister_device_notifications(); });
    if (core) core->cleanup_nvme_bindings();

    const std::string address = listen_address(grpc_port());
    std::unique_ptr<grpc::Server> server = start_grpc_server(address, core.get());
    if (!server) {
        spdlog::error("Failed to start gRPC server on {}", address);
        stop_console_event_thread();
        cleaner.reset();
        report_service_status(SERVICE_STOPPED, kExitAddressInUse, 0);
        return -kEADDRINUSE;
    }
    publish_grpc_server(server.get());
    cleaner->add([&server] {
        withdraw_grpc_server();
        server.reset();
    });

    spdlog::info("Server listening on {}", address);
    // A stop that arrived while starting left the state STOP_PENDING: no wait then.
    if (report_running_if_starting()) server->Wait();

    if (console_mode()) stop_console_event_thread();
    spdlog::info("Shutting down...");
    cleaner.reset();
    report_service_status(SERVICE_STOPPED, NO_ERROR, 0);
    return 0;
}

}  // namespace lumra

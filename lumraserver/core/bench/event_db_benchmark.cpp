// How long recording the GPU's findings takes under the service mutex: 8192 events (a full
// device list) recorded one by one, each its own transaction, and as one batch. Run by hand:
//   build/lumraserver/core/event_db_benchmark
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <lumrasim/testing.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "lumraserver/core/event_db.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::pair<uint64_t, lumra::EventKeys>> findings(int n) {
    std::vector<std::pair<uint64_t, lumra::EventKeys>> out;
    for (int i = 0; i < n; ++i)
        out.push_back({30006,
                       {{"dg_id", "1"},
                        {"dg_offset", std::to_string(4096 + i)},
                        {"vd_id", "0"},
                        {"vd_offset", std::to_string(i)}}});
    return out;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    lumra::sim::TempHost host;
    lumra::ShutdownCleaner cleaner;
    std::recursive_mutex singleton_lock;
    lumra::set_process_cleaner(&cleaner);
    lumra::set_singleton_lock(&singleton_lock);
    // The event texts would dominate on a console; the file sink is not part of the question.
    spdlog::register_logger(std::make_shared<spdlog::logger>(
        lumra::kLoggerName, std::make_shared<spdlog::sinks::null_sink_mt>()));

    auto db = lumra::LumraEventDB::instance();
    if (!db) {
        std::fprintf(stderr, "no event database\n");
        return 1;
    }
    const auto events = findings(8192);

    auto start = Clock::now();
    for (const auto& [code, keys] : events) db->insert_event(code, keys);
    const double single = seconds_since(start);

    start = Clock::now();
    db->insert_events(events);
    const double batch = seconds_since(start);

    std::printf("8192 findings, one transaction each: %.3f s (%.1f us per event)\n", single,
                single * 1e6 / 8192);
    std::printf("8192 findings, one batch:            %.3f s (%.1f us per event)\n", batch,
                batch * 1e6 / 8192);
    std::printf("rows stored: %d\n", db->count_events());

    db.reset();
    cleaner.run();
    lumra::set_process_cleaner(nullptr);
    lumra::set_singleton_lock(nullptr);
    spdlog::drop(lumra::kLoggerName);
    return 0;
}

// Test doubles of the drive layer's neighbours (event database, notifier, LED manager) that
// record what the drives ask of them; installed process-wide for the life of the object.
#pragma once

#include <mutex>
#include <vector>

#include "core_links.h"
#include "drive_neighbours.h"

namespace lumra::test {

struct RecordedEvent {
    int32_t code;
    std::map<std::string, std::string> keys;
};

class RecordingLinks {
  public:
    // Derives from no interface, unlike the two recorders below, because events arrive through a
    // function link that the constructor fills.
    struct Events {
        int insert_event(int32_t code, const std::map<std::string, std::string>& keys) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({code, keys});
            return 0;
        }
        std::mutex mutex;
        std::vector<RecordedEvent> events;
    };
    struct Notices : DriveChangeNotifier {
        void notify(const std::vector<int32_t>& types) override {
            std::lock_guard<std::mutex> lock(mutex);
            for (int32_t t : types) marks.push_back(t);
        }
        std::mutex mutex;
        std::vector<int32_t> marks;
    };
    // LED requests are kept in call order as a word and the drive state at that moment; the rest
    // of the info is dropped.
    struct Leds : DriveLedService {
        void update_pd_led(const PdLedInfo& info) override { record("update", info); }
        void locate_pd(const PdLedInfo& info) override { record("locate", info); }
        void reset_pd_led(const PdLedInfo& info) override { record("reset", info); }
        void add_pcie_slot(uint64_t location, int32_t) override {
            std::lock_guard<std::mutex> lock(mutex);
            slots.push_back(location);
        }
        // Every location reports slot 3, so a drive under test never sees the -1 of a bay without
        // a number.
        int32_t slot_of_bdf(uint64_t) override { return 3; }
        void record(const char* what, const PdLedInfo& info) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.emplace_back(what, info.state);
        }
        std::mutex mutex;
        std::vector<std::pair<std::string, int32_t>> requests;
        std::vector<uint64_t> slots;
    };

    RecordingLinks()
        : events(std::make_shared<Events>()),
          notices(std::make_shared<Notices>()),
          leds(std::make_shared<Leds>()) {
        // The lambda holds its own shared_ptr, so the event recorder lives as long as any copy of
        // this function does.
        drive_core_links().insert_event = [e = events](int32_t code, const auto& keys) {
            return e->insert_event(code, keys);
        };
        set_drive_change_notifier(notices);
        set_drive_led_service(leds);
    }
    // Empties the links instead of restoring what was registered before, so two of these objects
    // must not overlap: the first to go would unhook the other.
    ~RecordingLinks() {
        drive_core_links().insert_event = nullptr;
        set_drive_change_notifier(nullptr);
        set_drive_led_service(nullptr);
    }

    // A test that reads these while drives still work on other threads has to hold the recorder's
    // mutex.
    std::shared_ptr<Events> events;
    std::shared_ptr<Notices> notices;
    std::shared_ptr<Leds> leds;
};

}  // namespace lumra::test

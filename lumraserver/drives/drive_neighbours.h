// What the drive layer asks of the slot LED manager and the resource-change notifier, which
// sit above it in the build (the event database and the rest of the core are reached through
// core_links.h). Those components implement these interfaces (or wrap themselves in them) and
// register their instance at start-up; a drive made while nothing is registered lights no LED
// and marks nothing changed. Drive groups use the same links.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The snapshot through which the LED manager addresses a drive's bay.
struct PdLedInfo {
    uint64_t slot_location = ~uint64_t{0};
    uint64_t controller_location = ~uint64_t{0};
    std::string devpath;
    int32_t state = 0;  // PhysicalDriveState
    bool hotspare = false;
    bool locating = false;
};

// The drive-facing requests of the LED manager.
class DriveLedService {
  public:
    virtual ~DriveLedService() = default;
    virtual void update_pd_led(const PdLedInfo& info) = 0;
    virtual void locate_pd(const PdLedInfo& info) = 0;
    virtual void reset_pd_led(const PdLedInfo& info) = 0;
    // Registers the bay at a packed PCI location (slot number -1: the manager picks it).
    virtual void add_pcie_slot(uint64_t slot_location, int32_t slot_id) = 0;
    // The slot number of the bay, -1 when it has none.
    virtual int32_t slot_of_bdf(uint64_t slot_location) = 0;
};

// The resource-change notifier: marks resource kinds (luapi::ResourceType numbers) changed.
class DriveChangeNotifier {
  public:
    virtual ~DriveChangeNotifier() = default;
    virtual void notify(const std::vector<int32_t>& resource_types) = 0;
};

// Process-wide instances; any may be null. Safe to call from any thread.
void set_drive_led_service(std::shared_ptr<DriveLedService> service);
void set_drive_change_notifier(std::shared_ptr<DriveChangeNotifier> notifier);
std::shared_ptr<DriveLedService> drive_led_service();
std::shared_ptr<DriveChangeNotifier> drive_change_notifier();

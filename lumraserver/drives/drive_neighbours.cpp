/*
 * Holds the two process-wide links behind one mutex; the getters hand out shared_ptr copies, so an
 * instance in use survives its replacement.
 */
#include "drive_neighbours.h"

#include <mutex>

namespace {

std::mutex links_mutex;
std::shared_ptr<DriveLedService> led_link;           // guarded by links_mutex
std::shared_ptr<DriveChangeNotifier> notifier_link;  // guarded by links_mutex

}  // namespace

void set_drive_led_service(std::shared_ptr<DriveLedService> service) {
    std::lock_guard<std::mutex> lock(links_mutex);
    // If this drops the last reference to the old service, its destructor runs under links_mutex
    // and must not call these functions.
    led_link = std::move(service);
}

void set_drive_change_notifier(std::shared_ptr<DriveChangeNotifier> notifier) {
    std::lock_guard<std::mutex> lock(links_mutex);
    notifier_link = std::move(notifier);
}

std::shared_ptr<DriveLedService> drive_led_service() {
    std::lock_guard<std::mutex> lock(links_mutex);
    return led_link;
}

std::shared_ptr<DriveChangeNotifier> drive_change_notifier() {
    std::lock_guard<std::mutex> lock(links_mutex);
    return notifier_link;
}

// The objects of the storage service that exist before wmain, each kept by its subsystem:
// build_core_start_objects() builds, in this order, the deferred drive-group list, the
// notifier and configuration store pointers, the reference time, the LED manager, event
// database and consistency-check manager pointers and the switching lock; the program then
// builds its stdout log and the boot-disk identifier cache. Exit releases them in the reverse
// order. The singleton pointers are empty until their instance() fills them, and releasing one
// at exit does nothing when the process cleaner has released it already. (The event table's
// name is a constant text: nothing to build.)
#pragma once

namespace lumra {

// The pointers, each beside its instance().
void build_notifier_pointer();
void build_config_store_pointer();
void build_led_manager_pointer();
void build_event_db_pointer();
void build_cc_manager_pointer();

}  // namespace lumra

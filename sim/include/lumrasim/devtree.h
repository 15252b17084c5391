// The device tree of the simulated host: devnodes with driver bindings, properties and device
// interfaces, shared by every process of the machine through <state>/devtree.json.
//
// SetupAPI, CfgMgr and the storage device openers read it; the miniport adds the disks of its
// virtual drives as runtime devnodes owned by its process and learns from binding listeners
// when a controller moves to or from the product driver. Every change bumps the generation,
// and readers reload when the generation moved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumrasim/machine.h"

namespace lumra::sim {

// Interface class GUIDs in the form device interface paths carry them (braces, lower case).
inline constexpr const char* kGuidDevinterfaceDisk = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kGuidDevinterfaceStoragePort = "{2accfe60-c130-11d2-b082-00a0c91efb8b}";
// The event GUID of the miniport's custom device events.
inline constexpr const char* kGuidLumraCustomEvent = "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}";

enum class DevnodeKind { adapter, nvme_controller, pci_slot, nvme_disk, scsi_disk, vd_disk };
const char* devnode_kind_name(DevnodeKind k);

struct DeviceInterface {
    std::string class_guid;  // "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"
    std::string reference;
    bool active = true;
    std::string path;  // "\\?\scsi#disk&ven_nvme&prod_...#...#{guid}", as SetupAPI returns it
};

// Property names of the devnode's property map (SetupAPI maps the DEVPKEYs onto them).
inline constexpr const char* kPropDeviceDesc = "DeviceDesc";
inline constexpr const char* kPropFriendlyName = "FriendlyName";
inline constexpr const char* kPropLocationInfo = "LocationInfo";
inline constexpr const char* kPropPdoName = "PDOName";
inline constexpr const char* kPropDriverDesc = "DriverDesc";
inline constexpr const char* kPropDriverInfPath = "DriverInfPath";
inline constexpr const char* kPropParent = "Parent";

struct Devnode {
    std::string instance_id;  // "PCI\VEN_FFFE&DEV_0001&SUBSYS_...\4&...", case preserved
    std::string parent;       // instance id of the parent, empty for root devices
    DevnodeKind kind = DevnodeKind::scsi_disk;
    bool present = true;
    DriverDesc driver;                   // the binding (empty for disks and slots)
    std::vector<DriverDesc> compatible;  // SetupAPI's compatible-driver list, in order
    std::map<std::string, std::string> properties;  // string properties by kPropXxx name
    std::vector<DeviceInterface> interfaces;
    std::string pdo_name;  // "\Device\0000002a"
    // The model behind the devnode: "nvme0" (controller), "nvme0n1" (namespace disk),
    // "sas0"/"boot" (disks), "port1" (slots), "adapter", or the owner's own key for VD disks.
    std::string model;
    int disk_number = -1;  // disks: the number of "\\.\PHYSICALDRIVEn"; -1 otherwise
    int owner_pid = 0;     // runtime devnodes: the owning process; 0 for machine devnodes
    nlohmann::json data;   // owner data of runtime devnodes (identity of a VD disk)

    const DeviceInterface* interface_of(const std::string& class_guid) const;
    std::string property(const std::string& name) const;  // empty when missing
};

// The interface path Windows forms for an instance id and class GUID: "\\?\" + the instance
// id with "\" replaced by "#", lower case, + "#" + the class GUID.
std::string make_interface_path(const std::string& instance_id, const std::string& class_guid);

// --- Queries (every process; they reload the tree when its generation moved) ---
uint64_t devtree_generation();
std::vector<Devnode> devtree_snapshot();  // every devnode, present or not, in tree order
std::optional<Devnode> find_devnode(const std::string& instance_id);  // case-insensitive
std::optional<Devnode> find_devnode_by_model(const std::string& model);
// Matches an interface path case-insensitively; the devnode may be absent (check present).
std::optional<Devnode> find_devnode_by_interface(const std::string& path);
std::optional<Devnode> find_disk_by_number(int disk_number);
// Present devnodes exposing an interface of that class, in tree order.
std::vector<Devnode> devnodes_with_interface(const std::string& class_guid);

// --- Device events --------------------------------------------------------------
enum class DeviceEventKind {
    interface_arrival,   // DBT_DEVICEARRIVAL on a device interface
    interface_removal,   // DBT_DEVICEREMOVECOMPLETE on a device interface
    custom,              // DBT_CUSTOMEVENT on the miniport handle
    query_remove,        // DBT_DEVICEQUERYREMOVE on the miniport handle
    remove_pending,      // DBT_DEVICEREMOVEPENDING on the miniport handle
    devnodes_changed,    // DBT_DEVNODES_CHANGED (windows only)
};
struct DeviceEvent {
    DeviceEventKind kind = DeviceEventKind::devnodes_changed;
    std::string class_guid;  // interface events
    std::string path;        // interface events: the interface path
    std::string event_guid = kGuidLumraCustomEvent;  // custom events
    int32_t code = 0;        // custom events: the driver's event code
    std::string text;        // custom events: single-byte text (an NQN)
};

// Delivers an event to the registrations of this process (RegisterDeviceNotificationW), in
// order, one at a time. Interface events also go to the other live processes of the machine.
void broadcast_device_event(const DeviceEvent& event);
// Receives every event delivered in this process (the notification layer, tests).
int add_device_event_listener(std::function<void(const DeviceEvent&)> listener);
void remove_device_event_listener(int id);
// Waits until every event raised so far in this process has been delivered to the listeners
// (and so to the windows and services registered for it). Returns false on time-out.
bool flush_device_events(uint32_t timeout_ms = 5000);

// --- Changes --------------------------------------------------------------------
// Adds a devnode owned by the calling process (a VD disk). Fills the PDO name and, for disks,
// the lowest free disk number, derives interface paths that are left empty, stores it and
// broadcasts the arrival of its interfaces. Returns the stored devnode. An instance id that
// is already present throws std::invalid_argument.
Devnode add_runtime_devnode(Devnode node);
// Removes a runtime devnode (its disk number becomes free) and broadcasts the removal.
// Returns false when there is no such devnode.
bool remove_runtime_devnode(const std::string& instance_id);
// Replaces the owner data of a devnode (no event).
bool set_devnode_data(const std::string& instance_id, const nlohmann::json& data);
// Marks an interface active or inactive (drives "Skip inactive interface").
bool set_interface_active(const std::string& instance_id, const std::string& class_guid, bool active);

// Switches a controller's binding (DiInstallDevice). Moving to the product driver makes its
// namespace disks absent (removal events), moving back makes them present again with their
// old paths and numbers where free (arrival events). Binding listeners of this process run
// before the call returns. Returns a Win32 error code: 0, or ERROR_NO_SUCH_DEVINST
// (0xE000020B) for an unknown instance id.
uint32_t set_binding(const std::string& instance_id, const DriverDesc& driver);

struct BindingChange {
    std::string instance_id;
    std::string model;  // "nvme0"
    DriverDesc old_driver;
    DriverDesc new_driver;
    bool attached = false;  // true when the controller now runs on the product driver
};
// Called in-process after a binding changed (also for changes made by other processes, as
// soon as this process learns of them). Runs without the tree lock held.
int add_binding_listener(std::function<void(const BindingChange&)> listener);
// Returns once no other thread delivers to the listener any more, so the caller may then free
// what the listener uses (a listener may remove itself).
void remove_binding_listener(int id);

bool is_product_driver(const DriverDesc& d);

// Hot-plug of a controller on the system driver: its disks vanish or come back with the
// matching events. (While bound, the controller model of the miniport handles hot-plug.)
bool set_controller_present(const std::string& model, bool present);

// Builds the tree of a new machine; replaces devtree.json. The first-start builder calls it
// with the state lock held.
void build_devtree(const Machine& machine);
// Drops runtime devnodes of processes that no longer live.
void prune_dead_owners();
// Drops this process's cache (tests that switch LUMRA_SIM_ROOT).
void reset_devtree_cache();

}  // namespace lumra::sim

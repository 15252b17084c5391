/*
 * Checks the simulated Windows device tree from two sides: the state its lookups return and the
 * events its listeners receive. A typical case on the DeviceTree fixture changes the tree, then
 * compares the "+path" and "-path" entries of an EventLog with an exact sequence. An EventLog has
 * to exist before the change it is to record, and it flushes pending events both when it starts
 * and when it is read. Two cases need a second process, whose part is played by the ChildProcess
 * case according to the LUMRA_TEST_CHILD variable.
 */
#include <fstream>
#include <mutex>
#include <thread>

#include "child_process.h"

#include "../support/sim_root.h"

namespace lumra::sim {
namespace {

using testing::FreshSimRoot;
using testing::run_child;
using testing::spawn_child;

// Collects the interface events this process receives.
class EventLog {
public:
    EventLog() {
        EXPECT_TRUE(flush_device_events(testing::kPatienceMs));  // events of earlier changes are not ours
        // Registered in the constructor body, when mutex_ and events_ already exist, because the
        // callback reaches both through this.
        id_ = add_device_event_listener([this](const DeviceEvent& e) {
            // Other kinds, such as devnodes_changed, are skipped so that a case can compare the
            // whole list for equality.
            if (e.kind != DeviceEventKind::interface_arrival && e.kind != DeviceEventKind::interface_removal) return;
            std::lock_guard<std::mutex> lock(mutex_);
            // The parentheses are needed: + binds tighter than ?:, so without them an arrival
            // would be logged as a bare "+" with no path.
            events_.push_back((e.kind == DeviceEventKind::interface_arrival ? "+" : "-") + e.path);
        });
    }
    // The callback holds this, so the listener is removed before the members it writes to are
    // destroyed.
    ~EventLog() { remove_device_event_listener(id_); }
    std::vector<std::string> take() {
        // The flush comes before the lock: with mutex_ held, a callback waiting for it could not
        // finish and the flush would wait in vain.
        EXPECT_TRUE(flush_device_events(testing::kPatienceMs));
        std::lock_guard<std::mutex> lock(mutex_);
        // Empties the log as well, so a second take() in the same case returns only what happened
        // since the first.
        return std::exchange(events_, {});
    }

private:
    int id_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class DeviceTree : public FreshSimRoot {
protected:
    // An unknown model records a test failure and yields an empty Devnode, so the case goes on and
    // reports its other checks too.
    Devnode node(const std::string& model) {
        auto n = find_devnode_by_model(model);
        EXPECT_TRUE(n.has_value()) << model;
        return n.value_or(Devnode{});
    }
    // The model must have a disk interface, since the result of interface_of is dereferenced
    // directly.
    std::string disk_path(const std::string& model) { return node(model).interface_of(kGuidDevinterfaceDisk)->path; }

    Devnode vd_disk(int dg, int vd) {
        Devnode d;
        char id[128];
        // The group is written in decimal and the drive as two hex digits: (0, 0) ends in 00000,
        // (1, 2) in 00102, and drive 16 would end in 10. The child process spells out the id for
        // (1, 2) by hand, so a change here must be repeated there.
        std::snprintf(id, sizeof id, "SCSI\\Disk&Ven_LUMRA&Prod_VIRTUAL_DRIVE\\1&2afd7d61&0&00%d%02x", dg, vd);
        d.instance_id = id;
        d.kind = DevnodeKind::vd_disk;
        d.parent = node("adapter").instance_id;
        d.model = "vd" + std::to_string(dg) + "." + std::to_string(vd);
        d.properties[kPropFriendlyName] = "LUMRA VIRTUAL DRIVE SCSI Disk Device";
        // The path stays empty here; add_runtime_devnode returns a devnode with the path, disk
        // number and PDO name filled in.
        d.interfaces.push_back({kGuidDevinterfaceDisk, "", true, ""});
        return d;
    }
};

TEST_F(DeviceTree, DefaultTreeNumbersDisksAndFormsWindowsPaths) {
    struct Expect {
        const char* model;
        int number;
    };
    // Only the first element names Expect; that is enough for the compiler to take the whole list
    // as Expect values.
    for (const Expect& e : {Expect{"boot", 0}, {"nvme0n1", 1}, {"nvme1n1", 2}, {"nvme5n1", 6}, {"sas0", 7}, {"sas1", 8}}) {
        SCOPED_TRACE(e.model);
        EXPECT_EQ(node(e.model).disk_number, e.number);
        // Looks the disk up the other way round, so that model to number and number to model must
        // agree.
        auto by_number = find_disk_by_number(e.number);
        ASSERT_TRUE(by_number);
        EXPECT_EQ(by_number->model, e.model);
    }
    EXPECT_EQ(node("adapter").interface_of(kGuidDevinterfaceStoragePort)->path,
              "\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}");
    const std::string nvme = disk_path("nvme0n1");
    EXPECT_EQ(nvme.rfind("\\\\?\\scsi#disk&ven_nvme&prod_sim_nvme_disk#", 0), 0u) << nvme;
    // A GUID in braces has 38 characters; with the "#" before it the tail is 39.
    EXPECT_EQ(nvme.substr(nvme.size() - 39), std::string("#") + kGuidDevinterfaceDisk);
    // Interface paths are lower case throughout, although instance ids are mixed case. The cast is
    // there because isupper is undefined for negative char values.
    for (char c : nvme) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << nvme;
    EXPECT_EQ(disk_path("sas0").find("ven_nvme"), std::string::npos);

    const Devnode c0 = node("nvme0");
    EXPECT_EQ(c0.property(kPropDriverDesc), "Standard NVM Express Controller");
    EXPECT_EQ(c0.property(kPropDriverInfPath), "stornvme.inf");
    // The bus is shown in decimal: 49 is 0x31, the number by which the driver switch cases look
    // this controller up.
    EXPECT_EQ(c0.property(kPropLocationInfo), "PCI bus 49, device 0, function 0");
    EXPECT_EQ(c0.property(kPropParent), node("port1").instance_id);
    EXPECT_EQ(node("nvme0n1").property(kPropFriendlyName), "SIM NVMe Disk");
    EXPECT_EQ(node("sas0").property(kPropFriendlyName), "SIM SAS Disk SCSI Disk Device");
    EXPECT_EQ(node("adapter").property(kPropDriverInfPath), "oem13.inf");

    // PDO names are unique.
    std::set<std::string> pdos;
    for (const auto& n : devtree_snapshot()) EXPECT_TRUE(pdos.insert(n.pdo_name).second) << n.pdo_name;
}

TEST_F(DeviceTree, BindingTheProductDriverTakesTheDiskAwayAndUnbindingGivesItBack) {
    EventLog log;
    std::vector<BindingChange> changes;
    // changes has no lock and is read straight after set_binding, so this case expects binding
    // listeners to have run by the time that call returns.
    const int listener = add_binding_listener([&](const BindingChange& c) { changes.push_back(c); });
    const std::string path = disk_path("nvme0n1");
    const std::string controller = node("nvme0").instance_id;

    ASSERT_EQ(set_binding(controller, product_nvme_driver()), 0u);
    // The disk's devnode stays in the tree, marked as not present, while the lookup by number no
    // longer finds it.
    EXPECT_FALSE(node("nvme0n1").present);
    EXPECT_FALSE(find_disk_by_number(1).has_value());
    EXPECT_EQ(node("nvme0").property(kPropDriverDesc), "Lumra NVMe Controller");
    EXPECT_EQ(node("nvme0").property(kPropDriverInfPath), "oem12.inf");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].attached);
    EXPECT_EQ(changes[0].model, "nvme0");
    EXPECT_EQ(log.take(), std::vector<std::string>{"-" + path});

    // The same binding again changes nothing and tells nobody.
    ASSERT_EQ(set_binding(controller, product_nvme_driver()), 0u);
    EXPECT_EQ(changes.size(), 1u);

    ASSERT_EQ(set_binding(controller, system_nvme_driver()), 0u);
    EXPECT_TRUE(node("nvme0n1").present);
    // Number 1 is free again at this point, so the disk gets it back, and its path is the same as
    // before.
    EXPECT_EQ(node("nvme0n1").disk_number, 1);
    EXPECT_EQ(disk_path("nvme0n1"), path);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[1].attached);
    EXPECT_EQ(log.take(), std::vector<std::string>{"+" + path});
    remove_binding_listener(listener);

    // An instance id that matches no devnode gives an error code instead of 0.
    EXPECT_EQ(set_binding("PCI\\VEN_0000\\nothing", system_nvme_driver()), 0xE000020Bu);
}

TEST_F(DeviceTree, VirtualDriveDisksTakeTheLowestFreeNumber) {
    // Frees the numbers 1 to 3 before the log starts, so these removals do not show up in it.
    for (const char* c : {"nvme0", "nvme1", "nvme2"}) ASSERT_EQ(set_binding(node(c).instance_id, product_nvme_driver()), 0u);
    EventLog log;
    const Devnode vd = add_runtime_devnode(vd_disk(0, 0));
    EXPECT_EQ(vd.disk_number, 1);
    EXPECT_EQ(vd.owner_pid, ::getpid());
    EXPECT_EQ(vd.interfaces[0].path,
              "\\\\?\\scsi#disk&ven_lumra&prod_virtual_drive#1&2afd7d61&0&00000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    EXPECT_FALSE(vd.pdo_name.empty());
    EXPECT_EQ(find_disk_by_number(1)->model, "vd0.0");
    // An instance id can be in the tree only once; the second attempt throws and leaves no event
    // in the log.
    EXPECT_THROW(add_runtime_devnode(vd_disk(0, 0)), std::invalid_argument);

    // nvme0's disk comes back, but number 1 is taken now.
    ASSERT_EQ(set_binding(node("nvme0").instance_id, system_nvme_driver()), 0u);
    EXPECT_EQ(node("nvme0n1").disk_number, 2);

    EXPECT_TRUE(remove_runtime_devnode(vd.instance_id));
    EXPECT_FALSE(remove_runtime_devnode(vd.instance_id));
    EXPECT_FALSE(find_devnode(vd.instance_id).has_value());
    // The order of the entries is checked too: drive added, NVMe disk back, drive removed. The
    // outer parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"+" + vd.interfaces[0].path, "+" + disk_path("nvme0n1"),
                                                    "-" + vd.interfaces[0].path}));
}

TEST_F(DeviceTree, RuntimeDevnodesVanishWithTheirOwner) {
    // Nothing else in this case touches the tree before the child starts, so the state is set up
    // explicitly.
    ensure_machine_state();
    const pid_t child = spawn_child("hold-vd-disk");
    ASSERT_GT(child, 0);
    // The child creates child-ready after it has added its devnode, so once the file exists the
    // lookup below must succeed. The deadline keeps a child that fails early from hanging the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (!std::filesystem::exists(path("child-ready")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto seen = find_devnode_by_model("vd1.2");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->owner_pid, child);
    const int number = seen->disk_number;

    // Started after the child's arrival event, which its flush discards, so the log should hold
    // the removal alone.
    EventLog log;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL gave the child no chance to remove its devnode, and waitpid has confirmed its end,
    // so the tree has to drop the entry by itself.
    EXPECT_FALSE(find_devnode_by_model("vd1.2").has_value());
    EXPECT_FALSE(find_disk_by_number(number).has_value());
    EXPECT_EQ(log.take(), std::vector<std::string>{"-" + seen->interfaces[0].path});
}

TEST_F(DeviceTree, BindingChangedByAnotherProcessReachesThisOne) {
    const std::string path = disk_path("nvme2n1");
    EventLog log;
    std::mutex m;
    std::vector<BindingChange> changes;
    // Here the change comes from outside, so the callback may run on another thread and changes is
    // guarded by a mutex.
    const int listener = add_binding_listener([&](const BindingChange& c) {
        std::lock_guard<std::mutex> lock(m);
        changes.push_back(c);
    });
    ASSERT_TRUE(run_child("bind-nvme2"));
    EXPECT_EQ(node("nvme2").property(kPropDriverDesc), "Lumra NVMe Controller");
    EXPECT_EQ(log.take(), std::vector<std::string>{"-" + path});
    {
        // The block ends the lock before remove_binding_listener, so that a callback waiting for m
        // is not held up during the removal.
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_TRUE(changes[0].attached);
    }
    remove_binding_listener(listener);
}

// The other process of the cross-process cases (see child_process.h).
TEST(ChildProcess, ActsWhenAsked) {
    // A plain TEST without the fixture, because the child must work on its parent's root and not
    // on a fresh one. In a normal run the variable is unset and the case is skipped.
    const char* action = std::getenv("LUMRA_TEST_CHILD");
    if (!action) GTEST_SKIP() << "runs only as the child of a cross-process case";
    if (std::string(action) == "bind-nvme2") {
        auto c = find_devnode_by_model("nvme2");
        ASSERT_TRUE(c);
        ASSERT_EQ(set_binding(c->instance_id, product_nvme_driver()), 0u);
    } else if (std::string(action) == "hold-vd-disk") {
        Devnode d;
        // Must equal the id that vd_disk(1, 2) builds; that helper belongs to the fixture and
        // cannot be called here.
        d.instance_id = "SCSI\\Disk&Ven_LUMRA&Prod_VIRTUAL_DRIVE\\1&2afd7d61&0&00102";
        d.kind = DevnodeKind::vd_disk;
        d.model = "vd1.2";
        d.interfaces.push_back({kGuidDevinterfaceDisk, "", true, ""});
        add_runtime_devnode(d);
        // The temporary stream closes the file at the end of this statement. The process then
        // pauses, because the devnode lasts only as long as its owner.
        std::ofstream(std::string(std::getenv("LUMRA_SIM_ROOT")) + "/child-ready") << "1";
        ::pause();
    } else {
        FAIL() << "unknown child action " << action;
    }
}

TEST_F(DeviceTree, UnpluggedControllerTakesItsDisksAlong) {
    EventLog log;
    const std::string path = disk_path("nvme3n1");
    const std::string port = node("nvme3").interface_of(kGuidDevinterfaceStoragePort)->path;
    ASSERT_TRUE(set_controller_present("nvme3", false));
    EXPECT_FALSE(node("nvme3n1").present);
    // One port fewer than the seven there are with every controller plugged in.
    EXPECT_TRUE(devnodes_with_interface(kGuidDevinterfaceStoragePort).size() == 6u);  // adapter + 5 controllers
    ASSERT_TRUE(set_controller_present("nvme3", true));
    EXPECT_EQ(node("nvme3n1").disk_number, 4);
    // The controller's port comes before its disk in both directions, on removal as well as on
    // arrival.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"-" + port, "-" + path, "+" + port, "+" + path}));
    EXPECT_FALSE(set_controller_present("nvme9", false));
}

TEST_F(DeviceTree, GenerationMovesOncePerChange) {
    const uint64_t g0 = devtree_generation();
    set_interface_active(node("adapter").instance_id, kGuidDevinterfaceStoragePort, false);
    EXPECT_EQ(devtree_generation(), g0 + 1);
    // An inactive interface is still found on its devnode; just its active flag changes.
    EXPECT_FALSE(node("adapter").interface_of(kGuidDevinterfaceStoragePort)->active);
    set_binding(node("nvme0").instance_id, product_nvme_driver());
    EXPECT_EQ(devtree_generation(), g0 + 2);
}

}  // namespace
}  // namespace lumra::sim

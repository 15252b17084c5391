/*
 * Checks the JSON description of a machine without building one: default_machine_json() supplies a
 * valid description, apply_machine_profiles() or a test changes it, and parse_machine() turns it
 * into a Machine or throws MachineError. The default is checked value by value, since the other
 * cases edit it by position and rely on which device stands where. NQN construction and PCI
 * address text are tested on their own as well.
 */
#include <gtest/gtest.h>

#include "lumrasim/machine.h"

namespace lumra::sim {
namespace {

using nlohmann::json;

TEST(MachineDescription, DefaultMachineHasTheDocumentedDevices) {
    const Machine m = parse_machine(default_machine_json());
    ASSERT_EQ(m.nvme.size(), 6u);
    for (int n = 0; n < 6; ++n) {
        const auto& c = m.nvme[n];
        EXPECT_EQ(c.name, "nvme" + std::to_string(n));
        EXPECT_EQ(c.sn.size(), 20u);
        EXPECT_EQ(c.mn, "SIM NVMe Disk");
        EXPECT_EQ(c.vid, 0xFFFE);
        // The bus number rises with n: nvme0 is at 0000:31:00.0 and nvme5 at 0000:36:00.0.
        EXPECT_EQ(format_pci_address(c.pci), "0000:3" + std::to_string(1 + n) + ":00.0");
        ASSERT_EQ(c.namespaces.size(), 1u);
        EXPECT_EQ(c.namespaces[0].bytes, 335544320u);
        // An exponent of two: nvme4 has blocks of 4096 bytes, the others blocks of 512.
        EXPECT_EQ(c.namespaces[0].lbads, n == 4 ? 12u : 9u);
        EXPECT_EQ(c.driver, kSystemNvmeDriverDesc);
        ASSERT_EQ(c.compatible.size(), 2u);
        EXPECT_EQ(c.compatible[0], product_nvme_driver());
        EXPECT_EQ(c.compatible[1], system_nvme_driver());
        EXPECT_EQ(c.numa_node, n == 5 ? 1 : 0);
        // Bit 0 of OACS announces Security Send and Receive, which nvme3 alone supports here.
        EXPECT_EQ(c.oacs & 1, n == 3 ? 1u : 0u);
    }
    EXPECT_EQ(nvme_effective_nqn(m.nvme[0]), "nqn.2024-01.org.example.lumrasim:nvme0");
    // nvme5 shows the name built from the identity: vendor and subsystem vendor as four hex digits
    // each, the serial in 20 characters, then the model without its padding.
    EXPECT_EQ(nvme_effective_nqn(m.nvme[5]), "nqn.2014.08.org.nvmexpress:fffefffeSIMNVME0000000000005SIM NVMe Disk");

    ASSERT_NE(m.find_disk("boot"), nullptr);
    EXPECT_TRUE(m.find_disk("boot")->boot);
    EXPECT_EQ(m.find_disk("sas1")->identifiers.at(0).bytes,
              (std::vector<uint8_t>{0x5F, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0x01}));
    ASSERT_EQ(m.windows.volumes.size(), 2u);
    EXPECT_EQ(m.windows.volumes[0].letter, "C");
    EXPECT_EQ(m.windows.volumes[0].guid, "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    EXPECT_EQ(m.windows.volumes[1].letter, "");
    ASSERT_EQ(m.windows.registry.size(), 1u);
    EXPECT_EQ(m.windows.registry[0].name, "HwSchMode");
    EXPECT_EQ(m.windows.registry[0].value, 2);
    EXPECT_TRUE(m.adapter.present);
    EXPECT_EQ(m.adapter.device_desc, "Lumra Virtual NVMe Controller");
}

TEST(MachineDescription, DefaultNqnKeepsInnerBlanksAndDropsTrailingOnes) {
    NvmeControllerDesc c;
    c.vid = 0x8086;
    c.ssvid = 0x8086;
    c.sn = "PHLJ1234";
    c.mn = "Some Model  X";
    // The serial has 8 characters and is filled with 12 blanks to its field of 20. The two blanks
    // inside the model stay, while the padding after its X is dropped.
    EXPECT_EQ(nvme_default_nqn(c),
              "nqn.2014.08.org.nvmexpress:80868086PHLJ1234            Some Model  X");
    c.subnqn = "nqn.given";
    EXPECT_EQ(nvme_effective_nqn(c), "nqn.given");
    c.ver = 0;  // a controller before NVMe 1.2 reports no SUBNQN worth trusting
    EXPECT_EQ(nvme_effective_nqn(c), nvme_default_nqn(c));
}

TEST(MachineDescription, EveryShippedProfileAppliesAndValidates) {
    for (const auto& name : machine_profile_names()) {
        SCOPED_TRACE(name);
        json d = apply_machine_profiles(default_machine_json(), {name});
        EXPECT_NO_THROW(parse_machine(d));
    }
    const Machine hags_off = parse_machine(apply_machine_profiles(default_machine_json(), {"hags-off"}));
    EXPECT_TRUE(hags_off.windows.registry.empty());
    const Machine multi = parse_machine(apply_machine_profiles(default_machine_json(), {"multi-ns"}));
    // The profile adds a namespace to a controller that is already there, so the controller count
    // below stays at 6.
    EXPECT_EQ(multi.nvme[1].namespaces.size(), 2u);
    EXPECT_EQ(multi.nvme.size(), 6u);
    const Machine domain = parse_machine(apply_machine_profiles(default_machine_json(), {"domain-bit16"}));
    // 0x10000 needs 17 bits, so the domain is printed with five digits where the default machine
    // has four.
    EXPECT_EQ(domain.nvme[0].pci.domain, 0x10000u);
    EXPECT_EQ(format_pci_address(domain.nvme[0].pci), "10000:31:00.0");
    EXPECT_THROW(apply_machine_profiles(default_machine_json(), {"no-such-profile"}), MachineError);
}

TEST(MachineDescription, RefusesDescriptionsTheHostCannotHonour) {
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
    };
    // Each edit breaks one rule of an otherwise valid description. Some depend on the device they
    // pick: 4096 * 10 + 512 = 41472 is a multiple of 512 and would fit a drive with 512-byte
    // blocks, so that case uses nvme4. An lbads of 10 would mean 1024-byte blocks. In the PCI
    // address, device 0x40 exceeds the five bits of the field, whose largest value is 0x1f. The
    // hex text "5ff" has three digits and so ends in half a byte.
    const Case cases[] = {
        {"doorbells beyond BAR0", [](json& d) { d["nvme"][0]["dstrd"] = 6; }},
        {"LBA size neither 512 nor 4096", [](json& d) { d["nvme"][0]["namespaces"][0]["lbads"] = 10; }},
        {"namespace size not a multiple of the LBA", [](json& d) { d["nvme"][4]["namespaces"][0]["bytes"] = 4096 * 10 + 512; }},
        {"model that reads as the product's own", [](json& d) { d["nvme"][1]["mn"] = "LUMRA something"; }},
        {"serial longer than 20", [](json& d) { d["nvme"][1]["sn"] = std::string(21, 'S'); }},
        {"unknown slot", [](json& d) { d["nvme"][2]["slot"] = "port99"; }},
        {"initial driver not listed", [](json& d) { d["nvme"][2]["driver"] = "Other Driver"; }},
        {"duplicate controller", [](json& d) { d["nvme"][1]["name"] = "nvme0"; }},
        {"bad PCI address", [](json& d) { d["nvme"][0]["bdf"] = "0000:31:40.0"; }},
        {"disk sector size", [](json& d) { d["disks"][1]["sector_size"] = 1024; }},
        {"volume on unknown disk", [](json& d) { d["windows"]["volumes"][0]["extents"][0]["disk"] = "nowhere"; }},
        {"two boot disks", [](json& d) { d["disks"][1]["boot"] = true; }},
        {"odd identifier hex", [](json& d) { d["disks"][1]["identifiers"][0]["hex"] = "5ff"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case; otherwise the edits would pile up and an earlier one could
        // cause the exception.
        json d = default_machine_json();
        c.edit(d);
        EXPECT_THROW(parse_machine(d), MachineError);
    }
}

TEST(MachineDescription, PciAddressesRoundTrip) {
    EXPECT_EQ(parse_pci_address("0000:31:00.0"), (PciAddress{0, 0x31, 0, 0}));
    // The parts are hexadecimal, and 1f and 7 are the largest device and function numbers. The 8
    // refused below is one past that limit.
    EXPECT_EQ(parse_pci_address("10000:65:1f.7"), (PciAddress{0x10000, 0x65, 0x1f, 7}));
    EXPECT_EQ(format_pci_address({0x10000, 0x65, 0x1f, 7}), "10000:65:1f.7");
    EXPECT_THROW(parse_pci_address("31:00.0"), MachineError);
    EXPECT_THROW(parse_pci_address("0000:31:00.8"), MachineError);
}

}  // namespace
}  // namespace lumra::sim

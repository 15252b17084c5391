// The driver handle and commands against the simulated host's miniport.
#include <cstring>

#include <gtest/gtest.h>

#include "driver_commands.h"
#include "driver_switch.h"
#include "pci_device.h"
#include "platform_test_support.h"

namespace {

TEST(KernelDriver, OpensTheMiniportAndAnswersItsCommands) {
    lumra::sim::TempHost host;
    lumra::test::LogCapture log;
    auto kernel = lumra_os_open_kernel_handle();
    ASSERT_TRUE(kernel) << log.text();
    EXPECT_TRUE(log.has("debug found path: \\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}"))
        << log.text();

    std::string version;
    EXPECT_EQ(lumra_os_get_driver_version(kernel, version), 0) << log.text();
    EXPECT_EQ(version, "1.0.0.0-sim");
    EXPECT_EQ(lumra_os_get_cpu_nr(kernel), 4);

    // A controller becomes known to the driver once it is bound to the product driver.
    const std::string nqn = "nqn.2024-01.org.example.lumrasim:nvme0";
    ASSERT_EQ(lumra_os_nvme_bind(nqn), 0) << log.text();
    PciNvmeQueryRequest query{};
    std::memcpy(query.nqn, nqn.data(), nqn.size());
    EXPECT_EQ(lumra_os_pci_nvme_query(kernel, query), 0) << log.text();
    EXPECT_EQ(query.capacity_sectors * 512, 268435456u) << "the usable part, without the metadata area";
    EXPECT_LT(query.instance, 32u);

    // The slot port of nvme0 has a PCI Express capability with slot LED controls.
    const PciDevice port(lumra::pci_location(0, 0x30, 1, 0), kernel);
    EXPECT_NE(port.find_capability(0x10), lumra::kPciCapabilityNotFound) << log.text();
    std::string sku;
    EXPECT_EQ(lumra_os_get_cpu_sku(kernel, sku), 0);
    EXPECT_EQ(sku, "none");
}

}  // namespace

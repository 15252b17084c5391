/*
 * Runs get_sysinfo against simulated machines: the attribute mapping, several or no instances, and
 * the COM state of the calling and other threads. Each test builds its LedHost first, since the
 * queries read that host's machine. The last two start extra threads because an apartment belongs
 * to a thread, while COM security belongs to the process.
 */
#include "lumraserver/led/wmi_sysinfo.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lumraserver/led/led_test_support.h"
#include "lumraserver/platform/win_api.h"

#include <objbase.h>
#include <wbemidl.h>

namespace lumra::test {
namespace {

TEST(WmiSysinfo, AnswersTheAttributesOfTheDefaultMachine) {
    LedHost host;
    const std::pair<const char*, const char*> cases[] = {
        {"sys_vendor", "Dell Inc."}, {"product_name", "PowerEdge R750"},
        {"product_version", "1.0"},  {"bios_version", "1.9.2"},
        {"Domain", "WORKGROUP"},     {"SystemFamily", "PowerEdge"},
    };
    for (const auto& [attribute, expected] : cases) {
        std::string value;
        EXPECT_EQ(get_sysinfo(attribute, value), 0) << attribute;
        EXPECT_EQ(value, expected) << attribute;
    }
}

TEST(WmiSysinfo, LastInstanceWinsAndNoInstanceKeepsTheOutput) {
    LedHost host("", [](nlohmann::json& m) {
        m["wmi"]["Win32_ComputerSystem"] =
            nlohmann::json::array({{{"Manufacturer", "First"}, {"Model", " padded model "}},
                                   {{"Manufacturer", "Second"}}});
        m["wmi"]["Win32_BIOS"] = nlohmann::json::array();
    });
    std::string vendor;
    ASSERT_EQ(get_sysinfo("sys_vendor", vendor), 0);
    EXPECT_EQ(vendor, "Second");
    // The second instance has no Model: the first one's text stays, untrimmed.
    std::string model;
    ASSERT_EQ(get_sysinfo("product_name", model), 0);
    EXPECT_EQ(model, " padded model ");
    // Preset to a non-empty text, so an untouched output can be told from one that was cleared.
    std::string bios = "kept";
    EXPECT_EQ(get_sysinfo("bios_version", bios), 0);
    EXPECT_EQ(bios, "kept");
}

TEST(WmiSysinfo, QueriesWhileAnotherThreadHoldsComStillAnswer) {
    LedHost host;
    // Two queries in a row on one thread each bring COM up and down.
    std::string a, b;
    EXPECT_EQ(get_sysinfo("sys_vendor", a), 0);
    EXPECT_EQ(get_sysinfo("sys_vendor", b), 0);
    EXPECT_EQ(b, "Dell Inc.");

    // Another thread keeps COM up with security set, so this thread's security call is too late.
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, done = false;
    std::thread holder([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_OK shows that the two queries above left no COM set-up behind; otherwise the answer
        // would be RPC_E_TOO_LATE.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  S_OK);
        std::unique_lock lock(m);
        ready = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
        lock.unlock();
        CoUninitialize();
    });
    {
        std::unique_lock lock(m);
        // Without this wait the query could run before the holder has set security, and the late
        // call would go untested. The predicate also covers a notify that came first.
        cv.wait(lock, [&] { return ready; });
    }
    std::string model;
    EXPECT_EQ(get_sysinfo("product_name", model), 0);
    EXPECT_EQ(model, "PowerEdge R750");
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    holder.join();
    // RPC_E_TOO_LATE must be passed over in silence: the message for a refused security call
    // begins with "Failed".
    EXPECT_FALSE(host.log.text().find("Failed") != std::string::npos) << host.log.text();
}

TEST(WmiSysinfo, AnApartmentThreadedCallerFailsWithTheComMessage) {
    LedHost host;
    std::string value;
    // A thread in a single-threaded apartment cannot join the multithreaded one.
    std::thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(get_sysinfo("sys_vendor", value), -1);
        // Balances this thread's own CoInitializeEx; the refused one inside get_sysinfo added
        // nothing to undo.
        CoUninitialize();
    }).join();
    // 0x80010106 is RPC_E_CHANGED_MODE, logged by wmi_query_property; get_sysinfo then adds its
    // own line, whose error number is left out of the check below.
    EXPECT_TRUE(host.log.has("error Failed to initialize COM library. Error code = 0x80010106"))
        << host.log.text();
    EXPECT_NE(host.log.text().find("error Failed to get sysinfo sys_vendor error: "),
              std::string::npos);
}

}  // namespace
}  // namespace lumra::test

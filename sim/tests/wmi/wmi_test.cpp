// The COM/WMI subset: reference counts checked at COM teardown, and the fault points of the
// queries and of the IPMI method (failure, missing instance, hang, delay).
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/sim_root.h"
#include "lumrasim/bmc.h"
#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/trace.h"
#include "lumrasim/wmi.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

namespace lumra::sim {
namespace {

using testing::kPatience;

// Fixture whose helpers hand out raw COM pointers: the test owns each one and releases it itself.
// A call to connect also takes one COM initialisation on the calling thread, which the test
// balances with CoUninitialize.
class WmiTest : public testing::FreshSimRoot {
  protected:
    // Leak records and BMC requests outlive a single test, so both are emptied before it starts.
    void SetUp() override {
        FreshSimRoot::SetUp();
        wmi::clear_leaks();
        bmc::clear();
    }
    // Even a test that leaks on purpose must release its objects by the end, since the live count
    // has to be 0 here. The leak records it caused are expected and dropped afterwards.
    void TearDown() override {
        faults::clear();
        EXPECT_EQ(wmi::live_objects(), 0u);
        wmi::clear_leaks();
        FreshSimRoot::TearDown();
    }

    // COM up on this thread and a connection to the namespace.
    IWbemServices* connect(const char16_t* ns) {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IWbemLocator* locator = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, reinterpret_cast<void**>(&locator)),
                  S_OK);
        BSTR name = SysAllocString(ns);
        IWbemServices* services = nullptr;
        const HRESULT hr =
            locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
        SysFreeString(name);
        // The services pointer does not need the locator any more; releasing it here keeps it out
        // of the live counts and leak reports of the tests.
        locator->Release();
        EXPECT_EQ(hr, S_OK);
        return services;
    }
    static IEnumWbemClassObject* query(IWbemServices* services, const char16_t* text) {
        BSTR language = SysAllocString(u"WQL");
        BSTR q = SysAllocString(text);
        IEnumWbemClassObject* e = nullptr;
        // The helper expects S_OK, so it suits faults that act on Next; a test of a failing
        // ExecQuery makes the call itself.
        EXPECT_EQ(
            services->ExecQuery(language, q, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                nullptr, &e),
            S_OK);
        SysFreeString(language);
        SysFreeString(q);
        return e;
    }
    // An IPMI RequestResponse with Get System Info Parameters; its HRESULT.
    static HRESULT request_response(IWbemServices* services, IWbemClassObject** out) {
        BSTR cls = SysAllocString(u"Microsoft_IPMI");
        IWbemClassObject* ipmi = nullptr;
        // The class object supplies the method's input object, which is filled in property by
        // property and passed to ExecMethod.
        EXPECT_EQ(services->GetObject(cls, 0, nullptr, &ipmi, nullptr), S_OK);
        SysFreeString(cls);
        IWbemClassObject* in = nullptr;
        EXPECT_EQ(ipmi->GetMethod(u"RequestResponse", 0, &in, nullptr), S_OK);
        auto put_u8 = [&](const char16_t* name, uint8_t value) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_UI1;
            v.bVal = value;
            in->Put(name, 0, &v, 0);
        };
        put_u8(u"Command", 0x59);
        put_u8(u"NetworkFunction", 0x06);
        put_u8(u"Lun", 0);
        put_u8(u"ResponderAddress", 0x20);
        VARIANT size;
        VariantInit(&size);
        // The size is a 32-bit integer, unlike the byte fields above, and must match the 4
        // elements of the array below.
        size.vt = VT_I4;
        size.lVal = 4;
        in->Put(u"RequestDataSize", 0, &size, 0);
        VARIANT data;
        VariantInit(&data);
        data.vt = VT_ARRAY | VT_UI1;
        data.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
        const uint8_t bytes[] = {0x00, 0xDD, 0x02, 0x00};
        std::memcpy(data.parray->pvData, bytes, 4);
        in->Put(u"RequestData", 0, &data, 0);
        // The variant owns the array, so this frees it as well; data.parray must not be used
        // afterwards.
        VariantClear(&data);
        // The literal yields two backslashes at each place, which is how a WMI object path escapes
        // one: the instance is ROOT\SYSTEM\0001_0.
        BSTR path = SysAllocString(u"Microsoft_IPMI.InstanceName=\"ROOT\\\\SYSTEM\\\\0001_0\"");
        BSTR method = SysAllocString(u"RequestResponse");
        // The result is returned rather than expected to be S_OK, so a test can provoke a failure.
        // Both objects are released either way.
        const HRESULT hr = services->ExecMethod(path, method, 0, nullptr, in, out, nullptr);
        SysFreeString(path);
        SysFreeString(method);
        in->Release();
        ipmi->Release();
        return hr;
    }
};

TEST_F(WmiTest, ObjectsStillHeldWhenComGoesDownAreReportedOnce) {
    // Everything released: no report.
    IWbemServices* services = connect(u"ROOT\\CIMV2");
    IEnumWbemClassObject* e = query(services, u"SELECT * FROM Win32_ComputerSystem");
    IWbemClassObject* object = nullptr;
    ULONG n = 0;
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, &object, &n), S_OK);
    ASSERT_EQ(n, 1u);
    // The services, the enumerator and the object; the locator went in connect.
    EXPECT_EQ(wmi::live_objects(), 3u);
    object->Release();
    e->Release();
    services->Release();
    // This ends the last COM initialisation in the process, which is what runs the leak check.
    CoUninitialize();
    EXPECT_TRUE(wmi::leaks().empty());

    // The enumerator is kept past the teardown, with one extra reference.
    services = connect(u"ROOT\\CIMV2");
    e = query(services, u"SELECT * FROM Win32_BIOS");
    // The count goes 1, 2, 1, 2, so the report has to show the balance of 2 and not the number of
    // AddRef calls.
    e->AddRef();
    e->Release();
    e->AddRef();
    services->Release();
    CoUninitialize();
    const auto leaks = wmi::leaks();
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].kind, "IEnumWbemClassObject");
    EXPECT_EQ(leaks[0].refs, 2u);
    ASSERT_EQ(trace::events("wmi.leak").size(), 1u);
    EXPECT_EQ(trace::events("wmi.leak")[0]["object"], "IEnumWbemClassObject");

    // A later clean query does not report it again.
    services = connect(u"ROOT\\CIMV2");
    services->Release();
    CoUninitialize();
    // The enumerator is still alive at this second teardown, yet the list keeps its single entry.
    EXPECT_EQ(wmi::leaks().size(), 1u);
    // Two releases for the two references, or the live count in TearDown would not be 0.
    e->Release();
    e->Release();
}

TEST_F(WmiTest, AnotherThreadKeepingComUpDefersTheCheck) {
    std::atomic<bool> release{false}, up{false};
    std::thread holder([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Set only after COM is up here, so the main thread cannot reach its own CoUninitialize
        // while it holds the sole initialisation.
        up = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        CoUninitialize();
    });
    while (!up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    IWbemServices* services = connect(u"ROOT\\WMI");
    CoUninitialize();  // COM stays up in the process: nothing is checked yet
    EXPECT_TRUE(wmi::leaks().empty());
    release = true;
    // The check runs inside the holder's CoUninitialize, so its result may be read only after the
    // join.
    holder.join();
    ASSERT_EQ(wmi::leaks().size(), 1u);
    EXPECT_EQ(wmi::leaks()[0].kind, "IWbemServices");
    services->Release();
}

TEST_F(WmiTest, QueryFaultsFailDropOrHoldTheCall) {
    IWbemServices* services = connect(u"ROOT\\CIMV2");

    // A failing query: the rule's HRESULT and no enumerator.
    faults::add({{"point", "wmi.ExecQuery"},
                 {"match", {{"class", "win32_bios"}}},
                 {"action", {{"fail", 0x80041004}}}});
    BSTR language = SysAllocString(u"WQL");
    BSTR q = SysAllocString(u"SELECT * FROM Win32_BIOS");
    IEnumWbemClassObject* e = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(services->ExecQuery(language, q, 0, nullptr, &e)), 0x80041004u);
    EXPECT_EQ(e, nullptr);
    SysFreeString(language);
    SysFreeString(q);

    // A missing instance: the enumeration ends at once.
    faults::add({{"point", "wmi.Next"},
                 {"match", {{"class", "Win32_ComputerSystem"}, {"namespace", "root\\cimv2"}}},
                 {"action", "drop"}});
    e = query(services, u"SELECT * FROM Win32_ComputerSystem");
    IWbemClassObject* object = nullptr;
    // A value other than 0, so that the 0 below must have been written by Next.
    ULONG n = 7;
    // WBEM_S_FALSE is a success code meaning fewer objects than asked for, so the count tells that
    // nothing came.
    EXPECT_EQ(e->Next(WBEM_INFINITE, 1, &object, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 0u);
    e->Release();

    // A hang with a finite time-out ends with WBEM_S_TIMEDOUT after it; the rule stays.
    const int hang = faults::add({{"point", "wmi.Next"}, {"action", {{"hang", true}}}});
    e = query(services, u"SELECT * FROM Win32_ComputerSystem");
    const uint64_t before = clock::now_ns();
    EXPECT_EQ(e->Next(50, 1, &object, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    // The 50 ms time-out in nanoseconds, 50,000,000; the wait may be longer but not shorter.
    EXPECT_GE(clock::now_ns() - before, 50u * 1000000);

    // With WBEM_INFINITE the call waits until the rule is removed, then answers.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ULONG got = 0;
        IWbemClassObject* found = nullptr;
        EXPECT_EQ(e->Next(WBEM_INFINITE, 1, &found, &got), S_OK);
        EXPECT_EQ(got, 1u);
        if (found) found->Release();
        returned = true;
        CoUninitialize();
    });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The timed-out call was the first firing; the second shows that the waiter is inside Next.
    // The deadline lets a broken build fail instead of spinning for ever.
    while (faults::fired(hang) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(faults::fired(hang), 2u);
    EXPECT_FALSE(returned);
    faults::remove(hang);
    // The waiter still uses the enumerator, so it must finish before the release below.
    waiter.join();
    EXPECT_TRUE(returned);
    e->Release();
    services->Release();
    CoUninitialize();
    EXPECT_TRUE(wmi::leaks().empty());
}

TEST_F(WmiTest, AFailingRequestResponseNeverReachesTheBmc) {
    IWbemServices* services = connect(u"ROOT\\WMI");
    // The numbers match the NetworkFunction 0x06 and Command 0x59 that request_response puts into
    // its input.
    faults::add({{"point", "wmi.ExecMethod"},
                 {"match", {{"netfn", 6}, {"cmd", 0x59}}},
                 {"action", {{"fail", 0x8004100A}}}});
    IWbemClassObject* out = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(request_response(services, &out)), 0x8004100Au);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(bmc::requests().empty());

    // The rule fired once; the next request is answered.
    EXPECT_EQ(request_response(services, &out), S_OK);
    ASSERT_NE(out, nullptr);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(out->Get(u"CompletionCode", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.bVal, 0);
    out->Release();
    // Only the second request is counted, as the failed one was stopped before it got to the BMC.
    EXPECT_EQ(bmc::requests().size(), 1u);
    services->Release();
    CoUninitialize();
}

}  // namespace
}  // namespace lumra::sim

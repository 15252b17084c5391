/*
 * Reads text properties of WMI classes through COM. get_sysinfo turns an attribute into a class
 * and a property; wmi_query_property then initialises COM, connects through wmi_connect, walks the
 * instances and copies the text out. Each query builds its own connection and keeps nothing for
 * the next. Interfaces are released before CoUninitialize, and each path after a successful
 * CoInitializeEx runs exactly one CoUninitialize.
 */
#include "lumraserver/led/wmi_sysinfo.h"

#include <cstdint>

#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/win_api.h"

#include <oleauto.h>
#include <wbemidl.h>

namespace {

// HRESULT is signed, so a failure code formatted directly would print as a negative number:
// 0x80010106 would come out as -7ffefefa.
uint32_t hex(HRESULT hr) { return static_cast<uint32_t>(hr); }

template <class T>
void release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// A BSTR made from UTF-8, freed with the object.
class Bstr {
  public:
    explicit Bstr(const std::string& text)
        : text_(SysAllocString(lumra::to_wide_string(text, CP_UTF8).c_str())) {}
    explicit Bstr(const lumra::WString& text) : text_(SysAllocString(text.c_str())) {}
    ~Bstr() { SysFreeString(text_); }
    // A copy would hold the same BSTR, and both destructors would free it.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return text_; }

  private:
    BSTR text_;
};

// On 0 the caller owns both references and must release them. On -1 both pointers are null and COM
// is already uninitialised, so the caller must return without calling CoUninitialize again.
int wmi_connect(IWbemLocator*& locator, IWbemServices*& services,
                const std::string& wmi_namespace) {
    locator = nullptr;
    services = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, reinterpret_cast<LPVOID*>(&locator));
    if (FAILED(hr)) {
        lumra::log()->error("Failed to create IWbemLocator object. Error code = 0x{0:x}", hex(hr));
        locator = nullptr;
        CoUninitialize();
        return -1;
    }
    Bstr ns(wmi_namespace);
    hr =
        locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    if (FAILED(hr)) {
        lumra::log()->error("Could not connect. Error code = 0x{0:x}", hex(hr));
        services = nullptr;
        release(locator);
        CoUninitialize();
        return -1;
    }
    // Calls through services, ExecQuery included, carry the impersonation level set here, which
    // lets WMI act under the caller's identity.
    hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        lumra::log()->error("Could not set proxy blanket. Error code = 0x{0:x}", hex(hr));
        release(services);
        release(locator);
        CoUninitialize();
        return -1;
    }
    return 0;
}

}  // namespace

int wmi_query_property(const std::string& wmi_namespace, const lumra::WString& property,
                       const std::string& class_name, std::string& value) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, COM already up on this thread, counts as success and also needs its CoUninitialize.
    // A failed call adds no reference, so this return has none to undo.
    if (FAILED(hr)) {
        lumra::log()->error("Failed to initialize COM library. Error code = 0x{0:x}", hex(hr));
        return -1;
    }
    hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // Security is set once per process; a later call while COM is up elsewhere is answered
    // RPC_E_TOO_LATE, and the set-up already in force is the one wanted.
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
        lumra::log()->error("Failed to initialize security. Error code = 0x{0:x}", hex(hr));
        CoUninitialize();
        return -1;
    }
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    if (wmi_connect(locator, services, wmi_namespace) != 0) return -1;

    IEnumWbemClassObject* enumerator = nullptr;
    Bstr language(std::string("WQL"));
    Bstr query("SELECT * FROM " + class_name);
    hr = services->ExecQuery(language.get(), query.get(),
                             WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             &enumerator);
    if (FAILED(hr)) {
        lumra::log()->error("Query for operating system name failed.. Error code = 0x{0:x}",
                            hex(hr));
        release(services);
        release(locator);
        CoUninitialize();
        return -1;
    }
    for (;;) {
        IWbemClassObject* object = nullptr;
        ULONG returned = 0;
        hr = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
        if (returned == 0) break;
        VARIANT v;
        VariantInit(&v);
        // Only a non-null string replaces value; a missing property, a null or a number leaves the
        // text of an earlier instance. SysStringLen takes the length stored with the BSTR, so
        // embedded null characters do not cut the text. The copy is made before VariantClear frees
        // the string.
        if (SUCCEEDED(object->Get(property.c_str(), 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR &&
            v.bstrVal)
            value = lumra::to_narrow_string(lumra::WString(v.bstrVal, SysStringLen(v.bstrVal)),
                                            CP_UTF8);
        VariantClear(&v);
        object->Release();
    }
    release(services);
    release(locator);
    release(enumerator);
    CoUninitialize();
    return 0;
}

// An attribute outside the four mapped names is used unchanged as a property of
// Win32_ComputerSystem: "Domain" reads Domain there. If the class has no such property, Get fails
// for each instance, value stays as it was and the result is still 0.
int get_sysinfo(const std::string& attribute, std::string& value) {
    std::string cls = "Win32_ComputerSystem";
    std::string property = attribute;
    if (attribute == "sys_vendor") {
        property = "Manufacturer";
    } else if (attribute == "product_name") {
        property = "Model";
    } else if (attribute == "product_version") {
        cls = "Win32_ComputerSystemProduct";
        property = "Version";
    } else if (attribute == "bios_version") {
        cls = "Win32_BIOS";
        property = "SMBIOSBIOSVersion";
    }
    if (wmi_query_property("ROOT\\CIMV2", lumra::to_wide_string(property, CP_UTF8), cls, value) !=
        0) {
        lumra::log()->error("Failed to get sysinfo {} error: {}", attribute, GetLastError());
        return -1;
    }
    return 0;
}

/*
 * Carries raw IPMI requests to the BMC through one global WMI transport. ipmi_cmdraw_ms opens the
 * transport when it is closed, fills the in-parameters of RequestResponse, executes it on the
 * instance found at opening and copies the reply out. The transport then stays open until the
 * caller closes it with ipmi_close_ms_if_open. Opening initializes COM for the calling thread, so
 * the close belongs on the same thread. send_ipmi_commands turns command texts into such requests,
 * closing after each one it sends.
 */
#include "lumraserver/led/ipmi_wmi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lumraserver/drives/drive_utils.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/string_convert.h"
#include "lumraserver/platform/win_api.h"

#include <oleauto.h>
#include <wbemidl.h>

namespace {

constexpr uint8_t kBmcAddress = 0x20;
constexpr int kReplyCapacity = 256;

// Holds the COM references in the order they are acquired; ipmi_close_ms releases them in reverse.
// rel_path names the instance ExecMethod runs on, and open is set once ipmi_open_ms has got
// through its last step.
struct Transport {
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IWbemClassObject* ipmi_class = nullptr;
    IEnumWbemClassObject* instances = nullptr;
    IWbemClassObject* instance = nullptr;
    lumra::WString rel_path;
    bool open = false;
};
Transport g_ipmi;

// Nulls the caller's pointer, so a repeated release does nothing and ipmi_close_ms can clean up a
// transport that was opened only in part.
template <class T>
void release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// The caller owns the result and frees it with SysFreeString.
BSTR bstr(const char16_t* text) { return SysAllocString(reinterpret_cast<const OLECHAR*>(text)); }

// HRESULT is signed, so the value is compared as unsigned. An unlisted code gives "" and not null,
// since the result is printed with %s.
const char* wbem_status_name(HRESULT hr) {
    switch (static_cast<uint32_t>(hr)) {
        case 0x80041001u:
            return "WBEM_E_FAILED";
        case 0x80041002u:
            return "WBEM_E_NOT_FOUND";
        case 0x80041003u:
            return "WBEM_E_ACCESS_DENIED";
        case 0x80041004u:
            return "WBEM_E_PROVIDER_FAILURE";
        case 0x80041005u:
            return "WBEM_E_TYPE_MISMATCH";
        case 0x80041006u:
            return "WBEM_E_OUT_OF_MEMORY";
        case 0x80041007u:
            return "WBEM_E_INVALID_CONTEXT";
        case 0x80041008u:
            return "WBEM_E_INVALID_PARAMETER";
        case 0x80041009u:
            return "WBEM_E_NOT_AVAILABLE";
        case 0x8004100Au:
            return "WBEM_E_CRITICAL_ERROR";
        default:
            return "";
    }
}

HRESULT put_u8(IWbemClassObject* object, const WCHAR* name, uint8_t value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI1;
    v.bVal = value;
    return object->Put(name, 0, &v, 0);
}

}  // namespace

// Returns 0 with the transport open, or -1 with what was acquired released and COM uninitialized
// again. Call it only while the transport is closed: it overwrites the global pointers without
// releasing them.
int ipmi_open_ms() {
    // S_FALSE, for a thread that already has COM, passes as success and still needs its
    // CoUninitialize. A thread in a single-threaded apartment gets a failure, and then there is
    // nothing to undo.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(&g_ipmi.locator)))) {
        g_ipmi.locator = nullptr;
        CoUninitialize();
        return -1;
    }
    BSTR ns = bstr(u"ROOT\\WMI");
    const HRESULT connected = g_ipmi.locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0,
                                                            nullptr, nullptr, &g_ipmi.services);
    SysFreeString(ns);
    if (FAILED(connected)) {
        g_ipmi.services = nullptr;
        release(g_ipmi.locator);
        CoUninitialize();
        return -1;
    }
    if (FAILED(CoSetProxyBlanket(g_ipmi.services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                 RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                 EOAC_NONE))) {
        ipmi_close_ms();
        return -1;
    }
    BSTR cls = bstr(u"Microsoft_IPMI");
    HRESULT hr = g_ipmi.services->GetObject(cls, 0, nullptr, &g_ipmi.ipmi_class, nullptr);
    SysFreeString(cls);
    if (FAILED(hr)) {
        g_ipmi.ipmi_class = nullptr;
        ipmi_close_ms();
        return -1;
    }
    BSTR filter = bstr(u"microsoft_ipmi");
    hr = g_ipmi.services->CreateInstanceEnum(filter, 0, nullptr, &g_ipmi.instances);
    SysFreeString(filter);
    if (FAILED(hr)) {
        g_ipmi.instances = nullptr;
        ipmi_close_ms();
        return -1;
    }
    ULONG returned = 0;
    hr = g_ipmi.instances->Next(WBEM_INFINITE, 1, &g_ipmi.instance, &returned);
    // An enumeration without instances ends in a success code with returned at 0, so FAILED alone
    // would let a null instance through.
    if (FAILED(hr) || returned == 0) {
        g_ipmi.instance = nullptr;
        ipmi_close_ms();
        return -1;
    }
    VARIANT path;
    VariantInit(&path);
    if (FAILED(g_ipmi.instance->Get(LW("__RelPath"), 0, &path, nullptr, nullptr)) ||
        path.vt != VT_BSTR) {
        VariantClear(&path);
        ipmi_close_ms();
        return -1;
    }
    // Copied out because the VariantClear below frees the BSTR.
    g_ipmi.rel_path.assign(path.bstrVal, SysStringLen(path.bstrVal));
    VariantClear(&path);
    g_ipmi.open = true;
    return 0;
}

// The references go before CoUninitialize, as COM requires. The open flag is left alone, so an
// open transport is closed through ipmi_close_ms_if_open; otherwise the next request would use
// null pointers.
void ipmi_close_ms() {
    g_ipmi.rel_path.clear();
    release(g_ipmi.instance);
    release(g_ipmi.instances);
    release(g_ipmi.ipmi_class);
    release(g_ipmi.services);
    release(g_ipmi.locator);
    CoUninitialize();
}

// Does nothing after a failed opening, which has already uninitialized COM; a second
// CoUninitialize would unbalance the thread's count.
void ipmi_close_ms_if_open() {
    if (!g_ipmi.open) return;
    ipmi_close_ms();
    g_ipmi.open = false;
}

// reply_len goes in as the room in reply and comes back as the number of bytes copied. On -1 it is
// unchanged, so check the result before reading the reply.
int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, const uint8_t* data,
                   int data_len, uint8_t* reply, int* reply_len, uint8_t* ccode) {
    if (!g_ipmi.open) {
        if (int rc = ipmi_open_ms(); rc != 0) return rc;
    }
    IWbemClassObject* in = nullptr;
    if (FAILED(g_ipmi.ipmi_class->GetMethod(LW("RequestResponse"), 0, &in, nullptr)) || !in)
        return -1;
    // The body runs once. A break leaves result at -1 and still reaches the two releases at the
    // end.
    int result = -1;
    IWbemClassObject* out = nullptr;
    do {
        if (FAILED(put_u8(in, LW("Command"), cmd)) ||
            FAILED(put_u8(in, LW("NetworkFunction"), netfn)) ||
            FAILED(put_u8(in, LW("Lun"), lun)) || FAILED(put_u8(in, LW("ResponderAddress"), sa)))
            break;
        VARIANT size;
        VariantInit(&size);
        size.vt = VT_I4;
        size.lVal = data_len;
        if (FAILED(in->Put(LW("RequestDataSize"), 0, &size, 0))) break;
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(data_len));
        if (!array) {
            std::printf("ipmi_cmdraw_ms: SafeArrayCreate failed\n");
            break;
        }
        void* bytes = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(array, &bytes))) {
            if (data_len > 0) std::memcpy(bytes, data, static_cast<size_t>(data_len));
            SafeArrayUnaccessData(array);
        }
        VARIANT request;
        VariantInit(&request);
        request.vt = VT_ARRAY | VT_UI1;
        request.parray = array;
        const HRESULT put = in->Put(LW("RequestData"), 0, &request, 0);
        // Clearing the variant also destroys the array, so this comes before the check of put and
        // covers both outcomes.
        VariantClear(&request);
        if (FAILED(put)) {
            std::printf("Put(RequestData) error %x\n", static_cast<unsigned>(put));
            break;
        }
        BSTR path = SysAllocString(g_ipmi.rel_path.c_str());
        BSTR method = bstr(u"RequestResponse");
        const HRESULT hr = g_ipmi.services->ExecMethod(path, method, 0, nullptr, in, &out, nullptr);
        SysFreeString(path);
        SysFreeString(method);
        if (FAILED(hr) || !out) {
            std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", static_cast<unsigned>(hr),
                        wbem_status_name(hr));
            out = nullptr;
            break;
        }
        VARIANT v;
        VariantInit(&v);
        if (FAILED(out->Get(LW("CompletionCode"), 0, &v, nullptr, nullptr))) break;
        *ccode = v.bVal;
        VariantClear(&v);
        if (FAILED(out->Get(LW("ResponseDataSize"), 0, &v, nullptr, nullptr))) break;
        // The first byte of ResponseData is the completion code, fetched separately above, so it
        // is not counted: a size of 5 gives 4 bytes, a size of 1 or less gives 0.
        int length = v.lVal > 1 ? v.lVal - 1 : 0;
        VariantClear(&v);
        if (length > *reply_len) length = *reply_len;
        // The reply is what was copied: a provider may report more than its data holds, and
        // the bytes it did not return must not be read as an answer.
        int copied = 0;
        if (SUCCEEDED(out->Get(LW("ResponseData"), 0, &v, nullptr, nullptr)) && (v.vt & VT_ARRAY) &&
            v.parray) {
            void* reply_bytes = nullptr;
            const int available = static_cast<int>(v.parray->rgsabound[0].cElements) - 1;
            if (SUCCEEDED(SafeArrayAccessData(v.parray, &reply_bytes))) {
                // With a length of 15 and 11 elements in the array, available is 10 and 10 bytes
                // are copied. An empty array makes available -1, which max turns into 0.
                copied = std::max(std::min(length, available), 0);
                if (copied > 0)
                    std::memcpy(reply, static_cast<uint8_t*>(reply_bytes) + 1,
                                static_cast<size_t>(copied));
                SafeArrayUnaccessData(v.parray);
            }
        }
        *reply_len = copied;
        VariantClear(&v);
        result = 0;
    } while (false);
    release(out);
    release(in);
    return result;
}

int send_ipmi_commands(const std::string& text) {
    std::vector<std::string> parts;
    split_string(text, "&", parts);
    if (parts.empty()) parts.push_back(text);
    for (const auto& part : parts) {
        std::vector<std::string> tokens;
        split_string(part, " ", tokens);
        std::vector<uint8_t> numbers;
        for (const auto& token : tokens) {
            if (token.rfind("ipmitool", 0) == 0 || token.rfind("raw", 0) == 0) continue;
            const bool hex = token.rfind("0x", 0) == 0;
            // Tokens with 0x are hexadecimal, others decimal, and the low 8 bits are kept: "0x1F"
            // gives 31, "10" gives 10, "256" gives 0.
            numbers.push_back(static_cast<uint8_t>(
                std::strtoul(token.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10)));
        }
        // A request needs at least netfn and cmd; the check also keeps size() - 2 below from
        // wrapping.
        if (numbers.size() < 2) {
            lumra::log()->warn("Not an IPMI raw command: \"{}\"", part);
            continue;
        }
        uint8_t reply[kReplyCapacity];
        int reply_len = kReplyCapacity;
        uint8_t ccode = 0;
        // The text has netfn first, the call has cmd first: "ipmitool raw 0x30 0x0E 1" sends cmd
        // 0x0E under netfn 0x30 with one data byte.
        const int rc =
            ipmi_cmdraw_ms(numbers[1], numbers[0], 0, kBmcAddress, numbers.data() + 2,
                           static_cast<int>(numbers.size() - 2), reply, &reply_len, &ccode);
        if (rc < 0 || ccode != 0)
            lumra::log()->debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, ccode);
        ipmi_close_ms_if_open();
    }
    return 0;
}

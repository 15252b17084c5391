// COM start-up, security and the automation helpers (BSTR, VARIANT) of the simulated host.
// Each thread counts its own initialisations; the process-wide count decides when COM state,
// the security set-up included, is torn down.
#include <algorithm>
#include <cstring>
#include <mutex>

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include "wmi_internal.h"

namespace {

// Models COM start-up and its shutdown, hands out the WMI locator as the one class that can be
// created, and implements the BSTR, VARIANT and SAFEARRAY helpers. CoInitializeEx must succeed on
// a thread before that thread may set security or create the locator. The last CoUninitialize in
// the process starts the leak check of the WMI objects. The helpers share no state: each value
// carries its own length, type or lock count, and VariantClear frees the string or array a VARIANT
// owns.
thread_local int t_com_count = 0;
thread_local DWORD t_com_model = 0;  // the apartment model of the thread's first initialisation
// Guards g_process_count and g_security_set; the per-thread values above need no lock.
std::mutex g_com_mutex;
int g_process_count = 0;
bool g_security_set = false;

}  // namespace

namespace lumra::sim::wmi {

bool com_initialised_here() { return t_com_count > 0; }

}  // namespace lumra::sim::wmi

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    // A refused call changes no count, so it must not be paired with a CoUninitialize.
    if (t_com_count > 0 && model != t_com_model) return RPC_E_CHANGED_MODE;
    t_com_model = model;
    std::lock_guard lock(g_com_mutex);
    ++g_process_count;
    // The first call on a thread gives S_OK and a nested one S_FALSE. Both are counted and each
    // needs its own CoUninitialize.
    return t_com_count++ == 0 ? S_OK : S_FALSE;
}

void WINAPI CoUninitialize() {
    // A surplus call is ignored; otherwise it would use up another thread's share of the process
    // count.
    if (t_com_count == 0) return;
    --t_com_count;
    bool torn_down = false;
    {
        std::lock_guard lock(g_com_mutex);
        if (--g_process_count == 0) {
            g_security_set = false;
            torn_down = true;
        }
    }
    // Runs after g_com_mutex is released, so the leak check takes its own mutex without nesting
    // the two.
    if (torn_down) lumra::sim::wmi::check_leaks_at_teardown();
}

HRESULT WINAPI CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
    if (t_com_count == 0) return E_UNEXPECTED;
    std::lock_guard lock(g_com_mutex);
    // Security can be set once per process, until the last CoUninitialize clears the flag.
    if (g_security_set) return RPC_E_TOO_LATE;
    g_security_set = true;
    return S_OK;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext,
                                REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (t_com_count == 0) return static_cast<HRESULT>(0x800401F0u);  // CO_E_NOTINITIALIZED
    if (pUnkOuter) return static_cast<HRESULT>(0x80040110u);         // CLASS_E_NOAGGREGATION
    if (!(rclsid == CLSID_WbemLocator) || !(dwClsContext & CLSCTX_INPROC_SERVER))
        return static_cast<HRESULT>(0x80040154u);  // REGDB_E_CLASSNOTREG
    if (!(riid == IID_IWbemLocator)) return E_NOINTERFACE;
    *ppv = lumra::sim::wmi::make_locator();
    return S_OK;
}

HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*,
                                 DWORD) {
    return pProxy ? S_OK : E_INVALIDARG;
}

// Lays out a 4-byte length prefix, the text and a terminator, and returns a pointer to the text.
// "abc" takes 12 bytes, with 6 in the prefix. Release it with SysFreeString, which steps back over
// the prefix.
BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    size_t n = 0;
    while (psz[n]) ++n;
    auto* block = static_cast<char*>(::operator new(4 + (n + 1) * sizeof(OLECHAR)));
    const uint32_t bytes = static_cast<uint32_t>(n * sizeof(OLECHAR));
    std::memcpy(block, &bytes, 4);
    auto* text = reinterpret_cast<OLECHAR*>(block + 4);
    std::memcpy(text, psz, (n + 1) * sizeof(OLECHAR));
    return text;
}

void WINAPI SysFreeString(BSTR bstrString) {
    if (bstrString) ::operator delete(reinterpret_cast<char*>(bstrString) - 4);
}

// Reads the prefix instead of searching for the terminator, so it works only on strings laid out
// as SysAllocString does.
UINT WINAPI SysStringLen(BSTR pbstr) {
    if (!pbstr) return 0;
    uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<char*>(pbstr) - 4, 4);
    return bytes / sizeof(OLECHAR);
}

// Overwrites without freeing, so use it on fresh storage; a VARIANT that owns something needs
// VariantClear.
void WINAPI VariantInit(VARIANT* pvarg) {
    std::memset(pvarg, 0, sizeof(VARIANT));
    pvarg->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANT* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    if (pvarg->vt == VT_BSTR) SysFreeString(pvarg->bstrVal);
    if (pvarg->vt & VT_ARRAY) SafeArrayDestroy(pvarg->parray);
    // Wiping the old pointer makes a second VariantClear harmless.
    std::memset(pvarg, 0, sizeof(VARIANT));
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

// One-dimensional arrays of one-byte or four-byte elements, as the IPMI provider uses them.
SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (cDims != 1 || !rgsabound || (vt != VT_UI1 && vt != VT_I4 && vt != VT_UI4)) return nullptr;
    auto* array = new SAFEARRAY{};
    array->cDims = 1;
    array->cbElements = vt == VT_UI1 ? 1 : 4;
    array->rgsabound[0] = rgsabound[0];
    // At least one byte is allocated, so an empty array still has a data pointer.
    array->pvData =
        ::operator new(std::max<size_t>(1, size_t{rgsabound[0].cElements} * array->cbElements));
    std::memset(array->pvData, 0,
                std::max<size_t>(1, size_t{rgsabound[0].cElements} * array->cbElements));
    return array;
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    // Every access needs a matching SafeArrayUnaccessData, because SafeArrayDestroy refuses an
    // array while this count is not zero.
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa) {
    if (!psa || psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || nDim != 1 || !plLbound) return E_INVALIDARG;
    *plLbound = psa->rgsabound[0].lLbound;
    return S_OK;
}

// The upper bound is inclusive: lower bound 0 with 4 elements gives 3, and an empty array gives
// -1.
HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || nDim != 1 || !plUbound) return E_INVALIDARG;
    *plUbound = psa->rgsabound[0].lLbound + static_cast<LONG>(psa->rgsabound[0].cElements) - 1;
    return S_OK;
}

HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks) return static_cast<HRESULT>(0x8002000Du);  // DISP_E_ARRAYISLOCKED
    ::operator delete(psa->pvData);
    delete psa;
    return S_OK;
}

}  // extern "C"

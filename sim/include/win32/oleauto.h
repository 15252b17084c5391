// Automation types: BSTR and VARIANT, with the SDK's layout (VARIANT is 24 bytes, vt at 0 and
// the value at 8; a BSTR points past a 32-bit byte-length prefix).
#pragma once

#include <minwindef.h>
#include <winerror.h>

// Automation values travel in a VARIANT, whose tag tells which union member is valid; strings and
// arrays hang off it by pointer. A VARIANT is initialized before use and cleared afterwards, which
// releases what it owns.
typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef uint16_t VARTYPE;
// True is -1, all 16 bits set, so test for nonzero rather than comparing with 1.
typedef int16_t VARIANT_BOOL;

enum VARENUM : uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI4 = 19,
    // A flag added to an element type: VT_ARRAY | VT_UI1 is 0x2011, and the value is then in
    // parray.
    VT_ARRAY = 0x2000,
};

// The upper bound is inclusive: lLbound 0 with 4 elements ends at index 3.
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};
typedef SAFEARRAY* LPSAFEARRAY;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        uint8_t bVal;
        int16_t iVal;
        ULONG ulVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        void* byref;
        SAFEARRAY* parray;
        // Two pointers make the union 16 bytes, which brings VARIANT to 24.
        struct {
            void* pvRecord;
            void* pRecInfo;
        } record;
    };
};
typedef VARIANT* LPVARIANT;
typedef VARIANT VARIANTARG;
static_assert(sizeof(VARIANT) == 24 && __builtin_offsetof(VARIANT, lVal) == 8);

extern "C" {
BSTR WINAPI SysAllocString(const OLECHAR* psz);
void WINAPI SysFreeString(BSTR bstrString);
UINT WINAPI SysStringLen(BSTR pbstr);
void WINAPI VariantInit(VARIANT* pvarg);
HRESULT WINAPI VariantClear(VARIANT* pvarg);
SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Locks the array; each successful call needs a SafeArrayUnaccessData before the array can be
// destroyed.
HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa);
}  // extern "C"

// The WMI client interfaces the service calls, with the SDK's method names and signatures.
// Methods no caller uses are declared so that the vtables keep their order; the stand-in
// answers them with E_NOTIMPL.
#pragma once

#include <minwindef.h>
#include <objbase.h>
#include <oleauto.h>
#include <winerror.h>

// A WMI client creates the locator, connects it to a namespace to get the services object, sets
// the security of that proxy and then runs queries or methods. A query returns an enumerator,
// which hands out class objects whose properties are read by name. Every interface pointer
// obtained on the way is a counted reference that its holder must release. Most calls report
// through an HRESULT, and the order of the virtual methods is part of the binary contract.
typedef LONG CIMTYPE;

inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
// Usually combined with the flag above as 0x30. The enumerator then keeps no passed objects, so it
// can be neither reset nor cloned.
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
// As the timeout of Next it waits until objects arrive or the enumeration ends.
inline constexpr LONG WBEM_INFINITE = -1;

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
// A success code: Next returns it when fewer objects than requested came back, so a loop must also
// look at the returned count.
inline constexpr HRESULT WBEM_S_FALSE = 1;
// Also a success code, though the wait ran out; testing only for failure would treat it as a
// delivered object.
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
// The unsigned literal is cast explicitly because it exceeds the range of a signed 32-bit value;
// the result is negative, which marks a failure.
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003u);
inline constexpr HRESULT WBEM_E_PROVIDER_FAILURE = static_cast<HRESULT>(0x80041004u);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
inline constexpr HRESULT WBEM_E_OUT_OF_MEMORY = static_cast<HRESULT>(0x80041006u);
inline constexpr HRESULT WBEM_E_INVALID_CONTEXT = static_cast<HRESULT>(0x80041007u);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
inline constexpr HRESULT WBEM_E_NOT_AVAILABLE = static_cast<HRESULT>(0x80041009u);
inline constexpr HRESULT WBEM_E_CRITICAL_ERROR = static_cast<HRESULT>(0x8004100Au);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);

inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;

// The class to create; the IID below is the interface to ask it for. CoCreateInstance takes both.
inline constexpr CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

// These three slots open every interface here. There is no virtual destructor because it would add
// slots to the vtable; objects end through Release, not delete.
struct IUnknown {
    // A successful call adds a reference on the returned pointer, which the caller must release.
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    // Returns the remaining count, useful for diagnostics only; the pointer must not be used after
    // the holder's last release.
    virtual ULONG Release() = 0;
};

// Only declared, so these types can be passed as pointers, typically null for the optional ones,
// but not dereferenced.
struct IWbemContext;
struct IWbemCallResult;
struct IWbemObjectSink;
struct IWbemQualifierSet;

// One WMI class or instance with named properties. New methods must not be inserted or reordered,
// since callers reach them by slot.
struct IWbemClassObject : IUnknown {
    virtual HRESULT GetQualifierSet(IWbemQualifierSet** ppQualSet) = 0;
    // The caller clears pVal with VariantClear after use, or strings and arrays leak. Check its
    // type first: a missing value comes as VT_NULL, and 64-bit integers come as strings. pType and
    // plFlavor may be null.
    virtual HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                        LONG* plFlavor) = 0;
    // Copies the value, so the caller still owns and clears its own VARIANT.
    virtual HRESULT Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
    virtual HRESULT Delete(LPCWSTR wszName) = 0;
    virtual HRESULT GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                             void** pNames) = 0;
    // Starts a walk over the properties: this call first, then Next until it reports no more data,
    // then EndEnumeration.
    virtual HRESULT BeginEnumeration(LONG lEnumFlags) = 0;
    virtual HRESULT Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                         LONG* plFlavor) = 0;
    virtual HRESULT EndEnumeration() = 0;
    virtual HRESULT GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) = 0;
    virtual HRESULT Clone(IWbemClassObject** ppCopy) = 0;
    // The text comes back as a BSTR that the caller frees with SysFreeString.
    virtual HRESULT GetObjectText(LONG lFlags, BSTR* pstrObjectText) = 0;
    virtual HRESULT SpawnDerivedClass(LONG lFlags, IWbemClassObject** ppNewClass) = 0;
    // Makes an instance of this class. For a method call it is applied to the input signature from
    // GetMethod; the arguments are then set with Put.
    virtual HRESULT SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
    virtual HRESULT CompareTo(LONG lFlags, IWbemClassObject* pCompareTo) = 0;
    virtual HRESULT GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) = 0;
    virtual HRESULT InheritsFrom(LPCWSTR strAncestor) = 0;
    // Called on a class definition, not on an instance. A signature comes back null when the
    // method has no parameters in that direction.
    virtual HRESULT GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                              IWbemClassObject** ppOutSignature) = 0;
};

// A cursor over query results; it gives objects in batches and holds its own position.
struct IEnumWbemClassObject : IUnknown {
    virtual HRESULT Reset() = 0;
    // Waits up to lTimeout milliseconds for uCount objects and stores the number delivered in
    // puReturned. Each delivered object must be released by the caller, even when the call
    // returned fewer than asked.
    virtual HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                         ULONG* puReturned) = 0;
    virtual HRESULT NextAsync(ULONG uCount, IWbemObjectSink* pSink) = 0;
    virtual HRESULT Clone(IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT Skip(LONG lTimeout, ULONG nCount) = 0;
};

// A connection to one namespace. Methods ending in Async deliver to a sink instead of returning
// the result. A const BSTR parameter is a constant pointer, not a pointer to constant text, and
// needs real BSTR memory with its length prefix.
struct IWbemServices : IUnknown {
    virtual HRESULT OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                                  IWbemServices** ppWorkingNamespace,
                                  IWbemCallResult** ppResult) = 0;
    virtual HRESULT CancelAsyncCall(IWbemObjectSink* pSink) = 0;
    virtual HRESULT QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) = 0;
    // The object path selects a class or a single instance; fetching the class is the first step
    // towards a method's input signature.
    virtual HRESULT GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                              IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                   IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                             IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                  IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                    IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                         IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                     IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                   IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                        IWbemObjectSink* pResponseHandler) = 0;
    virtual HRESULT CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                       IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                            IWbemObjectSink* pResponseHandler) = 0;
    // The language is the string WQL. With WBEM_FLAG_RETURN_IMMEDIATELY success only means the
    // query was started, so errors in it can surface later from Next.
    virtual HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                              IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                   IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
    // The enumerator yields events as they occur, so its Next can block for as long as its timeout
    // allows.
    virtual HRESULT ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery,
                                          LONG lFlags, IWbemContext* pCtx,
                                          IEnumWbemClassObject** ppEnum) = 0;
    virtual HRESULT ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                               LONG lFlags, IWbemContext* pCtx,
                                               IWbemObjectSink* pResponseHandler) = 0;
    // pInParams is the filled instance of the input signature, or null without arguments. Success
    // means the method ran; its own return value is the ReturnValue property of the output object.
    virtual HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                               IWbemContext* pCtx, IWbemClassObject* pInParams,
                               IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;
    virtual HRESULT ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                    IWbemContext* pCtx, IWbemClassObject* pInParams,
                                    IWbemObjectSink* pResponseHandler) = 0;
};

// Entry point to a namespace such as ROOT\CIMV2. Null user and password mean the current account;
// the returned services pointer still needs its security set before calls.
struct IWbemLocator : IUnknown {
    virtual HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                  const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags,
                                  const BSTR strAuthority, IWbemContext* pCtx,
                                  IWbemServices** ppNamespace) = 0;
};

extern "C" {
// Sets the defaults for the whole process and succeeds only once: it comes after CoInitializeEx
// and before COM settles security by itself, and a later call fails with RPC_E_TOO_LATE.
HRESULT WINAPI CoInitializeSecurity(void* pSecDesc, LONG cAuthSvc, void* asAuthSvc,
                                    void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                    void* pAuthList, DWORD dwCapabilities, void* pReserved3);
// riid must match the pointer type behind ppv, since the void pointer hides any mismatch from the
// compiler. On success the caller owns one reference.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext,
                                REFIID riid, LPVOID* ppv);
// Applies to this one proxy, so it is called on the services pointer after ConnectServer;
// impersonation level lets the provider act as the caller.
HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                                 OLECHAR* pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                 void* pAuthInfo, DWORD dwCapabilities);
}  // extern "C"

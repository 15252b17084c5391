// The WMI repository of the simulated host: the locator, the namespaces "ROOT\CIMV2" and
// "ROOT\WMI", "SELECT * FROM <class>" queries and the instances' text properties, all read from
// the machine description's "wmi" section ({"<class>": [{"<property>": "<text>", ...}, ...]}).
// Every object handed out is counted; the ones still alive when COM is torn down in the
// process are reported as leaks. The calls ask the fault engine first (points in
// lumrasim/wmi.h).
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <lumrasim/bmc.h>
#include <lumrasim/clock.h>
#include <lumrasim/faults.h>
#include <lumrasim/machine.h>
#include <lumrasim/text.h>
#include <lumrasim/trace.h>
#include <lumrasim/wmi.h>

#include "wmi_internal.h"

namespace lumra::sim::wmi {

// Serves WMI calls from the machine description, with fault rules able to delay, fail or alter the
// answers. A client goes from Locator through ConnectServer to Services, then gets an Enumerator
// or a ClassObject. ROOT\CIMV2 answers queries with stored instances; ROOT\WMI offers the
// Microsoft_IPMI class, whose RequestResponse method turns the properties put on a ClassObject
// into a request for bmc_answer. All four object types derive from Counted, which enters them in
// one mutex-guarded table on construction and removes them on destruction. The teardown check
// reads that table to find leaks.
std::vector<uint8_t> bmc_answer(const bmc::Request& request);

namespace {

using json = nlohmann::json;

// Takes the length from the BSTR's prefix, so zeros inside the text are kept. A null BSTR becomes
// an empty string.
std::u16string bstr_text(const BSTR text) {
    return text ? std::u16string(text, SysStringLen(text)) : std::u16string();
}

// The live objects: what each is and its reference count, and whether a teardown already
// reported it.
struct LiveObject {
    const char* kind;
    // Points into the object itself, so the entry must leave the table before the object's memory
    // is freed; ~Counted sees to that.
    const std::atomic<ULONG>* refs;
    bool reported = false;
};

// One mutex guards both the table of live objects, keyed by address, and the leaks collected so
// far.
struct Objects {
    std::mutex mutex;
    std::map<const void*, LiveObject> live;
    std::vector<LeakedObject> leaks;
};

Objects& objects() {
    static auto* o = new Objects();  // never destroyed: objects may outlive static teardown
    return *o;
}

// Base of the COM objects here. The count starts at 1, so whoever receives a new object owns that
// reference and must Release it. Objects must come from new, because the last Release deletes
// them.
template <class Interface>
class Counted : public Interface {
  public:
    explicit Counted(const char* kind) {
        std::lock_guard lock(objects().mutex);
        objects().live.emplace(this, LiveObject{kind, &refs_});
    }
    // No interface is handed out, not even the object's own, so callers must use the pointer they
    // were given.
    HRESULT QueryInterface(REFIID, void** ppvObject) override {
        if (ppvObject) *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // Works on the result of the one atomic decrement: a second read of refs_ could let two
        // threads both see 0, and after the delete there is no member left to read.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    // The entry goes while refs_ still exists, and under the mutex, so a leak check running at the
    // same time cannot read a destroyed counter.
    virtual ~Counted() {
        std::lock_guard lock(objects().mutex);
        objects().live.erase(this);
    }

  private:
    std::atomic<ULONG> refs_{1};
};

// A fault rule's HRESULT, or 0 when the rule asks for no failure.
HRESULT fault_code(const faults::Action& action) {
    // Hangs, delays, drops and short transfers yield 0 here; the calls that support them look at
    // action.kind themselves.
    return action.kind == faults::Kind::fail ? static_cast<HRESULT>(action.code) : 0;
}

// A hang of a caller that waits at most timeout_ms (sim time): true when the rule was removed
// in time, false when the time-out passed first.
bool hang_ends_within(int rule_id, uint64_t timeout_ms) {
    const uint64_t deadline = clock::now_ns() + timeout_ms * 1000000;
    for (;;) {
        bool active = false;
        for (const auto& rule : faults::list())
            if (rule.value("id", 0) == rule_id) active = rule.value("active", false);
        // Tested before the deadline, so a rule removed at the last moment still counts as in
        // time. With a time-out of 0 the rule is looked at once and no sleep follows.
        if (!active) return true;
        if (clock::now_ns() >= deadline) return false;
        // Polls at most every 5 ms, or at the time-out itself if that is shorter.
        clock::sleep_ms(std::min<uint64_t>(5, timeout_ms));
    }
}

// One instance: its properties as texts.
class ClassObject : public Counted<IWbemClassObject> {
  public:
    // ipmi_class marks the class definition that GetObject returns; only on such an object does
    // GetMethod find RequestResponse.
    explicit ClassObject(json properties, bool ipmi_class = false)
        : Counted("IWbemClassObject"),
          properties_(std::move(properties)),
          ipmi_class_(ipmi_class) {}
    const json& properties() const { return properties_; }

    // Handles the forms a property can have: an object with "vt" and "v", as Put and ExecMethod
    // store typed values, a plain string, or a plain integer. A value of another form is returned
    // as VT_NULL. The caller owns the result and frees it with VariantClear.
    HRESULT Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG*) override {
        if (!wszName || !pVal) return WBEM_E_INVALID_PARAMETER;
        const std::string name = utf16_to_utf8(wszName);
        for (const auto& [key, value] : properties_.items()) {
            // Names match without regard to case, and the first match in key order is used.
            if (!iequals(key, name)) continue;
            // Discards what pVal held without freeing it, so the caller must pass an empty
            // VARIANT.
            VariantInit(pVal);
            if (value.is_object() && value.contains("vt")) {
                const uint16_t vt = value["vt"].get<uint16_t>();
                if (vt == VT_UI1)
                    pVal->bVal = value["v"].get<uint8_t>();
                else if (vt == VT_I4)
                    pVal->lVal = value["v"].get<int32_t>();
                else if (vt == (VT_ARRAY | VT_UI1)) {
                    const auto bytes = value["v"].get<std::vector<uint8_t>>();
                    pVal->parray =
                        SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
                    // The bytes are copied, so the returned array stays valid after this object is
                    // released.
                    std::copy(bytes.begin(), bytes.end(),
                              static_cast<uint8_t*>(pVal->parray->pvData));
                }
                pVal->vt = vt;
                if (pType) *pType = vt;
            } else if (value.is_string()) {
                const std::u16string text = utf8_to_utf16(value.get<std::string>());
                pVal->vt = VT_BSTR;
                pVal->bstrVal = SysAllocString(text.c_str());
                if (pType) *pType = VT_BSTR;
            } else if (value.is_number_integer()) {
                // Integers from the machine description carry no type of their own and are
                // reported as 32-bit values.
                pVal->vt = VT_I4;
                pVal->lVal = value.get<int32_t>();
                if (pType) *pType = VT_I4;
            } else {
                pVal->vt = VT_NULL;
            }
            return WBEM_S_NO_ERROR;
        }
        return WBEM_E_NOT_FOUND;
    }

    HRESULT GetQualifierSet(IWbemQualifierSet**) override { return E_NOTIMPL; }
    // Keeps the variant's type beside its value, because ExecMethod later checks the exact type of
    // each input. Text is stored as a plain string instead. An unsupported type is refused before
    // the property is touched.
    HRESULT Put(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE) override {
        if (!wszName || !pVal) return WBEM_E_INVALID_PARAMETER;
        json value = {{"vt", pVal->vt}};
        if (pVal->vt == VT_UI1)
            value["v"] = pVal->bVal;
        else if (pVal->vt == VT_I4)
            value["v"] = pVal->lVal;
        else if (pVal->vt == (VT_ARRAY | VT_UI1) && pVal->parray) {
            const auto* bytes = static_cast<const uint8_t*>(pVal->parray->pvData);
            value["v"] = std::vector<uint8_t>(bytes, bytes + pVal->parray->rgsabound[0].cElements);
        } else if (pVal->vt == VT_BSTR)
            value = utf16_to_utf8(bstr_text(pVal->bstrVal));
        else
            return WBEM_E_TYPE_MISMATCH;
        // Stored under the spelling given. Get ignores case, but ExecMethod looks its inputs up by
        // exact name, so "command" would not serve as "Command".
        properties_[utf16_to_utf8(wszName)] = value;
        return WBEM_S_NO_ERROR;
    }
    HRESULT Delete(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT GetNames(LPCWSTR, LONG, VARIANT*, void**) override { return E_NOTIMPL; }
    HRESULT BeginEnumeration(LONG) override { return E_NOTIMPL; }
    HRESULT Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return E_NOTIMPL; }
    HRESULT EndEnumeration() override { return E_NOTIMPL; }
    HRESULT GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT Clone(IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT SpawnDerivedClass(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT SpawnInstance(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT CompareTo(LONG, IWbemClassObject*) override { return E_NOTIMPL; }
    HRESULT GetPropertyOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT InheritsFrom(LPCWSTR) override { return E_NOTIMPL; }
    // Gives the caller an empty object to fill through Put and pass to ExecMethod. No output
    // signature is offered, so ppOut is set to null even on success.
    HRESULT GetMethod(LPCWSTR wszName, LONG, IWbemClassObject** ppInSignature,
                      IWbemClassObject** ppOut) override {
        if (ppOut) *ppOut = nullptr;
        if (!ppInSignature) return WBEM_E_INVALID_PARAMETER;
        *ppInSignature = nullptr;
        if (!ipmi_class_ || !wszName || !iequals(std::u16string(wszName), u"RequestResponse"))
            return WBEM_E_NOT_FOUND;
        *ppInSignature = new ClassObject(json::object());
        return WBEM_S_NO_ERROR;
    }

  private:
    json properties_;
    bool ipmi_class_;
};

// Walks its own copy of the instances with the cursor next_. The namespace and class names are
// kept only as attributes for the fault rules.
class Enumerator : public Counted<IEnumWbemClassObject> {
  public:
    Enumerator(std::vector<json> instances, std::string ns, std::string cls)
        : Counted("IEnumWbemClassObject"),
          instances_(std::move(instances)),
          namespace_(std::move(ns)),
          class_(std::move(cls)) {}

    // Fills apObjects with up to uCount new objects, which the caller must release. With 3
    // instances and uCount 2, the first call returns 2 and WBEM_S_NO_ERROR, the second 1 and
    // WBEM_S_FALSE. *puReturned is correct on the early returns too, where objects already stored
    // still belong to the caller.
    HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                 ULONG* puReturned) override {
        if (!apObjects || !puReturned) return WBEM_E_INVALID_PARAMETER;
        *puReturned = 0;
        ULONG n = 0;
        while (n < uCount && next_ < instances_.size()) {
            // Built for each instance, so a rule can single one out by its index.
            const json attrs = {{"namespace", namespace_}, {"class", class_}, {"index", next_}};
            faults::Action fault;
            if (lTimeout == WBEM_INFINITE) {
                // A hang blocks until its rule is removed, a delay waits it out.
                fault = SIM_FAULT_POINT("wmi.Next", attrs);
            } else if (faults::any_rules()) {
                // With a finite time-out the action is only fetched; the hang or delay is carried
                // out below, where it can be cut off at the caller's limit.
                fault = faults::check_deferred("wmi.Next", attrs);
                // Negative time-outs other than WBEM_INFINITE count as 0, which also keeps the
                // conversion to unsigned from giving a huge limit.
                const uint64_t limit = static_cast<uint64_t>(std::max<LONG>(lTimeout, 0));
                // The cursor has not moved yet, so the instance that timed out is offered again by
                // the following call.
                if (fault.kind == faults::Kind::hang && !hang_ends_within(fault.rule_id, limit)) {
                    *puReturned = n;
                    return WBEM_S_TIMEDOUT;
                }
                if (fault.kind == faults::Kind::delay) {
                    // A delay longer than the limit sleeps for the limit only: 500 ms against 200
                    // ms sleeps 200 ms and reports a time-out. A delay equal to the limit still
                    // delivers the instance.
                    if (fault.n > limit) {
                        clock::sleep_ms(limit);
                        *puReturned = n;
                        return WBEM_S_TIMEDOUT;
                    }
                    clock::sleep_ms(fault.n);
                }
            }
            // Comes before the cursor moves, so a failing rule does not lose the instance; a later
            // call can still return it.
            if (const HRESULT failed = fault_code(fault)) {
                *puReturned = n;
                return failed;
            }
            // The cursor moves before the drop test; otherwise a dropped instance would be tried
            // again in this same loop. A dropped instance takes no place in apObjects, so the loop
            // goes on to fill uCount from those after it.
            const json& instance = instances_[next_++];
            if (fault.kind == faults::Kind::drop) continue;  // this instance is missing
            apObjects[n++] = new ClassObject(instance);
        }
        *puReturned = n;
        return n == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }
    HRESULT Reset() override {
        // Instances that were dropped earlier are offered again as well, with fault indexes
        // starting from 0.
        next_ = 0;
        return WBEM_S_NO_ERROR;
    }
    HRESULT NextAsync(ULONG, IWbemObjectSink*) override { return E_NOTIMPL; }
    HRESULT Clone(IEnumWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT Skip(LONG, ULONG) override { return E_NOTIMPL; }

  private:
    std::vector<json> instances_;
    std::string namespace_;
    std::string class_;
    size_t next_ = 0;
};

// CreateInstanceEnum hands this out as __RelPath and ExecMethod expects it back unchanged, so both
// must use the same constant.
constexpr const char* kIpmiPath = "Microsoft_IPMI.InstanceName=\"ROOT\\\\SYSTEM\\\\0001_0\"";

bool ipmi_present() {
    const json& bmc = current_machine().bmc;
    // The is_object() test comes first because value() throws on JSON that is not an object, such
    // as an absent section read as null.
    return bmc.is_object() && bmc.value("present", false);
}

class Services : public Counted<IWbemServices> {
  public:
    // The flag decides what the object offers: ExecQuery finds instances only with cimv2 set,
    // while the IPMI calls work only without it.
    explicit Services(bool cimv2) : Counted("IWbemServices"), cimv2_(cimv2) {}
    const char* ns() const { return cimv2_ ? "ROOT\\CIMV2" : "ROOT\\WMI"; }

    // Accepts just "select * from " and a class name, in any case and with single spaces. Syntax
    // is checked before the fault point, so a malformed query fails the same way whatever rules
    // are set.
    HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG, IWbemContext*,
                      IEnumWbemClassObject** ppEnum) override {
        if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        static const std::u16string kPrefix = u"select * from ";
        const std::u16string query = bstr_text(strQuery);
        // The size test rejects a query that ends after the prefix, with no class name.
        if (!iequals(bstr_text(strQueryLanguage), u"WQL") || query.size() <= kPrefix.size() ||
            !iequals(query.substr(0, kPrefix.size()), kPrefix))
            return WBEM_E_INVALID_QUERY;
        const std::string cls = utf16_to_utf8(query.substr(kPrefix.size()));
        // A blank after the class name means further clauses, such as WHERE, and these are refused
        // rather than ignored.
        if (cls.find_first_of(" \t") != std::string::npos) return WBEM_E_INVALID_QUERY;
        if (const HRESULT failed =
                fault_code(SIM_FAULT_POINT("wmi.ExecQuery", {{"namespace", ns()}, {"class", cls}})))
            return failed;
        // Stays empty for an unknown class and for every query in ROOT\WMI. The query then still
        // succeeds, and the first Next for an object reports WBEM_S_FALSE.
        std::vector<json> instances;
        if (cimv2_) {
            // Class names match without regard to case, and an entry that is not a list is passed
            // over.
            const json& repository = current_machine().wmi;
            for (const auto& [name, list] : repository.items())
                if (iequals(name, cls) && list.is_array())
                    for (const auto& instance : list) instances.push_back(instance);
        }
        *ppEnum = new Enumerator(std::move(instances), ns(), cls);
        return WBEM_S_NO_ERROR;
    }

    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                          IWbemCallResult**) override {
        return E_NOTIMPL;
    }
    HRESULT CancelAsyncCall(IWbemObjectSink*) override { return E_NOTIMPL; }
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return E_NOTIMPL; }
    // Finds only the Microsoft_IPMI class, only in ROOT\WMI and only when the machine has a BMC.
    // The object returned is the class definition, whose GetMethod supplies the input object for
    // ExecMethod.
    HRESULT GetObject(const BSTR strObjectPath, LONG, IWbemContext*, IWbemClassObject** ppObject,
                      IWbemCallResult**) override {
        if (!ppObject) return WBEM_E_INVALID_PARAMETER;
        *ppObject = nullptr;
        if (const HRESULT failed = fault_code(SIM_FAULT_POINT(
                "wmi.GetObject",
                {{"namespace", ns()}, {"path", utf16_to_utf8(bstr_text(strObjectPath))}})))
            return failed;
        if (cimv2_ || !ipmi_present() || !iequals(bstr_text(strObjectPath), u"Microsoft_IPMI"))
            return WBEM_E_NOT_FOUND;
        *ppObject = new ClassObject(json::object(), true);
        return WBEM_S_NO_ERROR;
    }
    HRESULT GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
        return E_NOTIMPL;
    }
    HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return E_NOTIMPL;
    }
    HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return E_NOTIMPL;
    }
    HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    HRESULT PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
        return E_NOTIMPL;
    }
    HRESULT PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return E_NOTIMPL;
    }
    HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    // Unlike ExecQuery, an unknown class is an error here. The fault point comes before that test,
    // so a rule can fail the call even on a machine without a BMC.
    HRESULT CreateInstanceEnum(const BSTR strFilter, LONG, IWbemContext*,
                               IEnumWbemClassObject** ppEnum) override {
        if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        const std::string cls = utf16_to_utf8(bstr_text(strFilter));
        if (const HRESULT failed = fault_code(
                SIM_FAULT_POINT("wmi.CreateInstanceEnum", {{"namespace", ns()}, {"class", cls}})))
            return failed;
        if (cimv2_ || !ipmi_present() || !iequals(bstr_text(strFilter), u"Microsoft_IPMI"))
            return WBEM_E_NOT_FOUND;
        std::vector<json> instances;
        // With "instance" set to false the class exists but has no instance, so the call succeeds
        // with an empty enumerator. By default there is one, holding nothing but its path.
        if (current_machine().bmc.value("instance", true))
            instances.push_back({{"__RelPath", kIpmiPath}});
        *ppEnum = new Enumerator(std::move(instances), ns(), "Microsoft_IPMI");
        return WBEM_S_NO_ERROR;
    }
    HRESULT CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                  IEnumWbemClassObject**) override {
        return E_NOTIMPL;
    }
    HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                       IWbemObjectSink*) override {
        return E_NOTIMPL;
    }
    // Runs one BMC request. The caller passes the path from __RelPath and an input object with all
    // six properties set through Put, and gets a new object with the completion code, size and
    // data.
    HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG, IWbemContext*,
                       IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                       IWbemCallResult**) override {
        if (!ppOutParams || !pInParams) return WBEM_E_INVALID_PARAMETER;
        *ppOutParams = nullptr;
        // The path must match exactly, case included, whereas the method name may be in any case.
        if (cimv2_ || !ipmi_present() || utf16_to_utf8(bstr_text(strObjectPath)) != kIpmiPath ||
            !iequals(bstr_text(strMethodName), u"RequestResponse"))
            return WBEM_E_NOT_FOUND;
        // The cast relies on pInParams being a ClassObject, as GetMethod returns; another
        // implementation of the interface must not be passed. in refers to its live properties,
        // not a copy.
        const json& in = static_cast<ClassObject*>(pInParams)->properties();
        // True only for a value that Put stored with exactly this type. A property given as text
        // is a plain string and fails the is_object() test.
        auto typed = [&](const char* name, uint16_t vt) {
            return in.contains(name) && in[name].is_object() && in[name].value("vt", 0) == vt;
        };
        if (!typed("Command", VT_UI1) || !typed("NetworkFunction", VT_UI1) ||
            !typed("Lun", VT_UI1) || !typed("ResponderAddress", VT_UI1) ||
            !typed("RequestDataSize", VT_I4) || !typed("RequestData", VT_ARRAY | VT_UI1))
            return WBEM_E_INVALID_PARAMETER;
        bmc::Request request;
        request.cmd = in["Command"]["v"].get<uint8_t>();
        request.netfn = in["NetworkFunction"]["v"].get<uint8_t>();
        request.lun = in["Lun"]["v"].get<uint8_t>();
        request.responder = in["ResponderAddress"]["v"].get<uint8_t>();
        // The length comes from the array itself; RequestDataSize is checked for its type but its
        // value is not used.
        request.data = in["RequestData"]["v"].get<std::vector<uint8_t>>();
        // A hang or a delay holds the call here; a failure never reaches the BMC. A short
        // transfer keeps that many bytes of the answer (the completion code counts, and stays).
        const faults::Action fault =
            SIM_FAULT_POINT("wmi.ExecMethod", {{"method", utf16_to_utf8(bstr_text(strMethodName))},
                                               {"netfn", request.netfn},
                                               {"cmd", request.cmd},
                                               {"responder", request.responder}});
        if (const HRESULT failed = fault_code(fault)) return failed;
        // The reply has at least one byte, which the use of reply[0] below depends on.
        std::vector<uint8_t> reply = bmc_answer(request);  // completion code first
        // A short transfer may report another size than it holds ("reported" in its action):
        // a provider that claims more bytes than it returns.
        int32_t reported = static_cast<int32_t>(reply.size());
        if (fault.kind == faults::Kind::short_transfer) {
            // With n = 5, a 13-byte reply keeps its first 5 bytes and reports 5 unless the rule
            // says otherwise; n = 0 keeps the completion code alone. An n at or above the reply's
            // size cuts nothing.
            if (fault.n < reply.size()) reply.resize(std::max<size_t>(1, fault.n));
            reported = fault.params.value("reported", static_cast<int32_t>(reply.size()));
        }
        *ppOutParams =
            new ClassObject({{"CompletionCode", {{"vt", VT_UI1}, {"v", reply[0]}}},
                             {"ResponseDataSize", {{"vt", VT_I4}, {"v", reported}}},
                             {"ResponseData", {{"vt", VT_ARRAY | VT_UI1}, {"v", reply}}}});
        return WBEM_S_NO_ERROR;
    }
    HRESULT ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                            IWbemObjectSink*) override {
        return E_NOTIMPL;
    }

  private:
    bool cimv2_;
};

class Locator : public Counted<IWbemLocator> {
  public:
    Locator() : Counted("IWbemLocator") {}
    // The user, password and other connection settings are ignored. The fault point sees the
    // namespace as the caller wrote it, before the name is checked, so a rule can also act on an
    // unknown one.
    HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, LONG,
                          const BSTR, IWbemContext*, IWbemServices** ppNamespace) override {
        if (!ppNamespace) return WBEM_E_INVALID_PARAMETER;
        *ppNamespace = nullptr;
        const std::u16string ns = bstr_text(strNetworkResource);
        if (const HRESULT failed = fault_code(
                SIM_FAULT_POINT("wmi.ConnectServer", {{"namespace", utf16_to_utf8(ns)}})))
            return failed;
        if (iequals(ns, u"ROOT\\CIMV2"))
            *ppNamespace = new Services(true);
        else if (iequals(ns, u"ROOT\\WMI"))
            *ppNamespace = new Services(false);
        else
            return WBEM_E_INVALID_NAMESPACE;
        return WBEM_S_NO_ERROR;
    }
};

}  // namespace

// The single reference passes to the caller, which for CoCreateInstance is the client.
IWbemLocator* make_locator() { return new Locator(); }

// Collects the leaks under the mutex and emits the traces after releasing it, so tracing does not
// hold up the creation or release of objects.
void check_leaks_at_teardown() {
    std::vector<LeakedObject> found;
    {
        std::lock_guard lock(objects().mutex);
        for (auto& [address, object] : objects().live) {
            (void)address;
            // COM can be started and torn down several times in a process; an object that outlives
            // more than one teardown is reported at the first only.
            if (object.reported) continue;
            object.reported = true;
            // Records the reference count as it is now, so the report does not depend on the
            // object living on.
            found.push_back({object.kind, static_cast<uint32_t>(object.refs->load())});
        }
        objects().leaks.insert(objects().leaks.end(), found.begin(), found.end());
    }
    for (const auto& leak : found)
        trace::emit("wmi.leak", {{"object", leak.kind}, {"refs", leak.refs}});
}

// Includes objects already reported as leaked, since they stay in the table until they are
// destroyed.
size_t live_objects() {
    std::lock_guard lock(objects().mutex);
    return objects().live.size();
}

// Returns a copy, so the caller can read it while another teardown adds entries.
std::vector<LeakedObject> leaks() {
    std::lock_guard lock(objects().mutex);
    return objects().leaks;
}

// Empties the list only. Objects still alive keep their reported mark and do not show up again at
// the next teardown.
void clear_leaks() {
    std::lock_guard lock(objects().mutex);
    objects().leaks.clear();
}

}  // namespace lumra::sim::wmi

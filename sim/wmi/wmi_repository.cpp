// The WMI repository of the simulated host: the locator, the namespaces "ROOT\CIMV2" and
// "ROOT\WMI", "SELECT * FROM <class>" queries and the instances' text properties, all read from
// the machine description's "wmi" section ({"<class>": [{"<property>": "<text>", ...}, ...]}).
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <lumrasim/bmc.h>
#include <lumrasim/machine.h>
#include <lumrasim/text.h>

#include "wmi_internal.h"

namespace lumra::sim::wmi {

std::vector<uint8_t> bmc_answer(const bmc::Request& request);

namespace {

using json = nlohmann::json;

std::u16string bstr_text(const BSTR text) {
    return text ? std::u16string(text, SysStringLen(text)) : std::u16string();
}

template <class Interface>
class Counted : public Interface {
  public:
    HRESULT QueryInterface(REFIID, void** ppvObject) override {
        if (ppvObject) *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    virtual ~Counted() = default;

  private:
    std::atomic<ULONG> refs_{1};
};

// One instance: its properties as texts.
class ClassObject : public Counted<IWbemClassObject> {
  public:
    explicit ClassObject(json properties, bool ipmi_class = false)
        : properties_(std::move(properties)), ipmi_class_(ipmi_class) {}
    const json& properties() const { return properties_; }

    HRESULT Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG*) override {
        if (!wszName || !pVal) return WBEM_E_INVALID_PARAMETER;
        const std::string name = utf16_to_utf8(wszName);
        for (const auto& [key, value] : properties_.items()) {
            if (!iequals(key, name)) continue;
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

class Enumerator : public Counted<IEnumWbemClassObject> {
  public:
    explicit Enumerator(std::vector<json> instances) : instances_(std::move(instances)) {}

    HRESULT Next(LONG, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) override {
        if (!apObjects || !puReturned) return WBEM_E_INVALID_PARAMETER;
        ULONG n = 0;
        while (n < uCount && next_ < instances_.size())
            apObjects[n++] = new ClassObject(instances_[next_++]);
        *puReturned = n;
        return n == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }
    HRESULT Reset() override {
        next_ = 0;
        return WBEM_S_NO_ERROR;
    }
    HRESULT NextAsync(ULONG, IWbemObjectSink*) override { return E_NOTIMPL; }
    HRESULT Clone(IEnumWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT Skip(LONG, ULONG) override { return E_NOTIMPL; }

  private:
    std::vector<json> instances_;
    size_t next_ = 0;
};

constexpr const char* kIpmiPath = "Microsoft_IPMI.InstanceName=\"ROOT\\\\SYSTEM\\\\0001_0\"";

bool ipmi_present() {
    const json& bmc = current_machine().bmc;
    return bmc.is_object() && bmc.value("present", false);
}

class Services : public Counted<IWbemServices> {
  public:
    explicit Services(bool cimv2) : cimv2_(cimv2) {}

    HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG, IWbemContext*,
                      IEnumWbemClassObject** ppEnum) override {
        if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        static const std::u16string kPrefix = u"select * from ";
        const std::u16string query = bstr_text(strQuery);
        if (!iequals(bstr_text(strQueryLanguage), u"WQL") || query.size() <= kPrefix.size() ||
            !iequals(query.substr(0, kPrefix.size()), kPrefix))
            return WBEM_E_INVALID_QUERY;
        const std::string cls = utf16_to_utf8(query.substr(kPrefix.size()));
        if (cls.find_first_of(" \t") != std::string::npos) return WBEM_E_INVALID_QUERY;
        std::vector<json> instances;
        if (cimv2_) {
            const json& repository = current_machine().wmi;
            for (const auto& [name, list] : repository.items())
                if (iequals(name, cls) && list.is_array())
                    for (const auto& instance : list) instances.push_back(instance);
        }
        *ppEnum = new Enumerator(std::move(instances));
        return WBEM_S_NO_ERROR;
    }

    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                          IWbemCallResult**) override {
        return E_NOTIMPL;
    }
    HRESULT CancelAsyncCall(IWbemObjectSink*) override { return E_NOTIMPL; }
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return E_NOTIMPL; }
    HRESULT GetObject(const BSTR strObjectPath, LONG, IWbemContext*, IWbemClassObject** ppObject,
                      IWbemCallResult**) override {
        if (!ppObject) return WBEM_E_INVALID_PARAMETER;
        *ppObject = nullptr;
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
    HRESULT CreateInstanceEnum(const BSTR strFilter, LONG, IWbemContext*,
                               IEnumWbemClassObject** ppEnum) override {
        if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        if (cimv2_ || !ipmi_present() || !iequals(bstr_text(strFilter), u"Microsoft_IPMI"))
            return WBEM_E_NOT_FOUND;
        std::vector<json> instances;
        if (current_machine().bmc.value("instance", true))
            instances.push_back({{"__RelPath", kIpmiPath}});
        *ppEnum = new Enumerator(std::move(instances));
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
    HRESULT ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG, IWbemContext*,
                       IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                       IWbemCallResult**) override {
        if (!ppOutParams || !pInParams) return WBEM_E_INVALID_PARAMETER;
        *ppOutParams = nullptr;
        if (cimv2_ || !ipmi_present() || utf16_to_utf8(bstr_text(strObjectPath)) != kIpmiPath ||
            !iequals(bstr_text(strMethodName), u"RequestResponse"))
            return WBEM_E_NOT_FOUND;
        const json& in = static_cast<ClassObject*>(pInParams)->properties();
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
        request.data = in["RequestData"]["v"].get<std::vector<uint8_t>>();
        const std::vector<uint8_t> reply = bmc_answer(request);  // completion code first
        *ppOutParams = new ClassObject(
            {{"CompletionCode", {{"vt", VT_UI1}, {"v", reply[0]}}},
             {"ResponseDataSize", {{"vt", VT_I4}, {"v", static_cast<int32_t>(reply.size())}}},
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
    HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, LONG,
                          const BSTR, IWbemContext*, IWbemServices** ppNamespace) override {
        if (!ppNamespace) return WBEM_E_INVALID_PARAMETER;
        *ppNamespace = nullptr;
        const std::u16string ns = bstr_text(strNetworkResource);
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

IWbemLocator* make_locator() { return new Locator(); }

}  // namespace lumra::sim::wmi

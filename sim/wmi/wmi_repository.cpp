// The WMI repository of the simulated host: the locator, the namespaces "ROOT\CIMV2" and
// "ROOT\WMI", "SELECT * FROM <class>" queries and the instances' text properties, all read from
// the machine description's "wmi" section ({"<class>": [{"<property>": "<text>", ...}, ...]}).
#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <lumrasim/machine.h>
#include <lumrasim/text.h>

#include "wmi_internal.h"

namespace lumra::sim::wmi {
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
    explicit ClassObject(json properties) : properties_(std::move(properties)) {}

    HRESULT Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG*) override {
        if (!wszName || !pVal) return WBEM_E_INVALID_PARAMETER;
        const std::string name = utf16_to_utf8(wszName);
        for (const auto& [key, value] : properties_.items()) {
            if (!iequals(key, name)) continue;
            VariantInit(pVal);
            if (value.is_string()) {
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
    HRESULT Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return E_NOTIMPL; }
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
    HRESULT GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
        return E_NOTIMPL;
    }

  private:
    json properties_;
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
    HRESULT GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                      IWbemCallResult**) override {
        return WBEM_E_NOT_FOUND;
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
    HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override {
        return WBEM_E_NOT_FOUND;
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
    HRESULT ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                       IWbemClassObject**, IWbemCallResult**) override {
        return WBEM_E_NOT_FOUND;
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

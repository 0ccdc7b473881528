// The firewall's rules through INetFwPolicy2. COM is initialised for the
// life of the view on the calling thread and uninitialised once when the
// view closes, if the initialisation succeeded.
#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <cstdio>

#include "common/text.h"
#include "platform/firewall.h"
#include "platform/win32/wide.h"

namespace vdesk::platform {
namespace {

template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
};

std::string com_error_text(HRESULT hr) {
  std::string description;
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over a reference that the caller must release, which happens at the end of
  // this block; a result other than S_OK, such as S_FALSE when there is no error object, leaves
  // the description empty.
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text)) && text) {
      description = from_wide(std::wstring_view(text, SysStringLen(text))).value_or("");
      SysFreeString(text);
    }
    info->Release();
  }
  if (description.empty()) {
    wchar_t* buf = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0 && buf) description = utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
    if (buf) LocalFree(buf);
    // System message text usually ends with a line break, so it is trimmed. If neither source
    // gives any text, the result is the bare code in eight upper-case hex digits after 0x.
    // Otherwise the code follows in brackets.
    description = std::string(trim_unicode(description));
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  if (description.empty()) return code;
  return description + " (" + code + ")";
}

// Each property is read on its own. A getter that fails leaves that field at its FirewallRuleFacts
// default instead of failing the whole read.
FirewallRuleFacts read_facts(INetFwRule* rule) {
  FirewallRuleFacts f;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  if (SUCCEEDED(rule->get_Enabled(&enabled))) f.enabled = enabled != VARIANT_FALSE;
  NET_FW_ACTION action{};
  if (SUCCEEDED(rule->get_Action(&action))) f.action = static_cast<long>(action);
  NET_FW_RULE_DIRECTION direction{};
  if (SUCCEEDED(rule->get_Direction(&direction))) f.direction = static_cast<long>(direction);
  BSTR app = nullptr;
  if (SUCCEEDED(rule->get_ApplicationName(&app)) && app) {
    f.application_name = utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(app), SysStringLen(app)));
    SysFreeString(app);
  }
  return f;
}

class ComFirewallRules final : public FirewallRules {
 public:
  // Takes over one reference to each interface. `uninit` records whether this object owes the
  // thread's CoUninitialize.
  ComFirewallRules(bool uninit, INetFwPolicy2* policy, INetFwRules* rules)
      : uninit_(uninit), policy_(policy), rules_(rules) {}
  ~ComFirewallRules() override {
    rules_->Release();
    policy_->Release();
    // Both interfaces are released before COM is uninitialised, so none outlives COM on this
    // thread.
    if (uninit_) CoUninitialize();
  }

  // A name that cannot be converted to UTF-16 and a failed Item lookup both give nullopt, so a
  // missing rule looks the same as a failed lookup.
  std::optional<FirewallRuleFacts> rule_named(std::string_view name) override {
    const auto wide = to_wide(name);
    if (!wide) return std::nullopt;
    BSTR bname = SysAllocStringLen(wide->data(), static_cast<UINT>(wide->size()));
    ComPtr<INetFwRule> rule;
    const HRESULT hr = rules_->Item(bname, &rule.p);
    SysFreeString(bname);
    if (FAILED(hr) || !rule.p) return std::nullopt;
    return read_facts(rule.p);
  }

  // Items that are neither dispatch nor unknown pointers, or that are not INetFwRule, are skipped
  // without notice. A false from `visit` stops the walk early. A failing Next ends the walk as the
  // list's end would, and the call still succeeds.
  std::expected<void, std::string> each_rule(const std::function<bool(const FirewallRuleFacts&)>& visit) override {
    ComPtr<IUnknown> unknown;
    HRESULT hr = rules_->get__NewEnum(&unknown.p);
    if (FAILED(hr) || !unknown.p) return std::unexpected(com_error_text(FAILED(hr) ? hr : E_POINTER));
    ComPtr<IEnumVARIANT> walker;
    hr = unknown.p->QueryInterface(__uuidof(IEnumVARIANT), reinterpret_cast<void**>(&walker.p));
    if (FAILED(hr)) return std::unexpected(com_error_text(hr));
    for (;;) {
      VARIANT item;
      VariantInit(&item);
      ULONG fetched = 0;
      if (walker.p->Next(1, &item, &fetched) != S_OK || fetched == 0) {
        VariantClear(&item);
        break;
      }
      bool go_on = true;
      // The pointer is borrowed from the VARIANT without AddRef, so it is valid only until
      // VariantClear below.
      IUnknown* object = (item.vt == VT_DISPATCH)  ? static_cast<IUnknown*>(item.pdispVal)
                         : (item.vt == VT_UNKNOWN) ? item.punkVal
                                                   : nullptr;
      if (object) {
        ComPtr<INetFwRule> rule;
        if (SUCCEEDED(object->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(&rule.p))) && rule.p)
          go_on = visit(read_facts(rule.p));
      }
      VariantClear(&item);
      if (!go_on) break;
    }
    return {};
  }

 private:
  bool uninit_;
  INetFwPolicy2* policy_;
  INetFwRules* rules_;
};

}  // namespace

std::expected<std::unique_ptr<FirewallRules>, std::string> open_firewall_rules() {
  // S_FALSE means COM was already initialised on this thread, yet it still needs a matching
  // CoUninitialize. Any other result leaves `uninit` false, and the attempt goes on with whatever
  // COM state the thread already has.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool uninit = init == S_OK || init == S_FALSE;
  // The error text is taken before CoUninitialize because error info belongs to the thread's COM
  // state.
  auto fail = [&](HRESULT hr) {
    auto text = com_error_text(hr);
    if (uninit) CoUninitialize();
    return std::unexpected(std::move(text));
  };
  INetFwPolicy2* policy = nullptr;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_ALL, __uuidof(INetFwPolicy2),
                                reinterpret_cast<void**>(&policy));
  // A success that yields no object is reported as E_POINTER.
  if (FAILED(hr) || !policy) return fail(FAILED(hr) ? hr : E_POINTER);
  INetFwRules* rules = nullptr;
  hr = policy->get_Rules(&rules);
  if (FAILED(hr) || !rules) {
    policy->Release();
    return fail(FAILED(hr) ? hr : E_POINTER);
  }
  // On success the view owns both references and the duty to uninitialise.
  return std::make_unique<ComFirewallRules>(uninit, policy, rules);
}

}  // namespace vdesk::platform

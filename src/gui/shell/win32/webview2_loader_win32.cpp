// The Windows side of finding WebView2: the SDK's loader beside the program,
// the registry's and the file system's answers for the runtime rules, and the
// options an environment starts with.
#include "gui/shell/win32/webview2_loader_win32.h"

#include <algorithm>
#include <filesystem>

#include "gui/shell/win32/com_handler.h"
#include "gui/shell/win32/wide_text.h"
#include "platform/system.h"

namespace vdesk::shell::win32 {
namespace {

using namespace wv2;

// The options the environment starts with: the browser arguments when given,
// and the oldest runtime that has every interface this program calls.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::optional<std::wstring> args) : args_(std::move(args)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy(args_, value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return keep(value, args_); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return keep(value, language_); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override { return copy(target_, value); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override { return keep(value, target_); }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  // An unset option reads as null, as the runtime expects.
  static HRESULT copy(const std::optional<std::wstring>& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!text) return S_OK;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text->size() + 1) * sizeof(wchar_t)));
    if (!*out) return E_OUTOFMEMORY;
    std::copy(text->c_str(), text->c_str() + text->size() + 1, *out);
    return S_OK;
  }
  static HRESULT keep(LPCWSTR value, std::optional<std::wstring>& into) {
    into = value ? std::optional<std::wstring>(value) : std::nullopt;
    return S_OK;
  }
  std::optional<std::wstring> args_;
  std::optional<std::wstring> language_;
  std::optional<std::wstring> target_ = wide(kWebView2TargetVersion);
};

// Said whenever no runtime was found: what the user installs, and where.
const std::string kInstallRuntimeHint =
    ". Install the Microsoft Edge WebView2 Runtime: its Evergreen installer is published at " +
    std::string(kWebView2DownloadPage);
const std::string kNoRuntime(kNoWebView2Runtime);

std::string win32_failure(std::string_view call, LONG code) {
  return std::string(call) + " failed: Win32 error " + std::to_string(code);
}

// The runtime's folder as the registry names it (32-bit view, read only).
std::expected<std::optional<std::string>, std::string> read_runtime_folder(RegistryHive hive) {
  HKEY key = nullptr;
  const std::wstring path = wide(kWebView2ClientStateKey);
  LONG status = RegOpenKeyExW(hive == RegistryHive::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                              path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) return std::unexpected(win32_failure("RegOpenKeyExW", status));
  const std::wstring name = wide(kWebView2FolderValue);
  std::wstring text;
  DWORD bytes = 0;
  // The value may grow between the size and the read: ask again then.
  do {
    text.resize(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = RegGetValueW(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
  } while (status == ERROR_MORE_DATA);
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status == ERROR_UNSUPPORTED_TYPE) return std::unexpected(std::string("the value is not a string"));
  if (status != ERROR_SUCCESS) return std::unexpected(win32_failure("RegGetValueW", status));
  text.resize(wcsnlen(text.c_str(), text.size()));
  const auto utf8 = platform::from_wide(text);
  if (!utf8) return std::unexpected(std::string("the value is not valid UTF-16"));
  return *utf8;
}

bool regular_file(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The fixed-version runtime's folder the user named, as a full path: a
// relative one is taken from the program's folder, as the SDK's loader does.
std::optional<std::string> fixed_runtime_folder() {
  const auto value = platform::get_env(kWebView2FolderVariable);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path folder = platform::path_from_utf8(*value);
  if (folder.is_relative())
    if (const auto exe = platform::current_exe_path()) folder = exe->parent_path() / folder;
  return platform::path_to_utf8(folder);
}

}  // namespace

HRESULT Loader::create(LPCWSTR data_folder, const std::optional<std::wstring>& browser_args,
                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
  Ref<ICoreWebView2EnvironmentOptions> options(new EnvironmentOptions(browser_args));
  // The runtime found, joining a browser already running on the folder.
  if (!sdk) return runtime(true, static_cast<int>(runtime_type), data_folder, options.p, handler);
  return sdk(nullptr, data_folder, options.p, handler);
}

// WebView2Loader.dll beside the program when someone put it there (never
// from the current folder or PATH); else the installed Evergreen runtime's
// own library, loaded by its full path.
std::expected<Loader, std::string> find_loader() {
  constexpr wchar_t kLoader[] = L"WebView2Loader.dll";
  std::string beside_text = "WebView2Loader.dll";
  if (const auto exe = platform::current_exe_path()) {
    const std::filesystem::path beside = exe->parent_path() / kLoader;
    beside_text = platform::path_to_utf8(beside);
    if (HMODULE module = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
      Loader loader;
      loader.module = module;
      loader.sdk = reinterpret_cast<CreateEnvironmentWithOptionsFn>(
          reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentWithOptions)));
      const auto version = reinterpret_cast<GetAvailableBrowserVersionStringFn>(
          reinterpret_cast<void*>(GetProcAddress(module, kGetAvailableBrowserVersionString)));
      if (!loader.sdk || !version)
        return std::unexpected(kNoRuntime + ": " + beside_text + " lacks its entry points" + kInstallRuntimeHint);
      LPWSTR found = nullptr;
      const HRESULT hr = version(nullptr, &found);
      const std::string text = take_com_string(found);
      if (FAILED(hr) || text.empty())
        return std::unexpected(kNoRuntime + ": " + (FAILED(hr) ? hresult_text(hr) : "none is installed") +
                               kInstallRuntimeHint);
      return loader;
    }
  }
  WebView2Probe probe;
  probe.fixed_folder = fixed_runtime_folder();
  probe.read_folder = read_runtime_folder;
  probe.file_exists = regular_file;
  const auto runtime = find_webview2_runtime(probe);
  if (!runtime)
    return std::unexpected(kNoRuntime + ": " + beside_text + " is absent, and " + runtime.error() +
                           kInstallRuntimeHint);
  HMODULE module = LoadLibraryExW(wide(runtime->library).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module)
    return std::unexpected(std::string(kUnusableWebView2Runtime) + runtime->version + " could not be loaded: " +
                           win32_failure("LoadLibraryExW", static_cast<LONG>(GetLastError())) + " (" +
                           runtime->library + ")");
  Loader loader;
  loader.module = module;
  loader.runtime_type = runtime->type;
  loader.runtime = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(module, kCreateWebViewEnvironmentWithOptionsInternal)));
  if (!loader.runtime)
    return std::unexpected(std::string(kUnusableWebView2Runtime) + runtime->version + " lacks " +
                           std::string(kCreateWebViewEnvironmentWithOptionsInternal) + " (" + runtime->library + ")");
  return loader;
}

}  // namespace vdesk::shell::win32

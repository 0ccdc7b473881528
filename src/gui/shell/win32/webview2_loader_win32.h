// The way into WebView2 on this machine: the SDK's loader beside the
// program, else the installed (or fixed-version) runtime's own library, found
// by the rules of gui/shell/webview2_runtime.h with the registry and the file
// system read here.
#pragma once
#include <windows.h>

#include <expected>
#include <optional>
#include <string>

#include "gui/shell/webview2_runtime.h"
#include "gui/shell/win32/webview2.h"

namespace vdesk::shell::win32 {

// One of two ways into WebView2: the SDK's loader, or the runtime itself.
// Its library stays loaded for good.
struct Loader {
  HMODULE module = nullptr;
  wv2::CreateEnvironmentWithOptionsFn sdk = nullptr;
  wv2::CreateWebViewEnvironmentWithOptionsInternalFn runtime = nullptr;
  WebView2RuntimeType runtime_type = WebView2RuntimeType::installed;

  // Starts making an environment on `data_folder`, with the browser
  // arguments when given; `handler` gets it.
  HRESULT create(LPCWSTR data_folder, const std::optional<std::wstring>& browser_args,
                 wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;
};

// The error says what was looked for, and how to install a runtime.
std::expected<Loader, std::string> find_loader();

}  // namespace vdesk::shell::win32

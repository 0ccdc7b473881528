// The base of the COM objects the WebView2 host implements itself (the
// loader's environment options are one), and the completion and event
// handlers around a function built on it. Each answers IUnknown and its own
// interface id (COM's rule: the runtime may ask for either) and counts its
// references across threads. No exception leaves a handler's Invoke.
#pragma once
#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "gui/shell/win32/com_ref.h"
#include "gui/shell/win32/webview2.h"
#include "platform/stderr_line.h"
#include "platform/system.h"

namespace vdesk::shell::win32 {

// IUnknown for an object that implements the one interface I.
template <class I>
class ComObject : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, wv2::IidOf<I>::value)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// Where a handler's exception is told; empty: standard error.
using HandlerLog = std::function<void(const std::string& line)>;

// Tells a failure that was caught before it reached the system's frames,
// to `log` or else standard error; never throws.
inline void tell_handler_failure(const HandlerLog& log, std::string_view what, std::string_view why) noexcept {
  try {
    const std::string line = std::string(what) + std::string(why);
    if (log)
      log(line);
    else
      platform::print_line(line);
  } catch (...) {
  }
}

// A completion or event handler around a function.
template <class I, class... A>
class Handler final : public ComObject<I> {
 public:
  Handler(std::function<HRESULT(A...)> f, HandlerLog log) : f_(std::move(f)), log_(std::move(log)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override {
    // The runtime may let go of its reference while the call runs (a Close
    // inside it): this one keeps the function and what it holds alive.
    this->AddRef();
    Ref<I> alive(this);
    // An exception thrown into the runtime's frames would end the process.
    try {
      return f_ ? f_(a...) : S_OK;
    } catch (const std::exception& e) {
      told(e.what());
    } catch (...) {
      told("an exception of unknown type");
    }
    return E_UNEXPECTED;
  }

 private:
  void told(const char* what) noexcept { tell_handler_failure(log_, "a WebView2 handler failed: ", what); }
  std::function<HRESULT(A...)> f_;
  HandlerLog log_;
};

template <class I, class... A, class F>
Ref<I> handler(F&& f, HandlerLog log = {}) {
  return Ref<I>(new Handler<I, A...>(std::function<HRESULT(A...)>(std::forward<F>(f)), std::move(log)));
}

}  // namespace vdesk::shell::win32

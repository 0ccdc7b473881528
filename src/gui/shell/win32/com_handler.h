// The COM objects the WebView2 host implements itself: completion and event
// handlers around a function, and the environment's options. Each answers
// IUnknown and its own interface id (COM's rule: the runtime may ask for
// either) and counts its references across threads.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

#include "gui/shell/win32/com_ref.h"
#include "gui/shell/win32/webview2.h"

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

// A completion or event handler around a function.
template <class I, class... A>
class Handler final : public ComObject<I> {
 public:
  explicit Handler(std::function<HRESULT(A...)> f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return f_ ? f_(a...) : S_OK; }

 private:
  std::function<HRESULT(A...)> f_;
};

template <class I, class... A, class F>
Ref<I> handler(F&& f) {
  return Ref<I>(new Handler<I, A...>(std::function<HRESULT(A...)>(std::forward<F>(f))));
}

}  // namespace vdesk::shell::win32

// One reference to a COM object, released when the holder goes.
#pragma once
#include <utility>

namespace vdesk::shell::win32 {

template <class I>
struct Ref {
  I* p = nullptr;
  Ref() = default;
  // Takes over a reference the caller already owns.
  explicit Ref(I* raw) : p(raw) {}
  Ref(const Ref& o) : p(o.p) {
    if (p) p->AddRef();
  }
  Ref& operator=(Ref o) {
    std::swap(p, o.p);
    return *this;
  }
  ~Ref() {
    if (p) p->Release();
  }
  I* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  // For a call that hands out a new reference.
  I** out() {
    if (p) p->Release();
    p = nullptr;
    return &p;
  }
};

}  // namespace vdesk::shell::win32

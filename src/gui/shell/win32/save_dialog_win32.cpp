#include "gui/shell/win32/save_dialog_win32.h"

#include <windows.h>
#include <shobjidl.h>

#include "gui/shell/win32/com_ref.h"
#include "platform/win32/wide.h"

namespace vdesk::shell::win32 {
namespace {

// The dialog wants a single-threaded apartment. The shell's main thread
// normally has one already; otherwise one is opened for this call only.
class Apartment {
 public:
  Apartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~Apartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

 private:
  HRESULT hr_;
};

}  // namespace

std::optional<std::filesystem::path> run_save_dialog(const std::string& proposed_name, void* owner) {
  const auto name = platform::to_wide(proposed_name);
  if (!name) return std::nullopt;
  // Declared first, so every object below is released before it closes.
  Apartment apartment;
  Ref<IFileSaveDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                              reinterpret_cast<void**>(dialog.out()))) ||
      !dialog)
    return std::nullopt;
  if (FAILED(dialog->SetFileName(name->c_str()))) return std::nullopt;
  // Cancelling is HRESULT_FROM_WIN32(ERROR_CANCELLED): no path, as any failure.
  if (FAILED(dialog->Show(static_cast<HWND>(owner)))) return std::nullopt;
  Ref<IShellItem> item;
  if (FAILED(dialog->GetResult(item.out())) || !item) return std::nullopt;
  PWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return std::nullopt;
  std::filesystem::path chosen(path);
  CoTaskMemFree(path);
  return chosen;
}

}  // namespace vdesk::shell::win32

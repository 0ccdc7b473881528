// The Windows backend's tray: one Shell_NotifyIconW icon with its popup menu,
// whose messages reach the application through its host window.
#include <windows.h>
#include <shellapi.h>

#include "gui/shell/win32/win32_backend.h"
#include "gui/shell/win32/win32_shell_testing.h"

namespace vdesk::shell::win32 {
namespace {

// Menu item i gets command id kFirstMenuId + i, so the third item (i = 2) is 1002; menu_command
// and menu_command_of invert this mapping.
constexpr UINT kFirstMenuId = 1000;

// Builds an HICON from packed RGBA rows of width * height * 4 bytes; a zero dimension or a short
// buffer gives nullptr, and create_tray then uses the stock application icon.
HICON icon_from_rgba(const TrayIcon& icon) {
  if (!icon.width || !icon.height || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height);  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  // With BI_BITFIELDS and these masks, each 32-bit pixel sits in memory as B, G, R, A bytes, so
  // the loop below swaps red and blue.
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  // The screen DC only supplies a format reference and is released at once; bits receives the
  // pixel memory the loop writes into.
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Source offsets 0..3 (R, G, B, A) go to destination offsets 2, 1, 0, 3; opaque red 255,0,0,255
  // is stored as 0,0,255,255.
  for (std::size_t i = 0; i < std::size_t{icon.width} * icon.height; ++i) {
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  // CreateIconIndirect copies both bitmaps into the icon, so they are deleted right after and only
  // the HICON is kept.
  HICON result = CreateIconIndirect(&info);
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  return result;
}

}  // namespace

// Builds the whole menu before touching the shell, so a failing item leaves nothing behind; if
// NIM_ADD fails, the menu and any custom icon are destroyed. On success the options are copied and
// the menu and icon handles are kept until remove_tray.
Result Win32App::create_tray(const TrayOptions& options) {
  if (tray_) return std::unexpected(std::string("the tray exists already"));
  HMENU menu = CreatePopupMenu();
  if (!menu) return std::unexpected(win32_error("CreatePopupMenu"));
  for (std::size_t i = 0; i < options.menu.size(); ++i) {
    const auto& item = options.menu[i];
    const std::wstring text = wide(item.text);
    // Disabled items are grayed rather than left out, so index i still maps to id kFirstMenuId +
    // i.
    const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    if (!AppendMenuW(menu, flags, kFirstMenuId + i, text.c_str())) {
      const std::string error = "cannot create the menu item " + item.id + ": " + win32_error("AppendMenuW");
      DestroyMenu(menu);
      return std::unexpected(error);
    }
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = host_;
  data.uID = kTrayId;
  // Under NOTIFYICON_VERSION_4 the standard tooltip appears only with NIF_SHOWTIP.
  data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_ICON | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayMessage;
  HICON icon = options.icon ? icon_from_rgba(*options.icon) : nullptr;
  // The stock icon from LoadIconW is shared and is not stored; only a custom icon goes to
  // tray_icon_ for later destruction.
  data.hIcon = icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
  const std::wstring tip = wide(options.tooltip);
  // At most size - 1 characters are copied and the last slot stays zero from the value-initialised
  // struct, so a long tooltip is cut but stays terminated.
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) {
    const std::string error = win32_error("Shell_NotifyIconW");
    DestroyMenu(menu);
    if (icon) DestroyIcon(icon);
    return std::unexpected(error);
  }
  // Version 4 puts the mouse message in the low word of lParam and adds WM_CONTEXTMENU for the
  // menu request; a failure of this call is ignored.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  tray_ = std::make_unique<TrayOptions>(options);
  tray_menu_ = menu;
  tray_icon_ = icon;
  return {};
}

// Turns a shell notification code into a TrayIconEvent for on_icon_event; unlisted codes are
// dropped, and so is every code when no tray exists.
void Win32App::tray_mouse(UINT message) {
  if (!tray_) return;
  TrayIconEvent event;
  switch (message) {
    case WM_LBUTTONUP: event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up}; break;
    case WM_LBUTTONDOWN: event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::down}; break;
    case WM_LBUTTONDBLCLK: event = {TrayIconEvent::Kind::double_click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up}; break;
    case WM_RBUTTONDOWN: event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::right, TrayIconEvent::ButtonState::down}; break;
    case WM_RBUTTONUP: event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::right, TrayIconEvent::ButtonState::up}; break;
    case WM_CONTEXTMENU: {
      // The icon's menu request (right button or keyboard), which the shell
      // sends after the button's own messages: the menu opens here only.
      POINT at{};
      GetCursorPos(&at);
      // Without the foreground switch the menu does not close on a click elsewhere; the WM_NULL
      // post afterwards lets the next opening behave. The chosen item arrives as WM_COMMAND at
      // host_, because TPM_RETURNCMD is not set.
      SetForegroundWindow(host_);
      TrackPopupMenu(tray_menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, host_, nullptr);
      PostMessageW(host_, WM_NULL, 0, 0);
      return;
    }
    case WM_MOUSEMOVE: event.kind = TrayIconEvent::Kind::move; break;
    default: return;
  }
  if (tray_->on_icon_event) tray_->on_icon_event(*this, event);
}

// For three items, id 1002 gives index 2, while ids outside [1000, 1003) return false. The item id
// is copied before the callback, because the callback may remove the tray.
bool Win32App::menu_command(UINT id) {
  if (!tray_ || id < kFirstMenuId || id >= kFirstMenuId + tray_->menu.size()) return false;
  const std::string item = tray_->menu[id - kFirstMenuId].id;
  if (tray_->on_menu_event) tray_->on_menu_event(*this, item);
  return true;
}

// A linear search in which the first matching id wins when ids repeat.
std::optional<UINT> Win32App::menu_command_of(std::string_view id) const {
  if (!tray_) return std::nullopt;
  for (std::size_t i = 0; i < tray_->menu.size(); ++i)
    if (tray_->menu[i].id == id) return static_cast<UINT>(kFirstMenuId + i);
  return std::nullopt;
}

// NIM_DELETE needs only the window and uID that identify the icon; resetting tray_ last makes
// tray_mouse and menu_command ignore later messages.
void Win32App::remove_tray() {
  if (!tray_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = host_;
  data.uID = kTrayId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  if (tray_menu_) DestroyMenu(tray_menu_);
  if (tray_icon_) DestroyIcon(tray_icon_);
  tray_.reset();
}

// Behaves like a user's menu choice; false when the app is not a Win32App or no item has this id.
bool activate_tray_item(App& app, std::string_view id) {
  auto* w = dynamic_cast<Win32App*>(&app);
  if (!w) return false;
  const auto command = w->menu_command_of(id);
  if (!command) return false;
  // Through the host window, as the menu's own WM_COMMAND arrives.
  SendMessageW(w->host(), WM_COMMAND, MAKEWPARAM(*command, 0), 0);
  return true;
}

bool click_tray_icon(App& app) {
  auto* w = dynamic_cast<Win32App*>(&app);
  if (!w || !w->has_tray()) return false;
  // Sends the version-4 notification for a left-button release: the low word of lParam carries
  // WM_LBUTTONUP.
  SendMessageW(w->host(), kTrayMessage, kTrayId, MAKELPARAM(WM_LBUTTONUP, kTrayId));
  return true;
}

}  // namespace vdesk::shell::win32

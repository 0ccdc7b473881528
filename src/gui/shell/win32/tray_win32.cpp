// The Windows backend's tray: one Shell_NotifyIconW icon with its popup menu,
// whose messages reach the application through its host window.
#include <windows.h>
#include <shellapi.h>

#include "gui/shell/win32/backend_win32.h"
#include "gui/shell/win32/shell_win32_testing.h"
#include "platform/stderr_line.h"
#include "platform/system.h"

namespace vdesk::shell::win32 {
namespace {

// Menu item i gets the command id 1000 + i. menu_command and menu_command_of turn an id back into
// an index by subtracting this base, so an id below it or past the last item belongs to no tray
// item.
constexpr UINT kFirstMenuId = 1000;

// Returns null when the width or height is zero, or when the buffer holds fewer than width *
// height * 4 bytes; a 16 x 16 icon, for example, needs 1024 bytes. On null, add_tray_icon falls
// back to the stock application icon, so a bad image never fails the tray.
HICON icon_from_rgba(const TrayIcon& icon) {
  if (!icon.width || !icon.height || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(icon.width);
  header.bV5Height = -static_cast<LONG>(icon.height);  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  // With BI_BITFIELDS and these masks, each 32-bit pixel sits in memory as blue, green, red,
  // alpha. That is why the copy below swaps bytes 0 and 2 of every RGBA pixel.
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  // The screen DC is only needed to create the section, so it is released before the result is
  // checked.
  ReleaseDC(nullptr, dc);
  if (!colour || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Pixel i takes bytes 4i..4i+3. Red and blue trade places, while green and alpha stay where they
  // are.
  for (std::size_t i = 0; i < std::size_t{icon.width} * icon.height; ++i) {
    out[i * 4 + 0] = icon.rgba[i * 4 + 2];
    out[i * 4 + 1] = icon.rgba[i * 4 + 1];
    out[i * 4 + 2] = icon.rgba[i * 4 + 0];
    out[i * 4 + 3] = icon.rgba[i * 4 + 3];
  }
  // CreateIconIndirect needs a monochrome mask beside the colour bitmap. With a 32-bit colour
  // bitmap, the alpha channel gives the transparency.
  HBITMAP mask = CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON result = CreateIconIndirect(&info);
  // Both bitmaps are deleted whether or not the icon was made, because CreateIconIndirect keeps
  // its own copies.
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  return result;
}

}  // namespace

// Refuses a second tray. The menu is built in full before any member is set, so a failed item
// destroys the menu and leaves the app with no tray. A failed icon conversion is not an error.
Result Win32App::create_tray(const TrayOptions& options) {
  if (tray_) return std::unexpected(std::string("the tray exists already"));
  HMENU menu = CreatePopupMenu();
  if (!menu) return std::unexpected(win32_error("CreatePopupMenu"));
  for (std::size_t i = 0; i < options.menu.size(); ++i) {
    const auto& item = options.menu[i];
    const std::wstring text = wide(item.text);
    const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    // Ids follow the item's position, so the third item, at index 2, gets 1002. The item's own
    // string id is kept only in the copied options.
    if (!AppendMenuW(menu, flags, kFirstMenuId + i, text.c_str())) {
      const std::string error = "cannot create the menu item " + item.id + ": " + win32_error("AppendMenuW");
      DestroyMenu(menu);
      return std::unexpected(error);
    }
  }
  HICON icon = options.icon ? icon_from_rgba(*options.icon) : nullptr;
  // A copy of the options is kept, since the tooltip, the menu ids and the event handlers are read
  // from it later.
  tray_ = std::make_unique<TrayOptions>(options);
  tray_menu_ = menu;
  tray_icon_ = icon;
  // At log-on the taskbar may not be up yet: the tray lives on without its
  // icon, which comes when the taskbar does.
  show_tray_icon("at start");
  return {};
}

// When notify_icon_ is set, every add, modify, version and delete request goes to it instead of
// the shell.
bool Win32App::notify(DWORD message, NOTIFYICONDATAW& data) {
  return notify_icon_ ? notify_icon_(message, &data) : Shell_NotifyIconW(message, &data) != FALSE;
}

// Returns whether the shell holds the icon now. The icon is named by host_ and kTrayId, and its
// mouse messages come back to host_ as kTrayMessage. The tooltip is cut to the buffer's size minus
// one; the zeroed struct keeps the last character a terminator.
bool Win32App::add_tray_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = host_;
  data.uID = kTrayId;
  data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_ICON | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = tray_icon_ ? tray_icon_ : LoadIconW(nullptr, IDI_APPLICATION);
  const std::wstring tip = wide(tray_->tooltip);
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  // Clearing the last error first lets a failure that sets no error of its own be told apart
  // below.
  SetLastError(ERROR_SUCCESS);
  if (!notify(NIM_ADD, data)) {
    // The call often fails without saying why.
    const std::string error = GetLastError() ? win32_error("Shell_NotifyIconW") : "Shell_NotifyIconW refused it";
    // Still there from before (a taskbar that announced itself again): it
    // takes the icon's data as it is.
    if (!notify(NIM_MODIFY, data)) {
      platform::print_line("the tray icon could not be added: " + error);
      return false;
    }
  }
  // Asks for version-4 callbacks, in which the low word of the message's lParam carries the mouse
  // event. click_tray_icon builds its lParam the same way. The result of this request is not
  // checked.
  data.uVersion = NOTIFYICON_VERSION_4;
  notify(NIM_SETVERSION, data);
  return true;
}

namespace {
// The waits before each further try once an add has failed.
constexpr UINT kTrayRetryDelaysMs[] = {1000, 2000, 4000, 8000, 16000};
}  // namespace

// Starts the retry cycle afresh: any pending timer is killed, the count goes back to zero, and one
// add is tried at once. On failure the timer is armed with the first delay of 1000 ms. The why
// text only colours the log line.
void Win32App::show_tray_icon(const char* why) {
  if (!tray_) return;
  KillTimer(host_, kTrayRetryTimer);
  tray_retries_ = 0;
  tray_icon_shown_ = add_tray_icon();
  if (tray_icon_shown_) return;
  platform::print_line(std::string("tray icon not added ") + why + "; trying again in " +
                       std::to_string(kTrayRetryDelaysMs[0] / 1000) + " s");
  SetTimer(host_, kTrayRetryTimer, kTrayRetryDelaysMs[0], nullptr);
}

// Runs when the retry timer fires. The timer is killed first because a Windows timer repeats until
// killed. Tries run 1, 2, 4, 8 and 16 s apart. After the fifth failed retry, ++tray_retries_
// reaches 5 and the cycle stops, leaving taskbar_created to start it again.
void Win32App::retry_tray_icon() {
  KillTimer(host_, kTrayRetryTimer);
  if (!tray_ || tray_icon_shown_) return;
  tray_icon_shown_ = add_tray_icon();
  if (tray_icon_shown_) {
    // tray_retries_ counts the failed retries, so success on the second timer gives 1 + 1 and logs
    // "after 2 retries".
    platform::print_line("tray icon added after " + std::to_string(tray_retries_ + 1) +
                         (tray_retries_ ? " retries" : " retry"));
    return;
  }
  if (++tray_retries_ >= std::size(kTrayRetryDelaysMs)) {
    platform::print_line("tray icon still not added; waiting for the taskbar to start");
    return;
  }
  SetTimer(host_, kTrayRetryTimer, kTrayRetryDelaysMs[tray_retries_], nullptr);
}

// Runs when a new taskbar appears.
void Win32App::taskbar_created() {
  if (!tray_) return;
  // A new taskbar has none of the old icons.
  tray_icon_shown_ = false;
  show_tray_icon("after the taskbar started");
}

// Turns the shell's mouse messages for the icon into TrayIconEvent values for on_icon_event.
// WM_MOUSEMOVE sets only the kind, so its button fields keep the event's defaults. A double-click
// is reported with the up state, and any other message is dropped.
void Win32App::tray_mouse(UINT message) {
  if (!tray_) return;
  TrayIconEvent event;
  switch (message) {
    case WM_LBUTTONUP:
      event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up};
      break;
    case WM_LBUTTONDOWN:
      event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::down};
      break;
    case WM_LBUTTONDBLCLK:
      event = {TrayIconEvent::Kind::double_click, TrayIconEvent::Button::left, TrayIconEvent::ButtonState::up};
      break;
    case WM_RBUTTONDOWN:
      event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::right, TrayIconEvent::ButtonState::down};
      break;
    case WM_RBUTTONUP:
      event = {TrayIconEvent::Kind::click, TrayIconEvent::Button::right, TrayIconEvent::ButtonState::up};
      break;
    case WM_CONTEXTMENU: {
      // The icon's menu request (right button or keyboard), which the shell
      // sends after the button's own messages: the menu opens here only.
      POINT at{};
      GetCursorPos(&at);
      // Making the host foreground before the menu, and posting WM_NULL after it, lets the menu
      // close when the user clicks elsewhere.
      SetForegroundWindow(host_);
      // A chosen item comes back to host_ as WM_COMMAND, which reaches menu_command.
      TrackPopupMenu(tray_menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, host_, nullptr);
      PostMessageW(host_, WM_NULL, 0, 0);
      return;
    }
    case WM_MOUSEMOVE:
      event.kind = TrayIconEvent::Kind::move;
      break;
    default:
      return;
  }
  if (tray_->on_icon_event) tray_->on_icon_event(*this, event);
}

// Returns false for any id outside this tray's range, so the caller can handle it some other way.
// With three items, 1000 to 1002 map to indexes 0 to 2, and 1003 is refused.
bool Win32App::menu_command(UINT id) {
  if (!tray_ || id < kFirstMenuId || id >= kFirstMenuId + tray_->menu.size()) return false;
  // The id is copied before the handler runs, so a handler that removes the tray leaves no
  // dangling reference.
  const std::string item = tray_->menu[id - kFirstMenuId].id;
  if (tray_->on_menu_event) tray_->on_menu_event(*this, item);
  return true;
}

// The inverse of menu_command. If two items share an id, the first one wins.
std::optional<UINT> Win32App::menu_command_of(std::string_view id) const {
  if (!tray_) return std::nullopt;
  for (std::size_t i = 0; i < tray_->menu.size(); ++i)
    if (tray_->menu[i].id == id) return static_cast<UINT>(kFirstMenuId + i);
  return std::nullopt;
}

// The icon is deleted from the shell only if it is shown. When a retry cycle gave up, no delete is
// sent.
void Win32App::remove_tray() {
  if (!tray_) return;
  KillTimer(host_, kTrayRetryTimer);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = host_;
  data.uID = kTrayId;
  if (tray_icon_shown_) notify(NIM_DELETE, data);
  if (tray_menu_) DestroyMenu(tray_menu_);
  if (tray_icon_) DestroyIcon(tray_icon_);
  tray_.reset();
}

// Returns false when the app is not a Win32App or no item has this id.
bool activate_tray_item(App& app, std::string_view id) {
  auto* w = dynamic_cast<Win32App*>(&app);
  if (!w) return false;
  const auto command = w->menu_command_of(id);
  if (!command) return false;
  // Through the host window, as the menu's own WM_COMMAND arrives.
  SendMessageW(w->host(), WM_COMMAND, MAKEWPARAM(*command, 0), 0);
  return true;
}

void* native_host(App& app) {
  auto* w = dynamic_cast<Win32App*>(&app);
  return w ? w->host() : nullptr;
}

// Stands in for a left-button release on the icon. The lParam uses the version-4 layout, with the
// event in the low word, so tray_mouse sees WM_LBUTTONUP.
bool click_tray_icon(App& app) {
  auto* w = dynamic_cast<Win32App*>(&app);
  if (!w || !w->has_tray()) return false;
  SendMessageW(w->host(), kTrayMessage, kTrayId, MAKELPARAM(WM_LBUTTONUP, kTrayId));
  return true;
}

}  // namespace vdesk::shell::win32

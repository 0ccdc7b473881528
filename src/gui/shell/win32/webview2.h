// Our own declarations of the Edge WebView2 COM interfaces the Windows shell
// uses, of the SDK loader's two entry points and of the runtime's own one. Only what the shell calls is
// named; every interface still lists its whole vtable in order (unused slots
// as `Unused*` placeholders), since a COM call goes by slot. Each interface
// follows the version named beside it; later versions only append slots.
//
// Include after <windows.h> (and <objidl.h> for IStream).
#pragma once
#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

namespace vdesk::shell::win32::wv2 {

// A vtable slot the shell never calls.
#define VDESK_WV2_UNUSED(n) virtual HRESULT STDMETHODCALLTYPE Unused##n() = 0

// Filled in by each add_ call. The matching remove_ slots are placeholders, so no token is ever
// handed back here.
struct EventRegistrationToken {
  __int64 value;
};

// Int-backed, so each enum passes as a 32-bit value in a COM call. Only the values the shell names
// are listed.
enum WebResourceContext : int { kWebResourceContextAll = 0 };
enum CapturePreviewImageFormat : int { kCapturePreviewPng = 0 };
enum MoveFocusReason : int { kMoveFocusProgrammatic = 0, kMoveFocusNext = 1, kMoveFocusPrevious = 2 };
// The value comes straight from the runtime, so a kind past these three can arrive and must be
// handled as unknown.
enum ProcessFailedKind : int {
  kBrowserProcessExited = 0,
  kRenderProcessExited = 1,
  kRenderProcessUnresponsive = 2,
  // Later kinds (frames, utilities, GPU...) follow; none needs more than a log line.
};

// Forward declarations, because the handlers below take these types before they are defined.
struct ICoreWebView2;
struct ICoreWebView2Environment;
struct ICoreWebView2Controller;

// ---- completion and event handlers (1.0.622) --------------------------------------

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Called once with the outcome of creating the environment. The environment pointer is only of
  // use when result is a success code. Like every handler interface here, the shell implements it,
  // and its IID comes from IidOf below.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Called once with the outcome of creating the controller. The controller pointer is only of use
  // on success.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // result_json holds the script's result as JSON text.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR result_json) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // id names the script that was added. Its remove slot is a placeholder, so the id has no further
  // use here.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};
struct ICoreWebView2CapturePreviewCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result) = 0;
};
// 1.0.1020.30
struct ICoreWebView2PrintToPdfCompletedHandler : IUnknown {
  // result tells whether the call ran, and is_successful whether the PDF was written.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, BOOL is_successful) = 0;
};

// 1.0.622
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // As with every LPWSTR out-parameter here, the receiver owns the returned string and frees it
  // with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Fails when the page posted something other than a string.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// 1.0.622
struct ICoreWebView2WebResourceRequest : IUnknown {
  // Named getters and placeholder setters alternate, so every slot keeps its place.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  VDESK_WV2_UNUSED(1);  // put_Uri
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  VDESK_WV2_UNUSED(2);  // put_Method
  VDESK_WV2_UNUSED(3);  // get_Content
  VDESK_WV2_UNUSED(4);  // put_Content
  VDESK_WV2_UNUSED(5);  // get_Headers
};
// No methods are declared, so the shell can only pass a response on as the opaque pointer made by
// CreateWebResourceResponse.
struct ICoreWebView2WebResourceResponse : IUnknown {};
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  VDESK_WV2_UNUSED(1);  // get_Response
  // Comes after the get_Response placeholder. Setting it answers the request with that response.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  VDESK_WV2_UNUSED(2);  // GetDeferral
  VDESK_WV2_UNUSED(3);  // get_ResourceContext
};
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// 1.0.622
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  // The navigation's target, read before deciding whether to let it go on.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  VDESK_WV2_UNUSED(1);  // get_IsUserInitiated
  VDESK_WV2_UNUSED(2);  // get_IsRedirected
  VDESK_WV2_UNUSED(3);  // get_RequestHeaders
  VDESK_WV2_UNUSED(4);  // get_Cancel
  // Sits behind four placeholders. Passing TRUE stops the navigation.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
// No methods are declared, so a handler can only learn that a navigation ended.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

// 1.0.622
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;
};
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};
// Five named slots follow in a row; only the last three slots are placeholders.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;
  // Marking the request handled tells the runtime not to open a window of its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
  VDESK_WV2_UNUSED(1);  // get_IsUserInitiated
  VDESK_WV2_UNUSED(2);  // GetDeferral
  VDESK_WV2_UNUSED(3);  // get_WindowFeatures
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// 1.0.622: what a page may do, read at its next navigation.
struct ICoreWebView2Settings : IUnknown {
  VDESK_WV2_UNUSED(1);  // get_IsScriptEnabled
  VDESK_WV2_UNUSED(2);  // put_IsScriptEnabled
  VDESK_WV2_UNUSED(3);  // get_IsWebMessageEnabled
  VDESK_WV2_UNUSED(4);  // put_IsWebMessageEnabled
  VDESK_WV2_UNUSED(5);  // get_AreDefaultScriptDialogsEnabled
  VDESK_WV2_UNUSED(6);  // put_AreDefaultScriptDialogsEnabled
  VDESK_WV2_UNUSED(7);  // get_IsStatusBarEnabled
  VDESK_WV2_UNUSED(8);  // put_IsStatusBarEnabled
  VDESK_WV2_UNUSED(9);  // get_AreDevToolsEnabled
  // The tenth method slot, and the only one the shell sets.
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  VDESK_WV2_UNUSED(10);  // get_AreDefaultContextMenusEnabled
  VDESK_WV2_UNUSED(11);  // put_AreDefaultContextMenusEnabled
  VDESK_WV2_UNUSED(12);  // get_AreHostObjectsAllowed
  VDESK_WV2_UNUSED(13);  // put_AreHostObjectsAllowed
  VDESK_WV2_UNUSED(14);  // get_IsZoomControlEnabled
  VDESK_WV2_UNUSED(15);  // put_IsZoomControlEnabled
  VDESK_WV2_UNUSED(16);  // get_IsBuiltInErrorPageEnabled
  VDESK_WV2_UNUSED(17);  // put_IsBuiltInErrorPageEnabled
};

// ---- the webview (ICoreWebView2, 1.0.622; ICoreWebView2_7, 1.0.1020.30) ------------

struct ICoreWebView2 : IUnknown {
  // The first slot after IUnknown's three methods.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  // Placeholder numbers only keep each name unique within one interface; gaps between them carry
  // no meaning.
  VDESK_WV2_UNUSED(2);  // NavigateToString
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  VDESK_WV2_UNUSED(3);  // remove_NavigationStarting
  VDESK_WV2_UNUSED(4);  // add_ContentLoading
  VDESK_WV2_UNUSED(5);  // remove_ContentLoading
  VDESK_WV2_UNUSED(6);  // add_SourceChanged
  VDESK_WV2_UNUSED(7);  // remove_SourceChanged
  VDESK_WV2_UNUSED(8);  // add_HistoryChanged
  VDESK_WV2_UNUSED(9);  // remove_HistoryChanged
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  VDESK_WV2_UNUSED(10);  // remove_NavigationCompleted
  VDESK_WV2_UNUSED(11);  // add_FrameNavigationStarting
  VDESK_WV2_UNUSED(12);  // remove_FrameNavigationStarting
  VDESK_WV2_UNUSED(13);  // add_FrameNavigationCompleted
  VDESK_WV2_UNUSED(14);  // remove_FrameNavigationCompleted
  VDESK_WV2_UNUSED(15);  // add_ScriptDialogOpening
  VDESK_WV2_UNUSED(16);  // remove_ScriptDialogOpening
  VDESK_WV2_UNUSED(17);  // add_PermissionRequested
  VDESK_WV2_UNUSED(18);  // remove_PermissionRequested
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  VDESK_WV2_UNUSED(20);  // remove_ProcessFailed
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  VDESK_WV2_UNUSED(21);  // RemoveScriptToExecuteOnDocumentCreated
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                  ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(CapturePreviewImageFormat format, IStream* stream,
                                                   ICoreWebView2CapturePreviewCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  VDESK_WV2_UNUSED(23);  // PostWebMessageAsJson
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  VDESK_WV2_UNUSED(24);  // remove_WebMessageReceived
  VDESK_WV2_UNUSED(25);  // CallDevToolsProtocolMethod
  VDESK_WV2_UNUSED(26);  // get_BrowserProcessId
  VDESK_WV2_UNUSED(27);  // get_CanGoBack
  VDESK_WV2_UNUSED(28);  // get_CanGoForward
  VDESK_WV2_UNUSED(29);  // GoBack
  VDESK_WV2_UNUSED(30);  // GoForward
  VDESK_WV2_UNUSED(31);  // GetDevToolsProtocolEventReceiver
  VDESK_WV2_UNUSED(32);  // Stop
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  VDESK_WV2_UNUSED(34);  // remove_NewWindowRequested
  VDESK_WV2_UNUSED(35);  // add_DocumentTitleChanged
  VDESK_WV2_UNUSED(36);  // remove_DocumentTitleChanged
  VDESK_WV2_UNUSED(37);  // get_DocumentTitle
  VDESK_WV2_UNUSED(38);  // AddHostObjectToScript
  VDESK_WV2_UNUSED(39);  // RemoveHostObjectFromScript
  VDESK_WV2_UNUSED(40);  // OpenDevToolsWindow
  VDESK_WV2_UNUSED(41);  // add_ContainsFullScreenElementChanged
  VDESK_WV2_UNUSED(42);  // remove_ContainsFullScreenElementChanged
  VDESK_WV2_UNUSED(43);  // get_ContainsFullScreenElement
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  VDESK_WV2_UNUSED(44);  // remove_WebResourceRequested
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, WebResourceContext context) = 0;
  VDESK_WV2_UNUSED(45);  // RemoveWebResourceRequestedFilter
  VDESK_WV2_UNUSED(46);  // add_WindowCloseRequested
  VDESK_WV2_UNUSED(47);  // remove_WindowCloseRequested
};
// Versions _2 to _6 declare no named method. They exist to push PrintToPdf and
// add_ContextMenuRequested to their slots, because each level appends after its base. Placeholder
// numbers start at a fresh hundred per level: a second Unused1 in a derived interface would
// override the base's virtual rather than add a slot.
struct ICoreWebView2_2 : ICoreWebView2 {
  VDESK_WV2_UNUSED(101);  // add_WebResourceResponseReceived
  VDESK_WV2_UNUSED(102);  // remove_WebResourceResponseReceived
  VDESK_WV2_UNUSED(103);  // NavigateWithWebResourceRequest
  VDESK_WV2_UNUSED(104);  // add_DOMContentLoaded
  VDESK_WV2_UNUSED(105);  // remove_DOMContentLoaded
  VDESK_WV2_UNUSED(106);  // get_CookieManager
  VDESK_WV2_UNUSED(107);  // get_Environment
};
struct ICoreWebView2_3 : ICoreWebView2_2 {
  VDESK_WV2_UNUSED(201);  // TrySuspend
  VDESK_WV2_UNUSED(202);  // Resume
  VDESK_WV2_UNUSED(203);  // get_IsSuspended
  VDESK_WV2_UNUSED(204);  // SetVirtualHostNameToFolderMapping
  VDESK_WV2_UNUSED(205);  // ClearVirtualHostNameToFolderMapping
};
struct ICoreWebView2_4 : ICoreWebView2_3 {
  VDESK_WV2_UNUSED(301);  // add_FrameCreated
  VDESK_WV2_UNUSED(302);  // remove_FrameCreated
  VDESK_WV2_UNUSED(303);  // add_DownloadStarting
  VDESK_WV2_UNUSED(304);  // remove_DownloadStarting
};
struct ICoreWebView2_5 : ICoreWebView2_4 {
  VDESK_WV2_UNUSED(401);  // add_ClientCertificateRequested
  VDESK_WV2_UNUSED(402);  // remove_ClientCertificateRequested
};
struct ICoreWebView2_6 : ICoreWebView2_5 {
  VDESK_WV2_UNUSED(501);  // OpenTaskManagerWindow
};
struct ICoreWebView2PrintSettings;
struct ICoreWebView2_7 : ICoreWebView2_6 {
  // Reached by QueryInterface on the webview with kIID_ICoreWebView2_7. The completion arrives
  // through the handler.
  virtual HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR path, ICoreWebView2PrintSettings* settings,
                                               ICoreWebView2PrintToPdfCompletedHandler* handler) = 0;
};

// ---- the context menu (ICoreWebView2_11 and its menu interfaces, 1.0.1185) ---------------

enum ContextMenuItemKind : int { kContextMenuItemCommand = 0, kContextMenuItemSeparator = 3 };

// Declared ahead of the menu item, which names the collection only as a placeholder slot.
struct ICoreWebView2ContextMenuItemCollection;
struct ICoreWebView2ContextMenuItem : IUnknown {
  // The item's name, read so the shell can pick items out of the menu.
  virtual HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) = 0;
  VDESK_WV2_UNUSED(1);  // get_Label
  VDESK_WV2_UNUSED(2);  // get_CommandId
  VDESK_WV2_UNUSED(3);  // get_ShortcutKeyDescription
  VDESK_WV2_UNUSED(4);  // get_Icon
  // Sits behind five placeholders. Separators and commands are told apart by this value.
  virtual HRESULT STDMETHODCALLTYPE get_Kind(ContextMenuItemKind* kind) = 0;
  VDESK_WV2_UNUSED(5);   // put_IsEnabled
  VDESK_WV2_UNUSED(6);   // get_IsEnabled
  VDESK_WV2_UNUSED(7);   // put_IsChecked
  VDESK_WV2_UNUSED(8);   // get_IsChecked
  VDESK_WV2_UNUSED(9);   // get_Children
  VDESK_WV2_UNUSED(10);  // add_CustomItemSelected
  VDESK_WV2_UNUSED(11);  // remove_CustomItemSelected
};
struct ICoreWebView2ContextMenuItemCollection : IUnknown {
  // With get_Count and GetValueAtIndex, the items can be walked by index.
  virtual HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** item) = 0;
  // Removing an item moves every later one down an index, so a loop that removes items must
  // account for the shift.
  virtual HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) = 0;
  VDESK_WV2_UNUSED(1);  // InsertValueAtIndex
};
struct ICoreWebView2ContextMenuRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) = 0;
  VDESK_WV2_UNUSED(1);  // get_ContextMenuTarget
  VDESK_WV2_UNUSED(2);  // get_Location
  VDESK_WV2_UNUSED(3);  // put_SelectedCommandId
  VDESK_WV2_UNUSED(4);  // get_SelectedCommandId
  VDESK_WV2_UNUSED(5);  // put_Handled
  VDESK_WV2_UNUSED(6);  // get_Handled
  VDESK_WV2_UNUSED(7);  // GetDeferral
};
struct ICoreWebView2ContextMenuRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ContextMenuRequestedEventArgs* args) = 0;
};

// 1.0.1072.54
struct ICoreWebView2_8 : ICoreWebView2_7 {
  // Versions _8 to _10 again only hold places, so that _11's slots land after theirs.
  VDESK_WV2_UNUSED(601);  // add_IsMutedChanged
  VDESK_WV2_UNUSED(602);  // remove_IsMutedChanged
  VDESK_WV2_UNUSED(603);  // get_IsMuted
  VDESK_WV2_UNUSED(604);  // put_IsMuted
  VDESK_WV2_UNUSED(605);  // add_IsDocumentPlayingAudioChanged
  VDESK_WV2_UNUSED(606);  // remove_IsDocumentPlayingAudioChanged
  VDESK_WV2_UNUSED(607);  // get_IsDocumentPlayingAudio
};
// 1.0.1072.54
struct ICoreWebView2_9 : ICoreWebView2_8 {
  VDESK_WV2_UNUSED(701);  // add_IsDefaultDownloadDialogOpenChanged
  VDESK_WV2_UNUSED(702);  // remove_IsDefaultDownloadDialogOpenChanged
  VDESK_WV2_UNUSED(703);  // get_IsDefaultDownloadDialogOpen
  VDESK_WV2_UNUSED(704);  // OpenDefaultDownloadDialog
  VDESK_WV2_UNUSED(705);  // CloseDefaultDownloadDialog
  VDESK_WV2_UNUSED(706);  // get_DefaultDownloadDialogCornerAlignment
  VDESK_WV2_UNUSED(707);  // put_DefaultDownloadDialogCornerAlignment
  VDESK_WV2_UNUSED(708);  // get_DefaultDownloadDialogMargin
  VDESK_WV2_UNUSED(709);  // put_DefaultDownloadDialogMargin
};
// 1.0.1150.38
struct ICoreWebView2_10 : ICoreWebView2_9 {
  VDESK_WV2_UNUSED(801);  // add_BasicAuthenticationRequested
  VDESK_WV2_UNUSED(802);  // remove_BasicAuthenticationRequested
};
// 1.0.1185
struct ICoreWebView2_11 : ICoreWebView2_10 {
  VDESK_WV2_UNUSED(901);  // CallDevToolsProtocolMethodForSession
  // Reached by QueryInterface with kIID_ICoreWebView2_11. It sits behind one placeholder of _11's
  // own.
  virtual HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  VDESK_WV2_UNUSED(902);  // remove_ContextMenuRequested
};

// ---- controller (1.0.622) -------------------------------------------------------------

struct ICoreWebView2Controller : IUnknown {
  VDESK_WV2_UNUSED(1);  // get_IsVisible
  // Shows or hides the webview without destroying it.
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  VDESK_WV2_UNUSED(2);  // get_Bounds
  // The rectangle is passed by value, in the parent window's client coordinates.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  VDESK_WV2_UNUSED(3);  // get_ZoomFactor
  VDESK_WV2_UNUSED(4);  // put_ZoomFactor
  VDESK_WV2_UNUSED(5);  // add_ZoomFactorChanged
  VDESK_WV2_UNUSED(6);  // remove_ZoomFactorChanged
  VDESK_WV2_UNUSED(7);  // SetBoundsAndZoomFactor
  // The reason tells the page whether focus comes programmatically or by tabbing forward or back.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  VDESK_WV2_UNUSED(9);   // add_MoveFocusRequested
  VDESK_WV2_UNUSED(10);  // remove_MoveFocusRequested
  VDESK_WV2_UNUSED(11);  // add_GotFocus
  VDESK_WV2_UNUSED(12);  // remove_GotFocus
  VDESK_WV2_UNUSED(13);  // add_LostFocus
  VDESK_WV2_UNUSED(14);  // remove_LostFocus
  VDESK_WV2_UNUSED(15);  // add_AcceleratorKeyPressed
  VDESK_WV2_UNUSED(16);  // remove_AcceleratorKeyPressed
  VDESK_WV2_UNUSED(17);  // get_ParentWindow
  VDESK_WV2_UNUSED(18);  // put_ParentWindow
  // These three slots follow one another after the eighteen placeholders.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Close ends the controller's webview.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Returns the webview driven by this controller; the caller releases it.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// ---- print settings (1.0.1020.30) --------------------------------------------------------

struct ICoreWebView2PrintSettings : IUnknown {
  VDESK_WV2_UNUSED(1);  // get_Orientation
  VDESK_WV2_UNUSED(2);  // put_Orientation
  VDESK_WV2_UNUSED(3);  // get_ScaleFactor
  VDESK_WV2_UNUSED(4);  // put_ScaleFactor
  VDESK_WV2_UNUSED(5);  // get_PageWidth
  // Page sizes and margins are set in inches; only the setters are named.
  virtual HRESULT STDMETHODCALLTYPE put_PageWidth(double inches) = 0;
  VDESK_WV2_UNUSED(6);  // get_PageHeight
  virtual HRESULT STDMETHODCALLTYPE put_PageHeight(double inches) = 0;
  VDESK_WV2_UNUSED(7);  // get_MarginTop
  virtual HRESULT STDMETHODCALLTYPE put_MarginTop(double inches) = 0;
  VDESK_WV2_UNUSED(8);  // get_MarginBottom
  virtual HRESULT STDMETHODCALLTYPE put_MarginBottom(double inches) = 0;
  VDESK_WV2_UNUSED(9);  // get_MarginLeft
  virtual HRESULT STDMETHODCALLTYPE put_MarginLeft(double inches) = 0;
  VDESK_WV2_UNUSED(10);  // get_MarginRight
  virtual HRESULT STDMETHODCALLTYPE put_MarginRight(double inches) = 0;
  // Backgrounds, selection, header and footer follow; never set here.
};

// ---- environment (ICoreWebView2Environment 1.0.622 ... Environment6 1.0.1020.30) ------------

struct ICoreWebView2Environment : IUnknown {
  // Creation is asynchronous: the handler receives the controller, parented to the given window.
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // Builds a response from a content stream, a status code, a reason phrase and a header string,
  // for put_Response.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
  VDESK_WV2_UNUSED(1);  // get_BrowserVersionString
  VDESK_WV2_UNUSED(2);  // add_NewBrowserVersionAvailable
  VDESK_WV2_UNUSED(3);  // remove_NewBrowserVersionAvailable
};
// Versions 2 to 5 only hold places, so that CreatePrintSettings lands in Environment6's first own
// slot.
struct ICoreWebView2Environment2 : ICoreWebView2Environment {
  VDESK_WV2_UNUSED(101);  // CreateWebResourceRequest
};
struct ICoreWebView2Environment3 : ICoreWebView2Environment2 {
  VDESK_WV2_UNUSED(201);  // CreateCoreWebView2CompositionController
  VDESK_WV2_UNUSED(202);  // CreateCoreWebView2PointerInfo
};
struct ICoreWebView2Environment4 : ICoreWebView2Environment3 {
  VDESK_WV2_UNUSED(301);  // GetAutomationProviderForWindow
};
struct ICoreWebView2Environment5 : ICoreWebView2Environment4 {
  VDESK_WV2_UNUSED(401);  // add_BrowserProcessExited
  VDESK_WV2_UNUSED(402);  // remove_BrowserProcessExited
};
struct ICoreWebView2Environment6 : ICoreWebView2Environment5 {
  // Reached by QueryInterface with kIID_ICoreWebView2Environment6. It makes the settings object
  // passed to PrintToPdf.
  virtual HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** settings) = 0;
};

// The options object the loader reads (ICoreWebView2EnvironmentOptions,
// 1.0.622): we implement it, so every slot is ours.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // The shell implements this object, and the loader calls into it. All eight methods must exist
  // in this order even where the shell only stores or returns a value.
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

#undef VDESK_WV2_UNUSED

// ---- interface ids -----------------------------------------------------------------------

inline constexpr GUID kIID_ICoreWebView2_7 = {
    0x79c24d83, 0x09a3, 0x45ae, {0x94, 0x18, 0x48, 0x7f, 0x32, 0xa5, 0x87, 0x40}};
// Passed to QueryInterface to reach the newer interfaces. An older runtime answers with a failure,
// and the features that need them are then out of reach.
inline constexpr GUID kIID_ICoreWebView2_11 = {
    0x0be78e56, 0xc193, 0x4051, {0xb9, 0x43, 0x23, 0xb4, 0x60, 0xc0, 0x8b, 0xdb}};
inline constexpr GUID kIID_ICoreWebView2Environment6 = {
    0xe59ee362, 0xacbd, 0x4857, {0x9a, 0x8e, 0xd3, 0x64, 0x4d, 0x94, 0x59, 0xa9}};
// The id the shell's own options object answers in its QueryInterface.
inline constexpr GUID kIID_ICoreWebView2EnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};

// The handlers' own ids, which their QueryInterface answers besides IUnknown's.
template <class I>
struct IidOf;
// Defines IidOf<I>::value for one interface, so a handler template can look up the id it must
// answer.
#define VDESK_WV2_IID(I, ...)                  \
  template <>                                  \
  struct IidOf<I> {                            \
    static constexpr GUID value = __VA_ARGS__; \
  }
// The ids of the handler interfaces the shell implements, one per handler declared above.
VDESK_WV2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
              {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}});
VDESK_WV2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
              {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}});
VDESK_WV2_IID(ICoreWebView2ExecuteScriptCompletedHandler,
              {0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}});
VDESK_WV2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
              {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}});
VDESK_WV2_IID(ICoreWebView2CapturePreviewCompletedHandler,
              {0x697e05e9, 0x3d8f, 0x45fa, {0x96, 0xf4, 0x8f, 0xfe, 0x1e, 0xde, 0xda, 0xf5}});
VDESK_WV2_IID(ICoreWebView2PrintToPdfCompletedHandler,
              {0xccf1ef04, 0xfd8e, 0x4d5f, {0xb2, 0xde, 0x09, 0x83, 0xe4, 0x1b, 0x8c, 0x36}});
VDESK_WV2_IID(ICoreWebView2WebMessageReceivedEventHandler,
              {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}});
VDESK_WV2_IID(ICoreWebView2WebResourceRequestedEventHandler,
              {0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}});
VDESK_WV2_IID(ICoreWebView2NavigationStartingEventHandler,
              {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}});
VDESK_WV2_IID(ICoreWebView2NavigationCompletedEventHandler,
              {0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}});
VDESK_WV2_IID(ICoreWebView2ContextMenuRequestedEventHandler,
              {0x04d3fe1d, 0xab87, 0x42fb, {0xa8, 0x98, 0xda, 0x24, 0x1d, 0x35, 0xb6, 0x3c}});
VDESK_WV2_IID(ICoreWebView2ProcessFailedEventHandler,
              {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}});
VDESK_WV2_IID(ICoreWebView2NewWindowRequestedEventHandler,
              {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}});
#undef VDESK_WV2_IID
// The options object is ours too.
template <>
struct IidOf<ICoreWebView2EnvironmentOptions> {
  // Points at the constant above, so the options id is written only once.
  static constexpr GUID value = kIID_ICoreWebView2EnvironmentOptions;
};

// ---- entry points (WebView2Loader.dll, EmbeddedBrowserWebView.dll) -------------------------------

using CreateEnvironmentWithOptionsFn =
    HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using GetAvailableBrowserVersionStringFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPWSTR* version);

// The installed runtime's own entry (EmbeddedBrowserWebView.dll), which the
// SDK's loader calls: check for a running browser, runtime type (0 = installed),
// user data folder, options, completion.
using CreateWebViewEnvironmentWithOptionsInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder, IUnknown* environment_options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The export names of the entry points typed above, kept as narrow strings.
inline constexpr const char* kCreateWebViewEnvironmentWithOptionsInternal =
    "CreateWebViewEnvironmentWithOptionsInternal";
// The export name of the loader's environment creator, typed by CreateEnvironmentWithOptionsFn.
inline constexpr const char* kCreateEnvironmentWithOptions = "CreateCoreWebView2EnvironmentWithOptions";
// The export name of the loader's runtime version query, typed by
// GetAvailableBrowserVersionStringFn.
inline constexpr const char* kGetAvailableBrowserVersionString = "GetAvailableCoreWebView2BrowserVersionString";

}  // namespace vdesk::shell::win32::wv2

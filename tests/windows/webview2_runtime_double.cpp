// A stand-in for the web-view runtime's library (EmbeddedBrowserWebView.dll):
// it exports the environment's entry point and makes the environment,
// controller, settings and web view the window uses, from the window's own
// declarations, with no browser behind them. It shows nothing; it records what
// the program does and lets a test play the page.
//
// Environment variables, read afresh at each use:
//   TARNEL_DOUBLE_LOG    a file each event is appended to as one JSON line,
//                        with "event" and "pid": "environment" (the
//                        user-data folder, the library's path), "controller"
//                        (the parent window's size), "bounds", "visible",
//                        "navigate" (the page's whole HTML), "document_script",
//                        "script" (what ExecuteScript ran: the answers to page
//                        calls), "message" (a web message delivered), "close".
//   TARNEL_DOUBLE_INBOX  a folder; each line appended to <pid>.txt in it is
//                        delivered to the newest web view as a web message
//                        (the page posting a call), except "!close" (the user
//                        closes the window) and "!dpi N" (the window moved to
//                        a monitor of N DPI: WM_DPICHANGED with the window's
//                        size scaled from 96 DPI).
//   TARNEL_DOUBLE_REFUSE=1      the entry point itself fails (0x80070005).
//   TARNEL_DOUBLE_FAIL=N        the next N environments are answered with a
//                               failure through the handler, TARNEL_DOUBLE_FAIL_CODE
//                               (hex) or 0x8007139F; N counts down in the
//                               process's environment, so it holds across loads.
// Like the runtime, without a user-data folder it makes "<program>.WebView2"
// beside the program and fails (0x80070005) where it can't; a page whose
// base64 "data:" address passes 2 MB is refused with E_INVALIDARG.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "app/platform/win32/webview2.h"

using namespace tarnel::platform::win32::wv2;

namespace {

constexpr HRESULT kDoubleAnswer = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);   // 0x8007139F
constexpr HRESULT kDoubleRefusal = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);  // 0x80070005
constexpr size_t kUrlLimit = 2 * 1024 * 1024;

// Returns an empty string both when the variable is missing and when it is empty, so every caller
// treats the two the same. The first call asks for the size including the terminator, and the
// resize then trims the buffer to the length the second call reports.
std::wstring env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  out.resize(GetEnvironmentVariableW(name, out.data(), n));
  return out;
}

// A JSON string of a wide text; everything past ASCII as \u escapes.
std::string quoted(const wchar_t* w) {
  // A null text is written as the JSON literal null rather than as an empty string, so the log can
  // tell a missing argument (for instance no user-data folder) from an empty one.
  if (!w) return "null";
  std::string out = "\"";
  for (; *w; ++w) {
    unsigned c = static_cast<unsigned short>(*w);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Appends {"event": event, "pid": …, fields} to the log.
void record(const char* event, const std::string& fields = {}) {
  // The path is read again for every event, so a test can point the log elsewhere between events;
  // with no log set, events are dropped silently.
  std::wstring path = env(L"TARNEL_DOUBLE_LOG");
  if (path.empty()) return;
  std::string line = "{\"event\":\"" + std::string(event) + "\",\"pid\":" + std::to_string(GetCurrentProcessId());
  if (!fields.empty()) line += "," + fields;
  line += "}\n";
  // Opens, appends and closes for each event, so a reader sees every line as soon as it is
  // written. FILE_APPEND_DATA puts each write at the current end, and the sharing flags let the
  // test read the file meanwhile.
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  CloseHandle(f);
}

std::string rect_json(const RECT& r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + "]";
}

std::string window_size(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return "[" + std::to_string(r.right - r.left) + "," + std::to_string(r.bottom - r.top) + "]";
}

// Copies the text with its terminator into CoTaskMemAlloc memory, the allocator COM callers free
// out-strings with.
LPWSTR task_copy(const std::wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out) std::wmemcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Reference counting and QueryInterface for one object answering the ids given.
template <class Iface>
class Com : public Iface {
 public:
  virtual ~Com() = default;
  // The count starts at 1, so whoever news an object already holds one reference and gives it up
  // with a single Release.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

 protected:
  // IUnknown is always accepted; otherwise riid must match one of the given ids, or the result is
  // E_NOINTERFACE with *out cleared. A successful answer adds a reference for the caller.
  HRESULT answer(REFIID riid, void** out, std::initializer_list<const GUID*> ids) {
    if (!out) return E_POINTER;
    *out = nullptr;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const GUID* id : ids) known = known || IsEqualIID(riid, *id);
    if (!known) return E_NOINTERFACE;
    *out = static_cast<Iface*>(this);
    AddRef();
    return S_OK;
  }

 private:
  LONG refs_ = 1;
};

// These macros fill the unused slots of the declared interfaces so the vtables stay in order; each
// filled method reports E_NOTIMPL.
#define NOT_THERE_1(name, T1) \
  HRESULT STDMETHODCALLTYPE name(T1) override { return E_NOTIMPL; }
#define NOT_THERE_2(name, T1, T2) \
  HRESULT STDMETHODCALLTYPE name(T1, T2) override { return E_NOTIMPL; }
#define EVENT_NOT_THERE(name)                                                                      \
  HRESULT STDMETHODCALLTYPE add_##name(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; } \
  HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override { return E_NOTIMPL; }
// Defines a getter, a setter and a stored BOOL for one setting. Every setting starts TRUE and
// simply keeps whatever value is put.
#define BOOL_SETTING(name)                                                           \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* v) override {                           \
    if (!v) return E_POINTER;                                                        \
    *v = name##_;                                                                    \
    return S_OK;                                                                     \
  }                                                                                  \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {                            \
    name##_ = v;                                                                     \
    return S_OK;                                                                     \
  }                                                                                  \
  BOOL name##_ = TRUE;

// One object answers both the base settings id and the Settings3 id; get_Settings on each view
// hands out this same instance.
class Settings final : public Com<ICoreWebView2Settings3> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, {&kIID_ICoreWebView2Settings, &kIID_ICoreWebView2Settings3});
  }
  BOOL_SETTING(IsScriptEnabled)
  BOOL_SETTING(IsWebMessageEnabled)
  BOOL_SETTING(AreDefaultScriptDialogsEnabled)
  BOOL_SETTING(IsStatusBarEnabled)
  BOOL_SETTING(AreDevToolsEnabled)
  BOOL_SETTING(AreDefaultContextMenusEnabled)
  BOOL_SETTING(AreHostObjectsAllowed)
  BOOL_SETTING(IsZoomControlEnabled)
  BOOL_SETTING(IsBuiltInErrorPageEnabled)
  BOOL_SETTING(AreBrowserAcceleratorKeysEnabled)
  NOT_THERE_1(get_UserAgent, LPWSTR*)
  NOT_THERE_1(put_UserAgent, LPCWSTR)
};

class MessageArgs final : public Com<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  explicit MessageArgs(std::wstring text) : text_(std::move(text)) {}
  // The empty id list means only IUnknown is answered. The source is always about:blank, and only
  // the string form of the message is supported.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { return answer(riid, out, {}); }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override {
    if (!v) return E_POINTER;
    *v = task_copy(L"about:blank");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    if (!v) return E_POINTER;
    *v = task_copy(text_);
    return S_OK;
  }

 private:
  std::wstring text_;
};

// Carries the address handed to NavigationStarting handlers and a cancel flag, which a handler can
// set and NavigateToString reads back once every handler has run.
class NavigationArgs final : public Com<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { return answer(riid, out, {}); }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override {
    if (!v) return E_POINTER;
    *v = task_copy(uri_);
    return S_OK;
  }
  NOT_THERE_1(get_IsUserInitiated, BOOL*)
  NOT_THERE_1(get_IsRedirected, BOOL*)
  NOT_THERE_1(get_RequestHeaders, IUnknown**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = cancel_;
    return S_OK;
  }
  // Cancelling only changes the "cancelled" field written to the log; the navigation itself is
  // still reported as succeeding.
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override {
    cancel_ = v;
    return S_OK;
  }
  NOT_THERE_1(get_NavigationId, uint64_t*)
  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  BOOL cancel_ = FALSE;
};

// Handlers added to an event, by token.
template <class H>
class Handlers {
 public:
  // Gives back the reference that add took for each handler still registered.
  ~Handlers() {
    for (auto& e : list_) e.second->Release();
  }
  // Tokens count up from 1 within each Handlers object. Adding the same handler twice makes two
  // entries, so it is called twice.
  HRESULT add(H* h, EventRegistrationToken* t) {
    if (!h || !t) return E_INVALIDARG;
    h->AddRef();
    t->value = ++next_;
    list_.emplace_back(t->value, h);
    return S_OK;
  }
  // An unknown or already removed token is ignored and still answers S_OK.
  HRESULT remove(EventRegistrationToken t) {
    for (size_t i = 0; i < list_.size(); ++i)
      if (list_[i].first == t.value) {
        list_[i].second->Release();
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    return S_OK;
  }
  // Calls each with the arguments; a copy, as a handler may remove itself.
  template <class... A>
  void call(A... a) {
    // Both the copy and the extra AddRef are needed. If a handler removes itself, remove's Release
    // would otherwise free it while it is still running.
    auto copy = list_;
    for (auto& e : copy) e.second->AddRef();
    for (auto& e : copy) {
      e.second->Invoke(a...);
      e.second->Release();
    }
  }

 private:
  int64_t next_ = 0;
  std::vector<std::pair<int64_t, H*>> list_;
};

class WebView;
WebView* g_newest = nullptr;  // the view web messages from the inbox go to
HWND g_parent = nullptr;      // its window
size_t g_inbox_read = 0;      // how far the inbox has been read

class WebView final : public Com<ICoreWebView2> {
 public:
  // Each new view takes over as the target of inbox messages, so with several windows only the
  // most recently made one receives them.
  WebView() { g_newest = this; }
  // Only clears the global if it still points here, so destroying an older view leaves a newer
  // target in place.
  ~WebView() override {
    if (g_newest == this) g_newest = nullptr;
    settings_->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, {&kIID_ICoreWebView2});
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** s) override {
    if (!s) return E_POINTER;
    settings_->AddRef();
    *s = settings_;
    return S_OK;
  }
  NOT_THERE_1(get_Source, LPWSTR*)
  NOT_THERE_1(Navigate, LPCWSTR)
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    if (!html) return E_INVALIDARG;
    // The runtime's address: the page's UTF-8 in base64.
    int utf8 = WideCharToMultiByte(CP_UTF8, 0, html, -1, nullptr, 0, nullptr, nullptr) - 1;
    // Base64 turns every 3 bytes, rounded up, into 4 characters after the 36-character prefix. A
    // 5-byte page gives 36 + 8 = 44. The largest page that fits is 1,572,837 UTF-8 bytes (36 +
    // 524,279 × 4 = 2,097,152); one byte more is refused.
    size_t encoded = std::strlen("data:text/html;charset=utf-8;base64,") + (static_cast<size_t>(utf8) + 2) / 3 * 4;
    // If the conversion fails, WideCharToMultiByte returns 0, so utf8 is -1 and the page is
    // refused as well.
    if (utf8 < 0 || encoded > kUrlLimit) {
      record("navigate_refused", "\"utf8\":" + std::to_string(utf8));
      return E_INVALIDARG;
    }
    // Handlers see only the address prefix, not the encoded page, which is enough for a handler
    // that checks the scheme.
    auto* args = new NavigationArgs(L"data:text/html;charset=utf-8;base64,");
    // Handlers run synchronously, before the event is logged, so the log records whether any of
    // them cancelled the navigation.
    navigation_.call(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
    bool cancelled = args->cancelled();
    args->Release();
    record("navigate", "\"cancelled\":" + std::string(cancelled ? "true" : "false") +
                           ",\"utf8\":" + std::to_string(utf8) + ",\"html\":" + quoted(html));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return navigation_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
    return navigation_.remove(t);
  }
  EVENT_NOT_THERE(ContentLoading)
  EVENT_NOT_THERE(SourceChanged)
  EVENT_NOT_THERE(HistoryChanged)
  EVENT_NOT_THERE(NavigationCompleted)
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    return frames_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken t) override {
    return frames_.remove(t);
  }
  EVENT_NOT_THERE(FrameNavigationCompleted)
  EVENT_NOT_THERE(ScriptDialogOpening)
  EVENT_NOT_THERE(PermissionRequested)
  EVENT_NOT_THERE(ProcessFailed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    // The handler runs before the call returns and gets ids "1", "2" and so on, counted separately
    // for each view.
    if (!script) return E_INVALIDARG;
    record("document_script", "\"script\":" + quoted(script));
    if (h) h->Invoke(S_OK, std::to_wstring(++scripts_).c_str());
    return S_OK;
  }
  NOT_THERE_1(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* h) override {
    if (!script) return E_INVALIDARG;
    record("script", "\"script\":" + quoted(script));
    // Every script reports success with the JSON result null, immediately, so callers waiting on a
    // result continue at once.
    if (h) h->Invoke(S_OK, L"null");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(int, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  NOT_THERE_1(PostWebMessageAsJson, LPCWSTR)
  NOT_THERE_1(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return messages_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    return messages_.remove(t);
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override { return E_NOTIMPL; }
  NOT_THERE_1(get_BrowserProcessId, UINT32*)
  NOT_THERE_1(get_CanGoBack, BOOL*)
  NOT_THERE_1(get_CanGoForward, BOOL*)
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  NOT_THERE_2(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return windows_.add(h, t);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override {
    return windows_.remove(t);
  }

  // The page posts text.
  void deliver(const std::wstring& text) {
    // The message is logged before the handlers run, so it appears in the log even if a handler
    // fails or closes the window.
    record("message", "\"text\":" + quoted(text.c_str()));
    auto* args = new MessageArgs(text);
    messages_.call(static_cast<ICoreWebView2*>(this), static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
    args->Release();
  }

 private:
  // Created along with the view and given up in its destructor; get_Settings hands out extra
  // references to this same object.
  Settings* settings_ = new Settings();
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_, frames_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> windows_;
  int scripts_ = 0;
};

// Reads the lines added to this process's inbox since the last look.
void CALLBACK read_inbox(HWND, UINT, UINT_PTR, DWORD) {
  // Runs on the thread's timer every 50 ms and opens the file afresh each time, so the test can
  // create the inbox file at any point.
  std::wstring dir = env(L"TARNEL_DOUBLE_INBOX");
  if (dir.empty()) return;
  // Each process has its own inbox file, named by its process id, so tests driving several
  // programs don't read each other's lines.
  std::wstring path = dir + L"\\" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string all;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
  CloseHandle(f);
  while (g_inbox_read < all.size()) {
    size_t end = all.find('\n', g_inbox_read);
    // The offset stays at the start of the partial line, so the next tick reads that line again
    // once its newline has arrived.
    if (end == std::string::npos) break;  // a line not yet written whole
    std::string line = all.substr(g_inbox_read, end - g_inbox_read);
    // The offset moves past each whole line even when nothing receives it, so a line that arrives
    // with no view or window is dropped rather than kept for later.
    g_inbox_read = end + 1;
    // Trims a trailing carriage return, so inboxes written with CRLF line endings work too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "!close") {
      if (g_parent) PostMessageW(g_parent, WM_CLOSE, 0, 0);
    } else if (line.rfind("!dpi ", 0) == 0) {
      // atoi gives 0 for text that isn't a number, and the dpi > 0 check then ignores the line.
      int dpi = std::atoi(line.c_str() + 5);
      RECT r{};
      if (g_parent && dpi > 0 && GetWindowRect(g_parent, &r)) {
        UINT now = GetDpiForWindow(g_parent);
        // Keeps the top-left corner and scales the size by dpi/now; for example, an 800×600 window
        // at 96 DPI told "!dpi 144" is offered 1200×900.
        RECT to{r.left, r.top, r.left + MulDiv(r.right - r.left, dpi, static_cast<int>(now)),
                r.top + MulDiv(r.bottom - r.top, dpi, static_cast<int>(now))};
        // Like the real message, WM_DPICHANGED carries the new DPI in both halves of wParam and a
        // suggested rectangle in lParam; SendMessage waits for the window to handle it.
        SendMessageW(g_parent, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&to));
      }
    } else if (g_newest) {
      // Each line is treated as UTF-8 and turned into UTF-16 for the page's message; an empty line
      // is delivered as empty text.
      int len = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
      std::wstring w(static_cast<size_t>(len), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), w.data(), len);
      g_newest->deliver(w);
    }
  }
}

class Controller final : public Com<ICoreWebView2Controller4> {
 public:
  // The newest controller's window becomes the one "!close" and "!dpi" act on.
  explicit Controller(HWND parent) : parent_(parent) {
    g_parent = parent;
    // One timer for the thread, whichever controller made it.
    static UINT_PTR timer = 0;
    // A thread timer with no window only fires while the thread pumps messages. The static makes
    // it once per process, and only if the inbox is set when a controller is made.
    if (!timer && !env(L"TARNEL_DOUBLE_INBOX").empty()) timer = SetTimer(nullptr, 0, 50, read_inbox);
  }
  // As with the view, the global window is cleared only if no newer controller has replaced it.
  ~Controller() override {
    if (view_) view_->Release();
    if (g_parent == parent_) g_parent = nullptr;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, {&kIID_ICoreWebView2Controller, &kIID_ICoreWebView2Controller4});
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible_ = v;
    record("visible", std::string("\"value\":") + (v ? "true" : "false"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
    if (!r) return E_POINTER;
    *r = bounds_;
    return S_OK;
  }
  // Logs the rectangle together with the parent's outer size, so a test can check that the view
  // was sized to the window.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    bounds_ = r;
    record("bounds", "\"rect\":" + rect_json(r) + ",\"window\":" + window_size(parent_));
    return S_OK;
  }
  NOT_THERE_1(get_ZoomFactor, double*)
  NOT_THERE_1(put_ZoomFactor, double)
  EVENT_NOT_THERE(ZoomFactorChanged)
  NOT_THERE_2(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return S_OK; }
  EVENT_NOT_THERE(MoveFocusRequested)
  EVENT_NOT_THERE(GotFocus)
  EVENT_NOT_THERE(LostFocus)
  EVENT_NOT_THERE(AcceleratorKeyPressed)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* p) override {
    if (!p) return E_POINTER;
    *p = parent_;
    return S_OK;
  }
  NOT_THERE_1(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  // Only logs the event; the view is released with the controller's last reference, not here.
  HRESULT STDMETHODCALLTYPE Close() override {
    record("close");
    return S_OK;
  }
  // Hands out the one view this controller made in its constructor, adding a reference for the
  // caller.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
    if (!v) return E_POINTER;
    view_->AddRef();
    *v = view_;
    return S_OK;
  }
  NOT_THERE_1(get_DefaultBackgroundColor, uint32_t*)
  NOT_THERE_1(put_DefaultBackgroundColor, uint32_t)
  NOT_THERE_1(get_RasterizationScale, double*)
  NOT_THERE_1(put_RasterizationScale, double)
  NOT_THERE_1(get_ShouldDetectMonitorScaleChanges, BOOL*)
  NOT_THERE_1(put_ShouldDetectMonitorScaleChanges, BOOL)
  EVENT_NOT_THERE(RasterizationScaleChanged)
  NOT_THERE_1(get_BoundsMode, int*)
  NOT_THERE_1(put_BoundsMode, int)
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = drop_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL v) override {
    drop_ = v;
    return S_OK;
  }

 private:
  HWND parent_;
  // Each controller owns exactly one view, created along with it.
  WebView* view_ = new WebView();
  BOOL visible_ = TRUE;  // as the runtime makes it
  BOOL drop_ = TRUE;
  RECT bounds_{};
};

class Environment final : public Com<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return answer(riid, out, {&kIID_ICoreWebView2Environment});
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    // A bad window or a missing handler fails at once, without the handler being called and
    // without a "controller" event.
    if (!IsWindow(parent) || !h) return E_INVALIDARG;
    record("controller", "\"window\":" + window_size(parent));
    auto* c = new Controller(parent);
    // The handler runs before this method returns; it has to AddRef the controller if it wants to
    // keep it, because the Release that follows drops the creator's reference.
    h->Invoke(S_OK, c);
    c->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IUnknown*, int, LPCWSTR, LPCWSTR, IUnknown**) override {
    return E_NOTIMPL;
  }
  NOT_THERE_1(get_BrowserVersionString, LPWSTR*)
  EVENT_NOT_THERE(NewBrowserVersionAvailable)
};

// Taking the address of this function finds the library that contains it, so the log shows which
// file was actually loaded. UNCHANGED_REFCOUNT means no FreeLibrary has to balance the lookup.
std::wstring own_path() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&own_path), &self);
  wchar_t buf[MAX_PATH] = {};
  GetModuleFileNameW(self, buf, MAX_PATH);
  return buf;
}

// The folder the runtime keeps its data in: the one given (made when
// missing), else "<program>.WebView2" beside the program. False where it
// can't be made.
bool make_data_folder(LPCWSTR given) {
  std::wstring folder;
  if (given) {
    folder = given;
  } else {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    folder = std::wstring(exe) + L".WebView2";
  }
  // CreateDirectoryW makes only the last part of the path, so a folder whose parent is missing
  // can't be made. An existing folder also makes it fail, which the attribute check below accepts.
  if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
  DWORD a = GetFileAttributesW(folder.c_str());
  // A plain file already at that path counts as failure, because only a directory passes this
  // check.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// The entry point's return covers only argument checks and the refusal switch; everything after
// those is reported through the handler.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // What the window must pass: the installed runtime, default options, a handler.
  if (!check_running_instance || runtime_kind != 0 || options || !handler) return E_INVALIDARG;
  // A refusal is checked before logging, so a refused load leaves no "environment" event.
  if (env(L"TARNEL_DOUBLE_REFUSE") == L"1") return kDoubleRefusal;
  record("environment", "\"user_data\":" + quoted(user_data_folder) + ",\"library\":" + quoted(own_path().c_str()));
  // Starts as success and is replaced by an injected failure, or by a refusal when the data folder
  // can't be made.
  HRESULT answer = S_OK;
  std::wstring fail = env(L"TARNEL_DOUBLE_FAIL");
  // A value that isn't a positive number skips injection. With N=2, the first call stores 1 and
  // fails, the second stores 0 and fails, and the third parses 0 and goes on normally.
  if (!fail.empty() && std::wcstol(fail.c_str(), nullptr, 10) > 0) {
    long left = std::wcstol(fail.c_str(), nullptr, 10) - 1;
    SetEnvironmentVariableW(L"TARNEL_DOUBLE_FAIL", std::to_wstring(left).c_str());
    std::wstring code = env(L"TARNEL_DOUBLE_FAIL_CODE");
    // The code is read as hex, and wcstoul also accepts a leading 0x. An injected failure skips
    // making the data folder altogether.
    answer = code.empty() ? kDoubleAnswer : static_cast<HRESULT>(std::wcstoul(code.c_str(), nullptr, 16));
  } else if (!make_data_folder(user_data_folder)) {
    answer = kDoubleRefusal;
  }
  // Holds its own reference on the handler while calling it, so the handler stays alive even if it
  // releases itself during Invoke.
  handler->AddRef();
  if (SUCCEEDED(answer)) {
    auto* e = new Environment();
    handler->Invoke(S_OK, e);
    e->Release();
  } else {
    handler->Invoke(answer, nullptr);
  }
  handler->Release();
  // Failures have already been handed to the handler by this point, so the entry point itself
  // reports success.
  return S_OK;
}

// The window: a top-level Win32 window holding a web view of the installed
// runtime (webview_runtime.h). Page functions go over the web view's message
// channel: a script added at document creation defines them, each call is
// posted as a JSON text, and the answer returns as a script executed in the
// page (app/platform/page_script.h). Tasks handed to the window thread arrive
// through one posted window message and run in the order given.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/clip_formats.h"
#include "app/platform/page_script.h"
#include "app/platform/window_tasks.h"
#include "app/platform/win32/backend.h"
#include "app/platform/win32/webview2.h"
#include "app/platform/win32/webview_runtime.h"

namespace tarnel::platform::win32 {

namespace {

using namespace wv2;

constexpr const wchar_t* kWindowClass = L"OrvaneTarnelWindow";
// The message that runs the queued tasks; the tray's messages start at WM_APP+1.
constexpr UINT kDrainMessage = WM_APP + 0x40;
constexpr const char* kPostExpr = kWebView2PostExpr;
// How long creating the environment or the controller may take.
constexpr DWORD kCreateTimeoutMs = 60'000;

std::wstring wide(std::string_view utf8) {
  auto u = utf16_of(utf8);
  if (!u) {
    // A zero character: the text up to it (a wide C string ends there anyway).
    std::string cut(utf8.substr(0, utf8.find('\0')));
    u = utf16_of(cut);
  }
  return u ? std::wstring(u->begin(), u->end()) : std::wstring();
}

std::string narrow(const wchar_t* w) {
  if (!w) return {};
  std::wstring s(w);
  return utf8_of(std::u16string(s.begin(), s.end()));
}

// A COM object answering one handler interface with a function; drop()
// makes later calls do nothing.
#define TARNEL_WV2_HANDLER(Name, Iface, A1, A2)                                               \
  class Name final : public Iface {                                                            \
   public:                                                                                     \
    using Fn = std::function<HRESULT(A1, A2)>;                                                 \
    explicit Name(Fn fn) : fn_(std::move(fn)) {}                                               \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {               \
      if (!out) return E_POINTER;                                                              \
      if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIID_##Iface)) {                  \
        *out = static_cast<Iface*>(this);                                                      \
        AddRef();                                                                              \
        return S_OK;                                                                           \
      }                                                                                        \
      *out = nullptr;                                                                          \
      return E_NOINTERFACE;                                                                    \
    }                                                                                          \
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }                              \
    ULONG STDMETHODCALLTYPE Release() override {                                               \
      ULONG n = --refs_;                                                                       \
      if (n == 0) delete this;                                                                 \
      return n;                                                                                \
    }                                                                                          \
    HRESULT STDMETHODCALLTYPE Invoke(A1 a, A2 b) override { return fn_ ? fn_(a, b) : S_OK; }  \
    void drop() { fn_ = nullptr; }                                                             \
                                                                                               \
   private:                                                                                    \
    Fn fn_;                                                                                    \
    std::atomic<ULONG> refs_{1};                                                               \
  }

TARNEL_WV2_HANDLER(EnvironmentDone, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                   ICoreWebView2Environment*);
TARNEL_WV2_HANDLER(ControllerDone, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                   ICoreWebView2Controller*);
TARNEL_WV2_HANDLER(MessageReceived, ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                   ICoreWebView2WebMessageReceivedEventArgs*);
TARNEL_WV2_HANDLER(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                   ICoreWebView2NavigationStartingEventArgs*);
TARNEL_WV2_HANDLER(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                   ICoreWebView2NewWindowRequestedEventArgs*);
TARNEL_WV2_HANDLER(ScriptDone, ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR);
TARNEL_WV2_HANDLER(ScriptAdded, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR);

#undef TARNEL_WV2_HANDLER

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Runs the thread's messages until done is set or the time is up; false when
// it is not done (a WM_QUIT met on the way is posted again).
bool pump_until(const bool& done) {
  DWORD start = GetTickCount();
  while (!done) {
    DWORD waited = GetTickCount() - start;
    if (waited >= kCreateTimeoutMs) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, kCreateTimeoutMs - waited, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG m;
    while (!done && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(m.wParam));
        return false;
      }
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  return true;
}

// An icon of an RGBA image (top-down, 32 bits with alpha); null when empty.
HICON icon_of(const Image& image) {
  if (image.empty()) return nullptr;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof(h);
  h.bV5Width = image.width;
  h.bV5Height = -image.height;
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour =
      CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return nullptr;
  auto* px = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    px[i] = image.rgba[i + 2];
    px[i + 1] = image.rgba[i + 1];
    px[i + 2] = image.rgba[i];
    px[i + 3] = image.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = colour;
  ii.hbmMask = mask;
  HICON icon = CreateIconIndirect(&ii);
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  return icon;
}

class WebViewWindow final : public Window {
 public:
  WebViewWindow() : thread_id_(GetCurrentThreadId()) {}
  ~WebViewWindow() override { destroy(); }

  base::Error create(const WindowOptions& o) {
    focus_ = o.focus;
    // The web view's objects live in the window thread's single-threaded
    // apartment; undone at the end when this call made it.
    HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    com_ = SUCCEEDED(co);
    // The environment first: without a runtime no window is made at all.
    auto folder = webview_user_data_folder();
    if (!folder.ok()) return folder.error();
    // A failure the runtime reports through the handler is tried once more,
    // unless it says the runtime is missing.
    for (int attempt = 0;; ++attempt) {
      HRESULT env_hr = E_FAIL;
      bool finished = false;
      if (auto e = make_environment(*folder, env_hr, finished)) return e;
      if (env_) break;
      if (!finished) return base::Error::make("WebView2: the environment was not created in time");
      if (runtime_missing(env_hr)) return errNoRuntime;
      if (attempt == 1 || SUCCEEDED(env_hr))
        return base::errorf("WebView2: creating the environment failed ({})", hresult_text(env_hr));
    }

    if (auto e = make_hwnd(o)) return e;

    bool ctl_done = false;
    HRESULT ctl_hr = E_FAIL;
    auto* ctl_handler = new ControllerDone([&](HRESULT hr, ICoreWebView2Controller* c) {
      ctl_done = true;
      ctl_hr = hr;
      if (SUCCEEDED(hr) && c) {
        c->AddRef();
        controller_ = c;
      }
      return S_OK;
    });
    HRESULT hr = env_->CreateCoreWebView2Controller(hwnd_, ctl_handler);
    bool finished = SUCCEEDED(hr) && pump_until(ctl_done);
    ctl_handler->drop();
    ctl_handler->Release();
    if (FAILED(hr)) return base::errorf("WebView2: creating the web view failed ({})", hresult_text(hr));
    if (!finished) return base::Error::make("WebView2: the web view was not created in time");
    if (FAILED(ctl_hr) || !controller_)
      return base::errorf("WebView2: creating the web view failed ({})", hresult_text(ctl_hr));
    if (FAILED(controller_->get_CoreWebView2(&view_)) || !view_)
      return base::Error::make("WebView2: the controller has no web view");
    configure();
    fit_to_client();
    // Not drawn until the window is shown.
    controller_->put_IsVisible(FALSE);
    return {};
  }

  base::Error bind(const std::string& name, PageFunction fn) override {
    if (name.empty()) return base::Error::make("bind: empty name");
    if (!view_) return base::Error::make("bind: the window is closed");
    if (!binds_.emplace(name, std::move(fn)).second) return base::errorf("bind {}: already bound", name);
    // Each later document gets it before its first line; the page shown now
    // gets it at once.
    std::string script = page_bootstrap_script(kPostExpr) + page_bind_script(name);
    add_document_script(script);
    if (page_set_) run_script(script);
    return {};
  }

  void eval(std::string script) override {
    dispatch([this, script = std::move(script)] { run_script(script); });
  }

  void dispatch(std::function<void()> task) override {
    if (!tasks_.push(std::move(task))) return;
    HWND target = nullptr;
    {
      std::lock_guard lk(mu_);
      target = post_target_;
    }
    // One message drains the whole queue; a failed post leaves the tasks for
    // the next one.
    if (!PostMessageW(target, kDrainMessage, 0, 0)) tasks_.wake_failed();
  }

  void set_html(std::string html) override {
    if (!view_) return;
    std::wstring w = wide(html);
    if (!html_fits_webview(html)) {
      w = L"<!doctype html><meta charset=\"utf-8\"><p>The page is too large to show.</p>";
    }
    ++own_loads_;
    page_set_ = true;
    if (FAILED(view_->NavigateToString(w.c_str()))) --own_loads_;
  }

  void show() override {
    if (!hwnd_) return;
    ShowWindow(hwnd_, focus_ ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (controller_) {
      controller_->put_IsVisible(TRUE);
      if (focus_) controller_->MoveFocus(0);
    }
  }
  void hide() override {
    if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
    // A hidden page stops rendering and its timers slow down.
    if (controller_) controller_->put_IsVisible(FALSE);
  }
  void restore() override {
    if (!hwnd_) return;
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
    if (controller_) {
      controller_->put_IsVisible(TRUE);
      controller_->MoveFocus(0);
    }
  }
  bool is_visible() const override { return hwnd_ && IsWindowVisible(hwnd_); }

  void set_on_close(std::function<void()> fn) override { on_close_ = std::move(fn); }

  void run() override {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  void end_loop() override { PostThreadMessageW(thread_id_, WM_QUIT, 0, 0); }

  uintptr_t native_handle() const override { return reinterpret_cast<uintptr_t>(hwnd_); }

  void destroy() override {
    tasks_.close();
    if (view_) {
      view_->remove_WebMessageReceived(message_token_);
      view_->remove_NavigationStarting(navigation_token_);
      view_->remove_FrameNavigationStarting(frame_token_);
      view_->remove_NewWindowRequested(new_window_token_);
    }
    for (auto* h : message_handlers_) h->drop(), h->Release();
    for (auto* h : navigation_handlers_) h->drop(), h->Release();
    for (auto* h : window_handlers_) h->drop(), h->Release();
    message_handlers_.clear();
    navigation_handlers_.clear();
    window_handlers_.clear();
    release(view_);
    if (controller_) controller_->Close();
    release(controller_);
    release(env_);
    {
      std::lock_guard lk(mu_);
      post_target_ = nullptr;
    }
    if (hwnd_) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
      hwnd_ = nullptr;
    }
    if (icon_) DestroyIcon(icon_);
    icon_ = nullptr;
    binds_.clear();
    if (com_) CoUninitialize();
    com_ = false;
  }

 private:
  // One try at the environment: the loader's error, else whether its handler
  // answered in time (finished) and with what (hr); env_ is set on success.
  base::Error make_environment(const std::wstring& folder, HRESULT& hr_out, bool& finished) {
    bool env_done = false;
    HRESULT env_hr = E_FAIL;
    auto* env_handler = new EnvironmentDone([&](HRESULT hr, ICoreWebView2Environment* env) {
      env_done = true;
      env_hr = hr;
      if (SUCCEEDED(hr) && env) {
        env->AddRef();
        env_ = env;
      }
      return S_OK;
    });
    auto lib = create_environment(folder, env_handler);
    finished = lib.ok() && pump_until(env_done);
    env_handler->drop();  // a late answer finds nothing to write to
    env_handler->Release();
    if (!lib.ok()) return lib.error();
    // Nothing of the runtime's is left to run its code: let it go.
    if (!env_ && finished) FreeLibrary(*lib);
    hr_out = env_hr;
    return {};
  }

  // Resizes the new window to its size at its monitor's DPI, centred on the
  // monitor's work area when asked.
  void scale_to_monitor(const WindowOptions& o) {
    UINT dpi = GetDpiForWindow(hwnd_);
    if (dpi == 0 || dpi == USER_DEFAULT_SCREEN_DPI) return;
    int w = MulDiv(o.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
    int h = MulDiv(o.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    int x = 0, y = 0;
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (o.centred && GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &mi)) {
      const RECT& a = mi.rcWork;
      x = std::max<int>(a.left, a.left + (a.right - a.left - w) / 2);
      y = std::max<int>(a.top, a.top + (a.bottom - a.top - h) / 2);
    } else {
      flags |= SWP_NOMOVE;
    }
    SetWindowPos(hwnd_, nullptr, x, y, w, h, flags);
  }

  base::Error make_hwnd(const WindowOptions& o) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // The program file's icon (resource 1), where it has one.
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.hIconSm = wc.hIcon;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return base::Error::system("RegisterClassExW", static_cast<int>(GetLastError()));
    // Made at its size in 96-DPI units, then scaled to the DPI of the monitor
    // it opened on (the page then gets the CSS size it gets at 96 DPI).
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (o.centred) {
      x = (GetSystemMetrics(SM_CXSCREEN) - o.width) / 2;
      y = (GetSystemMetrics(SM_CYSCREEN) - o.height) / 2;
      if (x < 0) x = 0;
      if (y < 0) y = 0;
    }
    std::wstring title = wide(o.title);
    hwnd_ = CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, o.width, o.height, nullptr,
                            nullptr, inst, this);
    if (!hwnd_) return base::Error::system("CreateWindowExW", static_cast<int>(GetLastError()));
    scale_to_monitor(o);
    {
      std::lock_guard lk(mu_);
      post_target_ = hwnd_;
    }
    if ((icon_ = icon_of(o.icon))) {
      SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
      SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    return {};
  }

  void configure() {
    ICoreWebView2Settings* s = nullptr;
    if (SUCCEEDED(view_->get_Settings(&s)) && s) {
      s->put_AreDevToolsEnabled(FALSE);
      s->put_AreDefaultContextMenusEnabled(FALSE);
      s->put_IsStatusBarEnabled(FALSE);
      s->put_AreHostObjectsAllowed(FALSE);
      s->put_IsWebMessageEnabled(TRUE);
      ICoreWebView2Settings3* s3 = nullptr;
      if (SUCCEEDED(s->QueryInterface(kIID_ICoreWebView2Settings3, reinterpret_cast<void**>(&s3))) && s3) {
        s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        s3->Release();
      }
      s->Release();
    }
    // Nothing dropped on the page opens in it (older runtimes without the
    // switch still refuse the navigation it would start).
    ICoreWebView2Controller4* c4 = nullptr;
    if (SUCCEEDED(controller_->QueryInterface(kIID_ICoreWebView2Controller4, reinterpret_cast<void**>(&c4))) && c4) {
      c4->put_AllowExternalDrop(FALSE);
      c4->Release();
    }

    auto* msg = new MessageReceived([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
      LPWSTR text = nullptr;
      if (a && SUCCEEDED(a->TryGetWebMessageAsString(&text)) && text) {
        std::string s = narrow(text);
        CoTaskMemFree(text);
        auto call = parse_page_call(s);
        if (call.ok()) answer(*call);
      }
      return S_OK;
    });
    view_->add_WebMessageReceived(msg, &message_token_);
    message_handlers_.push_back(msg);

    auto refuse = [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
      if (!a) return S_OK;
      LPWSTR uri = nullptr;
      std::string u;
      if (SUCCEEDED(a->get_Uri(&uri)) && uri) {
        u = narrow(uri);
        CoTaskMemFree(uri);
      }
      if (!allow_navigation(u)) a->put_Cancel(TRUE);
      return S_OK;
    };
    auto* nav = new NavigationStarting(refuse);
    view_->add_NavigationStarting(nav, &navigation_token_);
    navigation_handlers_.push_back(nav);
    // Frames may show only what the page embeds itself.
    auto* frame = new NavigationStarting([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
      if (!a) return S_OK;
      LPWSTR uri = nullptr;
      bool ok = false;
      if (SUCCEEDED(a->get_Uri(&uri)) && uri) {
        std::string u = narrow(uri);
        CoTaskMemFree(uri);
        ok = u == "about:blank" || u.rfind("about:srcdoc", 0) == 0 || u.rfind("data:", 0) == 0;
      }
      if (!ok) a->put_Cancel(TRUE);
      return S_OK;
    });
    view_->add_FrameNavigationStarting(frame, &frame_token_);
    navigation_handlers_.push_back(frame);

    auto* win = new NewWindowRequested([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
      // Handled without a new window given: no window opens.
      if (a) a->put_Handled(TRUE);
      return S_OK;
    });
    view_->add_NewWindowRequested(win, &new_window_token_);
    window_handlers_.push_back(win);

    add_document_script(page_bootstrap_script(kPostExpr));
  }

  // Only the page's own loads pass; a link, a script's jump, a form or a
  // dropped file would take the page functions to other content.
  bool allow_navigation(const std::string& uri) {
    bool own = uri.rfind("data:text/html", 0) == 0 || uri == "about:blank";
    if (own && own_loads_ > 0) {
      --own_loads_;
      return true;
    }
    return false;
  }

  void add_document_script(const std::string& script) {
    std::wstring w = wide(script);
    auto* done = new ScriptAdded([](HRESULT, LPCWSTR) { return S_OK; });
    view_->AddScriptToExecuteOnDocumentCreated(w.c_str(), done);
    done->Release();
  }

  void run_script(const std::string& script) {
    if (!view_) return;
    std::wstring w = wide(script);
    auto* done = new ScriptDone([](HRESULT, LPCWSTR) { return S_OK; });
    view_->ExecuteScript(w.c_str(), done);
    done->Release();
  }

  void answer(const PageCall& call) {
    PageResult result = base::Error::make("no such page function");
    auto it = binds_.find(call.name);
    if (it != binds_.end()) {
      PageFunction fn = it->second;  // a copy: fn may bind or destroy
      try {
        result = fn(call.args);
      } catch (const std::exception& e) {
        result = base::Error::make(e.what());
      }
    }
    run_script(page_answer_script(call.id, result));
  }


  void user_close() {
    if (on_close_) {
      auto fn = on_close_;
      fn();
    } else {
      hide();
    }
  }

  void fit_to_client() {
    if (!controller_ || !hwnd_) return;
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
  }

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WebViewWindow*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (!self) return DefWindowProcW(w, msg, wp, lp);
    switch (msg) {
      case kDrainMessage:
        self->tasks_.drain();
        return 0;
      case WM_SIZE:
        self->fit_to_client();
        return 0;
      case WM_DPICHANGED: {
        // Moved to a monitor of another DPI: the size the system suggests
        // for it, and the web view fitted to the new client area.
        const auto* r = reinterpret_cast<const RECT*>(lp);
        if (r)
          SetWindowPos(w, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        self->fit_to_client();
        return 0;
      }
      case WM_MOVE:
      case WM_MOVING:
        if (self->controller_) self->controller_->NotifyParentWindowPositionChanged();
        break;
      case WM_CLOSE:
        self->user_close();
        return 0;
      case WM_SYSCOMMAND:
        if ((wp & 0xFFF0) == SC_MINIMIZE) {
          self->user_close();
          return 0;
        }
        break;
      default:
        break;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }

  DWORD thread_id_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  ICoreWebView2Environment* env_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  EventRegistrationToken message_token_{}, navigation_token_{}, frame_token_{}, new_window_token_{};
  std::vector<MessageReceived*> message_handlers_;
  std::vector<NavigationStarting*> navigation_handlers_;
  std::vector<NewWindowRequested*> window_handlers_;
  std::map<std::string, PageFunction> binds_;
  std::function<void()> on_close_;
  bool focus_ = true;
  bool com_ = false;
  bool page_set_ = false;
  int own_loads_ = 0;

  std::mutex mu_;  // guards post_target_
  HWND post_target_ = nullptr;
  WindowTasks tasks_;
};

}  // namespace

base::Result<std::unique_ptr<Window>> create_window(const WindowOptions& options) {
  auto w = std::make_unique<WebViewWindow>();
  if (auto err = w->create(options)) return err;
  return std::unique_ptr<Window>(std::move(w));
}

}  // namespace tarnel::platform::win32

// One copy per user session: a named mutex, and a registered window message
// that a later copy broadcasts to every top-level window. The holder listens on
// a hidden top-level window of a thread of its own (message-only windows get
// no broadcasts).
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/platform/win32/backend.h"

namespace tarnel::platform::win32 {

namespace {

constexpr const wchar_t* kListenerClass = L"OrvaneTarnelInstanceListener";

class Win32SingleInstance final : public SingleInstance {
 public:
  ~Win32SingleInstance() override {
    release();
    HWND w = nullptr;
    {
      std::lock_guard lk(mu_);
      w = hwnd_;
    }
    if (w) PostMessageW(w, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  void set_on_show(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    on_show_ = std::move(fn);
  }

  bool acquire() override {
    if (mutex_) return true;
    UINT msg = RegisterWindowMessageW(kShowExistingMessage);
    HANDLE h = CreateMutexW(nullptr, FALSE, kInstanceMutex);
    if (h && GetLastError() == ERROR_ALREADY_EXISTS) {
      // The holder keeps the mutex alive; this copy is about to end.
      CloseHandle(h);
      if (msg) ask_holder_to_show(msg);
      return false;
    }
    mutex_ = h;
    if (msg) start_listener(msg);
    return true;
  }

  void release() override {
    if (mutex_) CloseHandle(mutex_);
    mutex_ = nullptr;
  }

 private:
  void start_listener(UINT msg) {
    std::unique_lock lk(mu_);
    if (thread_.joinable()) return;
    msg_ = msg;
    thread_ = std::thread([this] { run(); });
    cv_.wait(lk, [this] { return started_; });
  }

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32SingleInstance*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (self && msg == self->msg_) {
      std::function<void()> fn;
      {
        std::lock_guard lk(self->mu_);
        fn = self->on_show_;
      }
      if (fn) fn();
      return 0;
    }
    if (msg == WM_CLOSE) {
      DestroyWindow(w);
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }

  void run() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = kListenerClass;
    RegisterClassExW(&wc);  // fails harmlessly when registered already
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, kListenerClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, inst,
                             nullptr);
    if (w) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard lk(mu_);
      hwnd_ = w;
      started_ = true;
    }
    cv_.notify_all();
    if (!w) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    std::lock_guard lk(mu_);
    hwnd_ = nullptr;
  }

  HANDLE mutex_ = nullptr;  // acquire and release run on one thread at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> on_show_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  UINT msg_ = 0;  // written before the listener starts, read-only after
  bool started_ = false;
};

}  // namespace

void ask_holder_to_show(UINT msg, const ShowExistingCalls& calls) {
  if (calls.allow_foreground) calls.allow_foreground(ASFW_ANY);
  else AllowSetForegroundWindow(ASFW_ANY);
  if (calls.post) calls.post(HWND_BROADCAST, msg, 0, 0);
  else PostMessageW(HWND_BROADCAST, msg, 0, 0);
}

std::unique_ptr<SingleInstance> make_single_instance() { return std::make_unique<Win32SingleInstance>(); }

}  // namespace tarnel::platform::win32

/*
 * Connects the WinClipboard rules to the real Win32 clipboard. Win32ClipApi forwards each
 * primitive to its Win32 call, and Win32Clipboard hands every public operation to a WinClipboard
 * built over that API. ChangeListener turns WM_CLIPBOARDUPDATE into the change callback; its
 * thread starts on the first non-empty callback and keeps a message-only window until the listener
 * is destroyed. put_raw and get_raw go around WinClipboard for tests, opening the clipboard with
 * retries and copying blocks as they are.
 */
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/platform/clip_formats.h"
#include "app/platform/win32/backend.h"
#include "app/platform/win_clipboard.h"

namespace tarnel::platform::win32 {

namespace {

constexpr const wchar_t* kListenerClass = L"OrvaneTarnelClipboardListener";

// WM_CLIPBOARDUPDATE on a message-only window of its own thread.
class ChangeListener {
 public:
  ~ChangeListener() { stop(); }

  void set(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      fn_ = std::move(fn);
      // Only the first non-empty callback starts the thread. Later calls just swap fn_, and an
      // empty one leaves the thread running with nothing to call.
      if (!fn_ || thread_.joinable()) return;
    }
    start();
  }

 private:
  void start() {
    // The lock is held while the thread is made, so run() can't set ready_ before the wait begins.
    // start() returns only once the window exists or has failed to be made.
    std::unique_lock lk(mu_);
    thread_ = std::thread([this] { run(); });
    ready_cv_.wait(lk, [this] { return ready_; });
  }

  void stop() {
    HWND w = nullptr;
    {
      std::lock_guard lk(mu_);
      // hwnd_ is read under the lock because run() sets and clears it on the listener thread.
      w = hwnd_;
    }
    // WM_CLOSE removes the clipboard listener and destroys the window on its own thread.
    // WM_DESTROY then ends the message loop, so the join below can return.
    if (w) PostMessageW(w, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    // GWLP_USERDATA is zero for messages that arrive before run() stores this pointer, hence the
    // null check.
    auto* self = reinterpret_cast<ChangeListener*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (msg) {
      case WM_CLIPBOARDUPDATE:
        if (self) {
          std::function<void()> fn;
          {
            std::lock_guard lk(self->mu_);
            // The callback is copied and then called outside the lock, so it may call set()
            // without blocking on mu_.
            fn = self->fn_;
          }
          if (fn) fn();
        }
        return 0;
      case WM_CLOSE:
        RemoveClipboardFormatListener(w);
        DestroyWindow(w);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(w, msg, wp, lp);
    }
  }

  void run() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = kListenerClass;
    RegisterClassExW(&wc);  // fails harmlessly when registered before
    HWND w = CreateWindowExW(0, kListenerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
    if (w) {
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      AddClipboardFormatListener(w);
    }
    {
      std::lock_guard lk(mu_);
      hwnd_ = w;
      ready_ = true;
    }
    ready_cv_.notify_all();
    // With no window there is nothing to listen on: the thread ends at once and the callback never
    // fires.
    if (!w) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    std::lock_guard lk(mu_);
    hwnd_ = nullptr;
  }

  std::mutex mu_;  // guards fn_, hwnd_, ready_
  std::condition_variable ready_cv_;
  std::function<void()> fn_;
  HWND hwnd_ = nullptr;
  bool ready_ = false;
  std::thread thread_;
};

class Win32ClipApi final : public WinClipApi {
 public:
  bool open() override { return OpenClipboard(nullptr) != 0; }
  bool close() override { return CloseClipboard() != 0; }
  bool empty() override { return EmptyClipboard() != 0; }
  Block get_data(uint32_t format) override { return GetClipboardData(format); }
  bool set_data(uint32_t format, Block block) override { return SetClipboardData(format, block) != nullptr; }
  uint32_t enum_formats(uint32_t after) override { return EnumClipboardFormats(after); }
  std::u16string format_name(uint32_t format) override {
    wchar_t buf[128];
    // Names longer than 127 characters come back cut to fit the buffer.
    int n = GetClipboardFormatNameW(format, buf, 128);
    if (n <= 0) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(buf), size_t(n));
  }
  uint32_t register_format(std::u16string_view name) override {
    std::wstring w(name.begin(), name.end());
    return RegisterClipboardFormatW(w.c_str());
  }
  Block alloc_movable(size_t size) override { return GlobalAlloc(GMEM_MOVEABLE, size); }
  void* lock(Block block) override { return GlobalLock(block); }
  void unlock(Block block) override { GlobalUnlock(block); }
  size_t size(Block block) override { return GlobalSize(block); }
  void free(Block block) override { GlobalFree(block); }
  void sleep(std::chrono::milliseconds d) override { Sleep(DWORD(d.count())); }
  uint32_t sequence() override { return GetClipboardSequenceNumber(); }
  void set_on_change(std::function<void()> fn) override { listener_.set(std::move(fn)); }

 private:
  ChangeListener listener_;
};

class Win32Clipboard final : public Clipboard {
 public:
  std::optional<std::string> text() override { return clip_.text(); }
  bool set_text(const std::string& text) override { return clip_.set_text(text); }
  std::optional<std::vector<std::string>> files() override { return clip_.files(); }
  bool set_files(const std::vector<std::string>& paths) override { return clip_.set_files(paths); }
  std::optional<base::Bytes> image_png() override { return clip_.image_png(); }
  bool set_image_png(base::BytesView png) override { return clip_.set_image_png(png); }
  uint32_t sequence() override { return clip_.sequence(); }
  void set_on_change(std::function<void()> fn) override { clip_.set_on_change(std::move(fn)); }
  void set_log(ClipLogFn fn) override { clip_.set_log(std::move(fn)); }

 private:
  Win32ClipApi api_;
  // Declared after api_, so the API exists before clip_ is built from it.
  WinClipboard clip_{api_};
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<Win32Clipboard>(); }

namespace {

uint32_t format_of(uint32_t format, const std::string& name) {
  // A nonzero format is used as given. Otherwise the name is registered, which returns the
  // existing number for a name already known.
  if (format != 0) return format;
  auto w = utf16_of(name);
  // When the name can't be turned into UTF-16, the format is 0.
  if (!w) return 0;
  std::wstring ws(w->begin(), w->end());
  return RegisterClipboardFormatW(ws.c_str());
}

bool open_a_while() {
  // Another program may hold the clipboard: 50 tries, 20 ms apart, give it about a second.
  for (int i = 0; i < 50; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(20);
  }
  return false;
}

}  // namespace

bool put_raw(const std::vector<RawFormat>& formats) {
  if (!open_a_while()) return false;
  EmptyClipboard();
  bool ok = true;
  for (const auto& f : formats) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, f.bytes.size());
    void* p = h ? GlobalLock(h) : nullptr;
    if (!p) {
      // A block that can't be allocated or locked is skipped, but the rest are still put and the
      // result is false.
      if (h) GlobalFree(h);
      ok = false;
      continue;
    }
    if (!f.bytes.empty()) std::memcpy(p, f.bytes.data(), f.bytes.size());
    GlobalUnlock(h);
    // Once SetClipboardData succeeds, the system owns h; only on failure is it freed here.
    if (!SetClipboardData(format_of(f.format, f.name), h)) {
      GlobalFree(h);
      ok = false;
    }
  }
  CloseClipboard();
  return ok;
}

std::optional<base::Bytes> get_raw(uint32_t format, const std::string& name) {
  if (!open_a_while()) return std::nullopt;
  std::optional<base::Bytes> out;
  if (HANDLE h = GetClipboardData(format_of(format, name))) {
    if (const void* p = GlobalLock(h)) {
      const auto* b = static_cast<const uint8_t*>(p);
      // GlobalSize may exceed the bytes first written, because allocations can be rounded up, so
      // the copy may carry trailing bytes.
      out = base::Bytes(b, b + GlobalSize(h));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

}  // namespace tarnel::platform::win32

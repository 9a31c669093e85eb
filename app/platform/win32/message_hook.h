// Messages of a window of the window thread, handed to the tray and the
// hotkey: a window given to them (its procedure replaced once, whatever no
// hook takes going on to the previous procedure by CallWindowProcW), or a
// hidden top-level window of the hook's own. Made, used and destroyed on the
// window thread. Internal to the backend.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>

namespace tarnel::platform::win32 {

class MessageHook {
 public:
  // The result of a message the hook handled; nullopt passes it on.
  using Handler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

  // host null: a window of its own, made now on the calling thread.
  MessageHook(HWND host, Handler handler);
  ~MessageHook();
  MessageHook(const MessageHook&) = delete;
  MessageHook& operator=(const MessageHook&) = delete;

  HWND hwnd() const { return hwnd_; }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  HWND hwnd_ = nullptr;
  bool own_ = false;
  Handler handler_;
};

}  // namespace tarnel::platform::win32

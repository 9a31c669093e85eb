// The program's one kind of window: a native top-level window holding a web
// view that shows an HTML page given as text, and page functions through which
// the page calls native code.
//
// Threads: a window belongs to the thread that created it (the window thread),
// which also runs its loop. Every method but eval, dispatch and end_loop must be
// called there. eval and dispatch may be called from any thread; what they hand
// over runs on the window thread, in the order in which the calls were made,
// and the caller never waits for it. After destroy() they drop what they are
// given.
//
// Page functions: bind(name, fn) makes `window[name]` a function in the page
// that returns a promise. The page's arguments reach fn as one JSON array; fn
// runs on the window thread; a value it answers resolves the promise (encoded
// as JSON), an error rejects it with exactly the error's text. Every function
// bound before set_html exists before the page's first script line runs.
//
// The page is the HTML text given: the window refuses every navigation away
// from it (links, script, forms), every new window and every dropped file, so
// no other content ever sees the page functions.
#pragma once

#include <functional>
#include <string>

#include "app/platform/image.h"
#include "base/jsonx.h"
#include "base/result.h"

namespace tarnel::platform {

struct WindowOptions {
  std::string title;
  int width = 780;
  int height = 800;
  Image icon;          // none when empty
  bool centred = true; // centred on the screen
  bool focus = true;   // the page takes the keyboard focus when shown
};

// What a page function answers: a value, or an error whose text rejects the
// page's promise.
using PageResult = base::Result<base::json>;
using PageFunction = std::function<PageResult(const base::json& args)>;

class Window {
 public:
  virtual ~Window() = default;

  // A page function. Fails for an empty name or one already bound.
  virtual base::Error bind(const std::string& name, PageFunction fn) = 0;
  // Runs script in the page (whatever page there is then; nothing before one
  // exists). Any thread; never waits.
  virtual void eval(std::string script) = 0;
  // Runs task on the window thread. Any thread; never waits.
  virtual void dispatch(std::function<void()> task) = 0;
  // Replaces the page with html.
  virtual void set_html(std::string html) = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  // Shows the window un-minimised and brings it to the front.
  virtual void restore() = 0;
  virtual bool is_visible() const = 0;

  // Closing or minimising the window by the user calls fn instead (the program
  // hides to the tray); without fn the window just hides.
  virtual void set_on_close(std::function<void()> fn) = 0;

  // Runs the window thread's loop until end_loop() (from any thread).
  virtual void run() = 0;
  virtual void end_loop() = 0;

  // The native window (an X11 window id on Linux, an HWND on Windows).
  virtual uintptr_t native_handle() const = 0;
  // Closes the window for good; idempotent. The destructor destroys it too.
  virtual void destroy() = 0;
};

}  // namespace tarnel::platform

// The window: a GtkWindow holding a WebKitWebView. Page functions go over the
// script-message handler "tarnel": a user script injected at document start
// defines them, each call is posted as JSON, and the answer returns as a
// script evaluated in the page (app/platform/page_script.h).
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/platform/gtk/backend.h"
#include "app/platform/page_script.h"
#include "app/platform/window_tasks.h"

namespace tarnel::platform::gtk {

namespace {

// The page's address. No handler serves the scheme, so nothing can be fetched
// from it: the page is the HTML text and whatever it embeds as data.
constexpr const char* kPageUri = "tarnel://page/";
// Must match the handler name in the "script-message-received::tarnel" signal and in kPostExpr.
constexpr const char* kChannel = "tarnel";
// The handler object is passed in once, so the returned poster keeps it even if the page later
// reassigns window.webkit.
constexpr const char* kPostExpr =
    "(function(h){return function(s){h.postMessage(s);};})(window.webkit.messageHandlers.tarnel)";

std::string without_fragment(const char* uri) {
  std::string s = uri ? uri : "";
  auto hash = s.find('#');
  if (hash != std::string::npos) s.resize(hash);
  return s;
}

class GtkWebWindow final : public Window {
 public:
  // A loop on the default main context, where the GTK signals and the idle sources added by
  // dispatch() are served, so run() handles them all.
  GtkWebWindow() : queue_(std::make_shared<WindowTasks>()), loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GtkWebWindow() override {
    destroy();
    g_main_loop_unref(loop_);
  }

  // The content manager gets its handler before the view is made from it. The start script is
  // installed last, with no names yet, and bind() replaces it later.
  base::Error create(const WindowOptions& o) {
    win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win_), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win_), o.width, o.height);
    if (o.centred) gtk_window_set_position(GTK_WINDOW(win_), GTK_WIN_POS_CENTER);
    gtk_window_set_focus_on_map(GTK_WINDOW(win_), o.focus);
    if (GdkPixbuf* icon = pixbuf_of(o.icon)) {
      gtk_window_set_icon(GTK_WINDOW(win_), icon);
      g_object_unref(icon);
    }
    focus_ = o.focus;

    ucm_ = webkit_user_content_manager_new();
    g_signal_connect(ucm_, "script-message-received::tarnel", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm_, kChannel);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm_));
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    // Returning TRUE suppresses the context menu entirely.
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
    // Returning null refuses every request for a new web view.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    // Nothing can be dropped on the page: a dropped file would otherwise be
    // opened in place of it.
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    // Returning TRUE stops GTK destroying the window. user_close() runs the close callback or
    // hides the window.
    g_signal_connect(win_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWebWindow*>(self)->user_close();
                       return TRUE;
                     }),
                     this);
    g_signal_connect(win_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       // Only the change into the minimized state counts, so minimizing acts as a
                       // close, and restoring from it does nothing here.
                       if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) &&
                           (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
                         static_cast<GtkWebWindow*>(self)->user_close();
                       return FALSE;
                     }),
                     this);
    // Realized now so native_handle() has a GdkWindow before the window is first shown.
    gtk_widget_realize(win_);
    update_start_script();
    return {};
  }

  // Duplicate names are refused. names_ keeps bind order for the start script, which only pages
  // loaded later receive.
  base::Error bind(const std::string& name, PageFunction fn) override {
    if (name.empty()) return base::Error::make("bind: empty name");
    if (!view_) return base::Error::make("bind: the window is closed");
    if (!binds_.emplace(name, std::move(fn)).second) return base::errorf("bind {}: already bound", name);
    names_.push_back(name);
    update_start_script();
    // A page already shown gets the function at once.
    if (page_set_) run_script(page_bootstrap_script(kPostExpr) + page_bind_script(name));
    return {};
  }

  void eval(std::string script) override {
    // Goes through the task queue, so it may be called from any thread; the script runs on the
    // loop's thread.
    dispatch([this, script = std::move(script)] { run_script(script); });
  }

  // The queue is shared with the idle callback, which may outlive the window.
  void dispatch(std::function<void()> task) override {
    // If push refuses the task, no idle source is added.
    if (!queue_->push(std::move(task))) return;
    // Each idle source holds its own shared_ptr to the queue, freed by the destroy notify, so
    // draining never touches a freed window object.
    g_idle_add_full(
        G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
          (*static_cast<std::shared_ptr<WindowTasks>*>(p))->drain();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<WindowTasks>(queue_),
        +[](gpointer p) { delete static_cast<std::shared_ptr<WindowTasks>*>(p); });
  }

  void set_html(std::string html) override {
    if (!view_) return;
    // Each set_html() lets exactly one navigation to kPageUri pass on_policy. Two calls in a row
    // give two.
    ++own_loads_;
    page_set_ = true;
    webkit_web_view_load_html(view_, html.c_str(), kPageUri);
  }

  void show() override {
    if (!win_) return;
    gtk_widget_show(win_);
    if (focus_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  void hide() override {
    if (win_) gtk_widget_hide(win_);
  }
  void restore() override {
    // Deiconify and show first, so present() raises a window that was hidden or minimized.
    if (!win_) return;
    gtk_window_deiconify(GTK_WINDOW(win_));
    gtk_widget_show(win_);
    gtk_window_present(GTK_WINDOW(win_));
  }
  bool is_visible() const override { return win_ && gtk_widget_get_visible(win_); }

  void set_on_close(std::function<void()> fn) override { on_close_ = std::move(fn); }

  void run() override { g_main_loop_run(loop_); }
  void end_loop() override { g_main_loop_quit(loop_); }

  uintptr_t native_handle() const override {
    // 0 before create() succeeds, after destroy(), or while no GdkWindow exists.
    if (!win_) return 0;
    GdkWindow* w = gtk_widget_get_window(win_);
    return w ? static_cast<uintptr_t>(gdk_x11_window_get_xid(w)) : 0;
  }

  void destroy() override {
    // The queue is closed even when the window never existed, so later dispatch() calls add
    // nothing.
    queue_->close();
    if (!win_) return;
    // Handlers are disconnected first so that signals raised during destruction cannot reach this
    // object.
    g_signal_handlers_disconnect_by_data(ucm_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(win_, this);
    gtk_widget_destroy(win_);
    // The reference from webkit_user_content_manager_new() belongs to this object. The view holds
    // its own.
    g_object_unref(ucm_);
    win_ = nullptr;
    view_ = nullptr;
    ucm_ = nullptr;
    // names_ stays, but with view_ null, bind() refuses new names.
    binds_.clear();
  }

  GtkWindow* gtk() const { return win_ ? GTK_WINDOW(win_) : nullptr; }

 private:
  void user_close() {
    if (on_close_) {
      on_close_();
    } else {
      hide();
    }
  }

  // Replaces every script with one that defines all names bound so far. This affects only later
  // loads, which is why bind() also runs script on a page already shown.
  void update_start_script() {
    webkit_user_content_manager_remove_all_scripts(ucm_);
    std::string src = page_start_script(kPostExpr, names_);
    WebKitUserScript* us = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, us);
    webkit_user_script_unref(us);
  }

  void run_script(const std::string& script) {
    if (!view_) return;
    // The result is not used; the callback only frees the value or the error.
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v) g_object_unref(v);
          if (err) g_error_free(err);
        },
        nullptr);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    // A non-string or unparsable message gets no answer at all, so the page's call never settles.
    if (!jsc_value_is_string(v)) return;
    char* text = jsc_value_to_string(v);
    auto call = parse_page_call(text ? text : "");
    g_free(text);
    if (!call.ok()) return;
    self->answer(*call);
  }

  void answer(const PageCall& call) {
    // An unknown name still gets an answer, as an error, so the page's call settles.
    PageResult result = base::Error::make("no such page function");
    auto it = binds_.find(call.name);
    if (it != binds_.end()) {
      PageFunction fn = it->second;  // a copy: fn may bind or destroy
      try {
        // A thrown exception becomes an error answer instead of leaving this signal handler.
        result = fn(call.args);
      } catch (const std::exception& e) {
        result = base::Error::make(e.what());
      }
    }
    run_script(page_answer_script(call.id, result));
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* a =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
      std::string u = uri ? uri : "";
      if (u == kPageUri && self->own_loads_ > 0) {
        --self->own_loads_;
        webkit_policy_decision_use(d);
        return TRUE;
      }
      // A jump to an anchor stays within the page.
      if (self->page_set_ && u != kPageUri && without_fragment(uri) == kPageUri) {
        webkit_policy_decision_use(d);
        return TRUE;
      }
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    // FALSE leaves other decisions, such as responses, to WebKit's default.
    return FALSE;
  }

  std::shared_ptr<WindowTasks> queue_;
  GMainLoop* loop_;
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::map<std::string, PageFunction> binds_;
  std::vector<std::string> names_;
  std::function<void()> on_close_;
  bool focus_ = true;
  // Set by the first set_html(); it enables bind()'s live injection and anchor jumps.
  bool page_set_ = false;
  // Counts set_html() loads not yet seen by on_policy.
  int own_loads_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Window>> create_gtk_window(const WindowOptions& options) {
  auto w = std::make_unique<GtkWebWindow>();
  // A failure from create() is returned as is, and the partly built window is freed with w.
  if (auto err = w->create(options)) return err;
  return std::unique_ptr<Window>(std::move(w));
}

GtkWindow* gtk_window_of(Window* w) {
  // Null for any Window not made by create_gtk_window, or for a destroyed one.
  auto* g = dynamic_cast<GtkWebWindow*>(w);
  return g ? g->gtk() : nullptr;
}

// The pixels are copied into a heap vector that the pixbuf frees when finalized, so the Image need
// not outlive it. Rows are width × 4 bytes of 8-bit RGBA: a 16×16 image has a rowstride of 64 and
// 1024 bytes. The caller owns the returned reference, and empty images give null.
GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.empty()) return nullptr;
  auto* copy = new std::vector<uint8_t>(image.rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4,
      +[](guchar*, gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, copy);
}

}  // namespace tarnel::platform::gtk

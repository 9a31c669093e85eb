// The tray: an Ayatana application indicator with a GtkMenu, and balloons as
// desktop notifications (org.freedesktop.Notifications over the session bus).
// The indicator shows icon files only, so each picture is written as a PNG into
// an owner-only folder in the runtime folder. It has no left click and no
// tooltip: the first menu item is the way in, and the tooltip becomes the
// indicator's title.
//
// The indicator library starts its bus connection and its watch of the
// StatusNotifierWatcher's name at once; when the name's answer comes first it
// asks for the watcher with no connection yet and never registers. So the
// session bus is opened before the indicator, and an indicator that has not
// registered a few seconds after the watcher is seen is made anew.
#include <libayatana-appindicator/app-indicator.h>

#include <mutex>

#include "app/platform/gtk/backend.h"
#include "base/statefile.h"

namespace tarnel::platform::gtk {

namespace {

constexpr const char* kIndicatorId = "orvane-tarnel";
constexpr const char* kAppName = "QX Tarnel";
constexpr const char* kBus = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr guint kRegisterWaitMs = 3000;
constexpr int kMaxRemakes = 3;

class IndicatorTray final : public Tray {
 public:
  ~IndicatorTray() override { remove(); }

  base::Error install(const Image& icon, const std::string& tooltip, TrayHandlers handlers) override {
    if (indicator_) return base::Error::make("tray: already installed");
    handlers_ = std::move(handlers);
    auto dir = runtime_dir();
    if (!dir.ok()) return base::wrap("tray", dir.error());
    icon_dir_ = *dir / "tray";
    if (auto err = base::make_private_dir(icon_dir_)) return base::wrap("tray", err);
    auto name = write_icon(icon);
    if (!name.ok()) return base::wrap("tray", name.error());
    title_ = tooltip;

    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_ && err) g_error_free(err);  // no balloons without a session bus
    make_indicator(*name);
    if (bus_) {
      action_sub_ = g_dbus_connection_signal_subscribe(bus_, kBus, kBus, "ActionInvoked", kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_action, this, nullptr);
      watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher,
                                              on_no_watcher, this, nullptr);
    }
    return {};
  }

  void set_icon(const Image& icon) override {
    if (!indicator_) return;
    auto name = write_icon(icon);
    if (!name.ok()) return;
    icon_name_ = *name;
    app_indicator_set_icon_full(indicator_, name->c_str(), kAppName);
  }

  void set_tooltip(const std::string& tooltip) override {
    title_ = tooltip;
    if (indicator_) app_indicator_set_title(indicator_, tooltip.c_str());
  }

  void set_menu(std::vector<MenuItem> items) override {
    items_ = std::move(items);
    if (indicator_) build_menu();
  }

  void balloon(const std::string& title, const std::string& text) override {
    // Any thread: the call is made on the window thread's context, where its
    // reply arrives.
    struct Args {
      IndicatorTray* self;
      std::string title, text;
    };
    std::lock_guard lk(alive_mu_);
    if (!indicator_) return;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          auto* a = static_cast<Args*>(p);
          a->self->notify_now(a->title, a->text);
          return G_SOURCE_REMOVE;
        },
        new Args{this, title, text}, +[](gpointer p) { delete static_cast<Args*>(p); });
  }

  void remove() override {
    {
      std::lock_guard lk(alive_mu_);
      if (!indicator_) return;
    }
    stop_register_wait();
    if (watch_) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (bus_) {
      if (action_sub_) g_dbus_connection_signal_unsubscribe(bus_, action_sub_);
      action_sub_ = 0;
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    drop_indicator();
    if (menu_) {
      g_object_unref(menu_);
      menu_ = nullptr;
    }
    if (!icon_file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(icon_file_, ec);
      icon_file_.clear();
    }
  }

 private:
  void make_indicator(const std::string& icon_name) {
    icon_name_ = icon_name;
    registered_ = false;
    AppIndicator* ind = app_indicator_new(kIndicatorId, icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    g_signal_connect(ind, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), this);
    {
      std::lock_guard lk(alive_mu_);
      indicator_ = ind;
    }
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, icon_name.c_str(), kAppName);
    app_indicator_set_title(indicator_, title_.c_str());
    build_menu();
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void drop_indicator() {
    if (!indicator_) return;
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    std::lock_guard lk(alive_mu_);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer p) {
    auto* self = static_cast<IndicatorTray*>(p);
    self->registered_ = connected;
    if (connected) self->stop_register_wait();
  }

  // The watcher is there: the indicator has a few seconds to register with it.
  static void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer p) {
    auto* self = static_cast<IndicatorTray*>(p);
    if (!self->registered_) self->start_register_wait();
  }

  static void on_no_watcher(GDBusConnection*, const gchar*, gpointer p) {
    static_cast<IndicatorTray*>(p)->stop_register_wait();
  }

  void start_register_wait() {
    if (register_wait_ || remakes_ >= kMaxRemakes) return;
    register_wait_ = g_timeout_add(kRegisterWaitMs, +[](gpointer p) -> gboolean {
      auto* self = static_cast<IndicatorTray*>(p);
      self->register_wait_ = 0;
      if (!self->registered_ && self->indicator_) {
        self->remakes_++;
        self->drop_indicator();
        self->make_indicator(self->icon_name_);
        self->start_register_wait();
      }
      return G_SOURCE_REMOVE;
    }, this);
  }

  void stop_register_wait() {
    if (register_wait_) g_source_remove(register_wait_);
    register_wait_ = 0;
  }

  // Writes icon as a new file (the indicator reloads only a new name) and
  // removes the one before. Answers the icon's name.
  base::Result<std::string> write_icon(const Image& icon) {
    GdkPixbuf* pb = pixbuf_of(icon);
    if (!pb) return base::Error::make("empty icon");
    std::string name = "qxtarnel-" + std::to_string(++icon_seq_);
    auto path = icon_dir_ / (name + ".png");
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return base::errorf("write icon: {}", msg);
    }
    (void)base::ensure_private(path, false);
    if (!icon_file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(icon_file_, ec);
    }
    icon_file_ = path;
    return name;
  }

  void build_menu() {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& it : items_) {
      GtkWidget* w;
      if (it.separator) {
        w = gtk_separator_menu_item_new();
      } else if (it.checked) {
        w = gtk_check_menu_item_new_with_label(it.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), TRUE);
      } else {
        w = gtk_menu_item_new_with_label(it.text.c_str());
      }
      if (!it.separator) {
        g_object_set_data(G_OBJECT(w), "tarnel-id", GINT_TO_POINTER(it.id));
        // Connected after the check state is set, which activates the item too.
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* t = static_cast<IndicatorTray*>(self);
                           int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "tarnel-id"));
                           if (t->handlers_.on_menu) t->handlers_.on_menu(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
  }

  void notify_now(const std::string& title, const std::string& text) {
    if (!bus_) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string body = notification_body(text);
    g_dbus_connection_call(bus_, kBus, kPath, kBus, "Notify",
                           g_variant_new("(susssasa{sv}i)", kAppName, last_id_, "", title.c_str(), body.c_str(),
                                         &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified, this);
  }

  static void on_notified(GObject* src, GAsyncResult* res, gpointer p) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (!r) {
      if (err) g_error_free(err);  // no notification daemon: no balloon
      return;
    }
    // The tray may be gone by now only if the program ends; the call holds no
    // reference, so check against the live one.
    auto* self = static_cast<IndicatorTray*>(p);
    guint32 id = 0;
    g_variant_get(r, "(u)", &id);
    g_variant_unref(r);
    if (self->bus_) self->last_id_ = id;
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer p) {
    auto* self = static_cast<IndicatorTray*>(p);
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (id == 0 || id != self->last_id_ || g_strcmp0(action, "default") != 0) return;
    if (self->handlers_.on_balloon_click) self->handlers_.on_balloon_click();
  }

  std::mutex alive_mu_;  // guards indicator_ against balloon() from other threads
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint action_sub_ = 0;
  guint watch_ = 0;          // of the StatusNotifierWatcher's name
  guint register_wait_ = 0;  // until the indicator should have registered
  bool registered_ = false;  // with the watcher
  int remakes_ = 0;
  std::string icon_name_, title_;
  guint32 last_id_ = 0;
  TrayHandlers handlers_;
  std::vector<MenuItem> items_;
  std::filesystem::path icon_dir_;
  std::filesystem::path icon_file_;
  uint64_t icon_seq_ = 0;
};

}  // namespace

std::string notification_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::unique_ptr<Tray> make_tray() { return std::make_unique<IndicatorTray>(); }

}  // namespace tarnel::platform::gtk

// The clipboard on Linux: GtkClipboard on the CLIPBOARD selection, with the
// targets other X11 programs offer: UTF8_STRING (GTK's text targets),
// "image/png" (bytes exactly as the owner offered them) and "text/uri-list"
// (file: addresses, one a line); an answer of another type than the one asked
// for is none. GtkClipboard lives on the GTK thread: a call
// from any other thread is handed there and waited for, at most kHopWait
// before it starts; one that has not started by then is dropped. The sequence number counts the
// selection's owner changes (XFixes), ours included, from 1 (never 0).
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "app/platform/clip_formats.h"
#include "app/platform/gtk/backend.h"
#include "app/platform/image_codec.h"

namespace tarnel::platform::gtk {

namespace {

using namespace std::chrono_literals;

// X11 transfers include the other program's answer, so a hop waits longer
// than the Windows open retries.
constexpr auto kHopWait = 2s;
constexpr const char* kPngTarget = "image/png";
constexpr const char* kUriTarget = "text/uri-list";

struct Offer {
  std::string target;
  base::Bytes bytes;
};

void offer_get(GtkClipboard*, GtkSelectionData* sel, guint, gpointer data) {
  auto* o = static_cast<Offer*>(data);
  gtk_selection_data_set(sel, gdk_atom_intern(o->target.c_str(), FALSE), 8, o->bytes.data(), int(o->bytes.size()));
}
void offer_clear(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

std::vector<std::string> paths_of_uri_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string uri(line);
    if (gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  return out;
}

class GtkClip final : public Clipboard {
 public:
  GtkClip() : gtk_thread_(std::this_thread::get_id()) {
    cb_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    handler_ = g_signal_connect(cb_, "owner-change", G_CALLBACK(on_owner_change), this);
  }
  ~GtkClip() override { g_signal_handler_disconnect(cb_, handler_); }

  std::optional<std::string> text() override {
    return on_gtk<std::optional<std::string>>(Kind::kRead, [this]() -> std::optional<std::string> {
      gchar* t = gtk_clipboard_wait_for_text(cb_);
      if (!t) return std::nullopt;
      std::string s(t);
      g_free(t);
      if (s.empty()) return std::nullopt;
      return s;
    }).value_or(std::nullopt);
  }

  bool set_text(const std::string& text) override {
    auto units = utf16_of(text);
    if (!units) return false;
    std::string clean = utf8_of(*units);  // GTK takes valid UTF-8 only
    return on_gtk<bool>(Kind::kWrite, [this, clean] {
             gtk_clipboard_set_text(cb_, clean.data(), int(clean.size()));
             return true;
           }).value_or(false);
  }

  std::optional<std::vector<std::string>> files() override {
    auto bytes = contents(kUriTarget);
    if (!bytes) return std::nullopt;
    auto paths = paths_of_uri_list(base::as_text(*bytes));
    if (paths.empty()) return std::nullopt;
    return paths;
  }

  bool set_files(const std::vector<std::string>& paths) override {
    std::string list;
    for (const auto& p : paths) {
      if (p.empty() || p.find('\0') != std::string::npos) continue;
      gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
      if (!uri) continue;
      list += uri;
      list += "\r\n";
      g_free(uri);
    }
    if (list.empty()) return false;
    return offer(kUriTarget, base::to_bytes(list));
  }

  std::optional<base::Bytes> image_png() override {
    auto bytes = contents(kPngTarget);
    if (!bytes || bytes->size() <= 8) {
      log("clipimg: no image/png image present");
      return std::nullopt;
    }
    log(fmt::format("clipimg: using image/png ({} bytes)", bytes->size()));
    return bytes;
  }

  bool set_image_png(base::BytesView png) override {
    if (!is_png(png) || !decode_image(png).ok()) return false;
    return offer(kPngTarget, base::Bytes(png.begin(), png.end()));
  }

  uint32_t sequence() override { return seq_.load(); }

  void set_on_change(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    on_change_ = std::move(fn);
  }
  void set_log(ClipLogFn fn) override {
    std::lock_guard lk(mu_);
    log_ = std::move(fn);
  }

 private:
  // Runs fn on the GTK thread: at once when called there, else handed over
  // and waited for at most kHopWait. A hop that has not started by then is
  // dropped (nullopt), so a write that reports failure never happens later.
  // A write that has started is waited for (it doesn't wait on other
  // programs); a read that has started is left to finish unseen.
  enum class Kind { kRead, kWrite };
  template <class T>
  std::optional<T> on_gtk(Kind kind, std::function<T()> fn) {
    if (std::this_thread::get_id() == gtk_thread_) return fn();
    struct Hop {
      std::function<T()> fn;
      std::mutex mu;  // guards result, started, done, dropped
      std::condition_variable cv;
      std::optional<T> result;
      bool started = false;
      bool done = false;
      bool dropped = false;
    };
    auto hop = std::make_shared<Hop>();
    hop->fn = std::move(fn);
    auto* held = new std::shared_ptr<Hop>(hop);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& h = *static_cast<std::shared_ptr<Hop>*>(data);
          {
            std::lock_guard lk(h->mu);
            if (h->dropped) return G_SOURCE_REMOVE;
            h->started = true;
          }
          T r = h->fn();
          std::lock_guard lk(h->mu);
          h->result = std::move(r);
          h->done = true;
          h->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<Hop>*>(data); });
    std::unique_lock lk(hop->mu);
    if (!hop->cv.wait_for(lk, kHopWait, [&] { return hop->done; })) {
      if (!hop->started || kind == Kind::kRead) {
        hop->dropped = true;
        return std::nullopt;
      }
      hop->cv.wait(lk, [&] { return hop->done; });
    }
    return std::move(hop->result);
  }

  std::optional<base::Bytes> contents(const char* target) {
    return on_gtk<std::optional<base::Bytes>>(Kind::kRead, [this, target]() -> std::optional<base::Bytes> {
      GdkAtom atom = gdk_atom_intern(target, FALSE);
      GtkSelectionData* sel = gtk_clipboard_wait_for_contents(cb_, atom);
      if (!sel) return std::nullopt;
      int len = gtk_selection_data_get_length(sel);
      const guchar* data = gtk_selection_data_get_data(sel);
      std::optional<base::Bytes> out;
      // Some owners answer every target with what they hold: only data of
      // the type asked for counts.
      if (len > 0 && data && gtk_selection_data_get_data_type(sel) == atom) out = base::Bytes(data, data + len);
      gtk_selection_data_free(sel);
      return out;
    }).value_or(std::nullopt);
  }

  bool offer(const char* target, base::Bytes bytes) {
    return on_gtk<bool>(Kind::kWrite, [this, target, bytes = std::move(bytes)]() mutable {
             GtkTargetEntry entry{const_cast<gchar*>(target), 0, 0};
             auto* o = new Offer{target, std::move(bytes)};
             if (!gtk_clipboard_set_with_data(cb_, &entry, 1, offer_get, offer_clear, o)) {
               delete o;
               return false;
             }
             return true;
           }).value_or(false);
  }

  void log(const std::string& line) {
    ClipLogFn fn;
    {
      std::lock_guard lk(mu_);
      fn = log_;
    }
    if (fn) fn(line);
  }

  static void on_owner_change(GtkClipboard*, GdkEvent*, gpointer self) {
    auto* c = static_cast<GtkClip*>(self);
    if (c->seq_.fetch_add(1) + 1 == 0) c->seq_.fetch_add(1);  // 0 means "can't tell"
    std::function<void()> fn;
    {
      std::lock_guard lk(c->mu_);
      fn = c->on_change_;
    }
    if (fn) fn();
  }

  const std::thread::id gtk_thread_;
  GtkClipboard* cb_ = nullptr;
  gulong handler_ = 0;
  // Starts at 1: 0 is the answer "can't tell", which a caller must take as
  // a change every time it asks.
  std::atomic<uint32_t> seq_{1};
  std::mutex mu_;  // guards on_change_ and log_
  std::function<void()> on_change_;
  ClipLogFn log_;
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<GtkClip>(); }

}  // namespace tarnel::platform::gtk

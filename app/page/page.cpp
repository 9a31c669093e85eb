/*
 * Builds a table of named page functions and registers them on the window. make_entries builds
 * each handler as a lambda over the model, node, activity, Junk Yard and clipboard switches taken
 * from the options. bind_all wraps every entry in run, which keeps a handler's error and reshapes
 * its success into a fresh state, null or the handler's own object. PAGE_ARG returns a decode
 * error before a handler has any effect. copy_text and goJunkCopy share the clipboard lock and
 * marks given in the options.
 */
#include "app/page/page.h"

#include <cctype>

#include "app/junk/copyback.h"
#include "app/page/args.h"
#include "base/context.h"
#include "core/link/reconnect.h"
#include "core/pairing/connect.h"

namespace tarnel::app {

namespace {

using base::json;
using platform::PageResult;

bool starts_with_ci(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != head[i]) return false;
  return true;
}

}  // namespace

// A decoded argument, or the decode error out of the handler.
#define PAGE_ARG(var, expr)               \
  auto var##_r = (expr);                  \
  if (!var##_r) return var##_r.error();   \
  const auto& var = *var##_r

base::Error not_built_yet(std::string_view name) { return base::errorf("not built yet: {}", name); }

// Text such as " http:x", with a leading space, or "file:x" is refused.
bool is_openable_url(std::string_view text) {
  return starts_with_ci(text, "http:") || starts_with_ci(text, "https:") || starts_with_ci(text, "mailto:");
}

// The flag is set before the balloon is shown, so at most one balloon appears per run on each
// model.
void note_tray_once(Model& model) {
  if (model.tray_noted()) return;
  model.set_tray_noted(true);
  model.notify(kTrayNoteTitle, kTrayNoteText);
}

// sources.model and sources.platform are dereferenced here, so they must not be null. entries_ is
// declared last and built last, because make_entries reads o_, model_ and node_ and captures this
// for tasks_ and window_.
Page::Page(PageOptions options)
    : o_(std::move(options)),
      model_(*o_.sources.model),
      node_(o_.sources.node),
      platform_(*o_.sources.platform),
      entries_(make_entries()) {}

// Waits for pending reconnect rounds before the members they reach are destroyed.
Page::~Page() { close(); }

void Page::close() { tasks_.close(); }

void Page::push() const {
  if (o_.push_state) o_.push_state();
}

// For kState, the handler's value is thrown away and the snapshot is taken after its effect. For
// kNothing, the page gets null. For kObject, it gets the handler's value. Errors pass through
// unchanged in every case.
PageResult Page::run(const PageEntry& e, const json& args) {
  PageResult r = e.handler(args);
  if (!r) return r;
  switch (e.answers) {
    case PageAnswer::kState: return state();
    case PageAnswer::kNothing: return json();
    case PageAnswer::kObject: return r;
  }
  return r;
}

void Page::bind_all(platform::Window& w) {
  // Stored before any binding, so goForget, goJunkClear and goHide can use the window as soon as
  // they can be called.
  window_ = &w;
  (void)w.bind("goGetState", [this](const json&) -> PageResult { return state(); });
  if (o_.bind_legal)
    o_.bind_legal([&w](const std::string& name, platform::PageFunction fn) { return w.bind(name, std::move(fn)); });
  for (const auto& e : entries_)
    (void)w.bind(e.name, [this, &e](const json& args) { return run(e, args); });
}

namespace {
base::Error no_junk_yard() { return base::Error::make("the Junk Yard is not open"); }
base::Error no_clip() { return base::Error::make("clipboard sharing is not running"); }
}  // namespace

// o_.clip_mu and o_.suppress_next_clip are used without a check, so the options must set both. The
// flag is raised under the lock before the write, so the change the write causes is already
// marked.
PageResult Page::copy_text(const std::string& text) {
  std::lock_guard lk(*o_.clip_mu);
  *o_.suppress_next_clip = true;
  // A write that failed never comes back as a change to drop: the user's next
  // real copy must not be taken for it.
  if (!platform_.clipboard().set_text(text)) {
    *o_.suppress_next_clip = false;
    return base::Error::make(kCopyFailed);
  }
  return json();
}

// Each lambda keeps its own copy of the node pointer, the raw pointers and the wait times. Those
// that capture &m need the model to outlive the page. later builds a handler that always rejects
// with "not built yet: NAME".
std::vector<PageEntry> Page::make_entries() {
  using A = PageAnswer;
  const auto later = [](const char* name) {
    return [name](const json&) -> PageResult { return not_built_yet(name); };
  };
  Model& m = model_;
  const std::shared_ptr<Node> node = node_;
  Activity* activity = o_.sources.activity;
  JunkStore* junk = o_.sources.junk;
  ClipSharing* clip = o_.clip;
  auto push = [this] { this->push(); };
  const auto dial_wait = o_.dial_and_pair_wait, code_wait = o_.connect_by_code_wait;

  return {
      {"goAddFolder", A::kState, false,
       [&m](const json& a) -> PageResult {
         PAGE_ARG(rw, arg_bool(a, 0));
         (void)m.add_folder(rw);
         return json();
       }},
      {"goRemoveFolder", A::kState, false,
       [&m](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         m.remove_folder(id);
         return json();
       }},
      {"goSetFolderRW", A::kState, false,
       [&m](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         PAGE_ARG(rw, arg_bool(a, 1));
         m.set_folder_rw(id, rw);
         return json();
       }},
      {"goRotateCode", A::kState, false,
       [&m](const json&) -> PageResult {
         (void)m.rotate_code();  // a failure is shown in its own dialog
         return json();
       }},
      {"goCopyCode", A::kNothing, false, [this, &m](const json&) { return copy_text(m.code()); }},
      {"goCopyText", A::kNothing, false,
       [this](const json& a) -> PageResult {
         PAGE_ARG(text, arg_string(a, 0));
         return copy_text(text);
       }},
      {"goTogglePause", A::kState, false,
       [&m](const json&) -> PageResult {
         m.toggle_pause();
         return json();
       }},
      {"goOpenPairing", A::kState, false,
       [node](const json& a) -> PageResult {
         PAGE_ARG(open, arg_bool(a, 0));
         if (open) node->pairing().open_for_pairing();
         else node->pairing().close_pairing();
         return json();
       }},
      {"goDisconnect", A::kState, false,
       [&m](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         m.disconnect(id);
         return json();
       }},
      {"goForget", A::kState, false,
       [this, &m](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         std::string name;
         if (auto d = m.device_by_id(id)) name = d->name;
         if (name.empty()) name = "this device";
         // If the user declines, nothing changes, but a state is still answered. An unknown id, or
         // a device with no name, is shown as "this device".
         if (platform_.dialogs().confirm(window_, "QX Tarnel", "Forget " + name + "?", kForgetContent))
           m.forget(id);
         return json();
       }},
      {"goReconnect", A::kState, true,
       [this, node](const json&) -> PageResult {
         (void)tasks_.spawn([node](const base::Context&) { node->reconnect().reconnect_all(); });
         return json();
       }},
      {"goConfirmPair", A::kState, false,
       [node](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         (void)node->pairing().confirm_pairing_by_id(id);
         return json();
       }},
      {"goRejectPair", A::kState, false,
       [node](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         (void)node->pairing().reject_pairing_by_id(id);
         return json();
       }},
      {"goSetClipShare", A::kState, false,
       [clip](const json& a) -> PageResult {
         // Arguments are decoded before the clip check, so a bad argument is reported even when
         // sharing is not running.
         PAGE_ARG(id, arg_string(a, 0));
         PAGE_ARG(on, arg_bool(a, 1));
         if (!clip) return no_clip();
         clip->set_clip_share(id, on);
         return json();
       }},
      {"goSetClipPaused", A::kState, false,
       [clip](const json& a) -> PageResult {
         PAGE_ARG(paused, arg_bool(a, 0));
         if (!clip) return no_clip();
         clip->set_clip_paused(paused);
         return json();
       }},
      {"goSetClipOn", A::kState, false,
       [clip](const json& a) -> PageResult {
         PAGE_ARG(on, arg_bool(a, 0));
         if (!clip) return no_clip();
         clip->set_clip_on(on);
         return json();
       }},
      {"goJunkCopy", A::kNothing, false,
       [this, junk](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         if (!junk) return no_junk_yard();
         auto it = junk->get(id);
         // An unknown id succeeds with no effect.
         if (!it) return json();
         // An item with a shadow_id is fetched through pull_shadow, not copied. Without
         // pull_shadow, nothing happens.
         if (!it->shadow_id.empty()) {
           if (o_.pull_shadow) o_.pull_shadow(*it);
           return json();
         }
         // The marks let the copy-back record its write under the same lock as copy_text.
         if (!junk_copy_back(*it, platform_.clipboard(),
                             CopyMarks{o_.clip_mu, o_.suppress_next_clip, o_.last_text_sent, o_.last_img_key_sent}))
           return base::Error::make(kCopyFailed);
         return json();
       }},
      {"goJunkOpen", A::kNothing, false,
       [this, junk](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         if (!junk) return no_junk_yard();
         (void)junk_open(*junk, platform_.shell(), id);
         return json();
       }},
      {"goJunkDelete", A::kState, false,
       [junk](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         if (!junk) return no_junk_yard();
         junk->remove(id);
         return json();
       }},
      {"goJunkClear", A::kState, false,
       [this, junk](const json&) -> PageResult {
         if (!junk) return no_junk_yard();
         if (platform_.dialogs().confirm(window_, "QX Tarnel", kClearJunkInstruction, kClearJunkContent))
           junk->clear();
         return json();
       }},
      {"goJunkDetail", A::kObject, false,
       [junk](const json& a) -> PageResult {
         PAGE_ARG(id, arg_string(a, 0));
         if (!junk) return no_junk_yard();
         return junk_detail(*junk, id);
       }},
      {"goOpenURL", A::kNothing, false,
       [&m](const json& a) -> PageResult {
         PAGE_ARG(url, arg_string(a, 0));
         // A refused URL is dropped quietly, and the call still succeeds.
         if (is_openable_url(url)) (void)m.open_url(url);
         return json();
       }},
      {"goHide", A::kNothing, false,
       [this, &m](const json&) -> PageResult {
         if (window_) window_->hide();
         note_tray_once(m);
         return json();
       }},
      {"goSetStartup", A::kNothing, false,
       [this](const json& a) -> PageResult {
         PAGE_ARG(on, arg_bool(a, 0));
         // The autostart error, if any, becomes the page's rejection.
         if (auto err = platform_.autostart().set(on)) return err;
         return json();
       }},
      {"goSetSettings", A::kState, false,
       [&m](const json& a) -> PageResult {
         // Absent keys become false, 0 or empty, as arg_settings decodes them.
         PAGE_ARG(s, arg_settings(a, 0));
         m.apply_settings(s);
         return json();
       }},
      {"goDirectLink", A::kObject, false,
       [node](const json&) -> PageResult {
         auto [link, reachable] = node->connecting().direct_link();
         return json{{"link", link}, {"reachable", reachable}};
       }},
      {"goConnectByAddr", A::kState, false,
       [node, activity, dial_wait](const json& a) -> PageResult {
         PAGE_ARG(addr, arg_string(a, 0));
         PAGE_ARG(code, arg_string(a, 1));
         // The window thread blocks for up to dial_wait, 40 s by default. cancel releases the
         // timeout whether or not pairing succeeded.
         auto [ctx, cancel] = base::with_timeout(base::Context::background(), dial_wait);
         auto paired = node->connecting().dial_and_pair(ctx, addr, code);
         cancel();
         if (!paired) return paired.error();
         // Connection changes are noted only after a successful pairing.
         if (activity) activity->note_connection_changes();
         return json();
       }},
      {"goConnectByCode", A::kState, true,
       [node, activity, push, code_wait](const json& a) -> PageResult {
         PAGE_ARG(code, arg_string(a, 0));
         (void)node->connect_job().start(
             [node, code, code_wait](const base::Context& job) {
               auto [ctx, cancel] = base::with_timeout(job, code_wait);
               ConnectOutcome out = node->connecting().connect_by_code(ctx, code);
               cancel();
               return out.err;
             },
             [activity, push] {
               if (activity) activity->note_connection_changes();
               push();
             });
         return json();
       }},
      {"goShowAbout", A::kNothing, false,
       o_.show_about ? std::function<PageResult(const json&)>([fn = o_.show_about](const json&) -> PageResult {
         fn();
         return json();
       })
                     : std::function<PageResult(const json&)>(later("goShowAbout"))},
      {"goCheckUpdate", A::kState, true,
       o_.check_update ? std::function<PageResult(const json&)>([fn = o_.check_update](const json&) -> PageResult {
         fn();
         return json();
       })
                       : std::function<PageResult(const json&)>(later("goCheckUpdate"))},
      {"goInstallUpdate", A::kNothing, true,
       o_.install_update ? std::function<PageResult(const json&)>([fn = o_.install_update](const json&) -> PageResult {
         fn();
         return json();
       })
                         : std::function<PageResult(const json&)>(later("goInstallUpdate"))},
      {"goActivityHistory", A::kObject, false,
       [activity](const json& a) -> PageResult {
         PAGE_ARG(key, arg_string(a, 0));
         // Missing bounds decode as 0. Without an activity source, the answer is an empty array,
         // not an error.
         PAGE_ARG(from, arg_int(a, 1));
         PAGE_ARG(to, arg_int(a, 2));
         json rows = json::array();
         if (activity)
           for (const auto& s : activity->activity_history(key, from, to)) rows.push_back(sample_json(s));
         return rows;
       }},
      {"goQuit", A::kNothing, false,
       [this](const json&) -> PageResult {
         // An empty quit or restart hook makes its call succeed with no effect.
         if (o_.quit) o_.quit();
         return json();
       }},
      {"goRestart", A::kNothing, false,
       [this](const json&) -> PageResult {
         if (o_.restart) o_.restart();
         return json();
       }},
      {"goSetDemoMode", A::kNothing, false,
       o_.set_demo_mode ? std::function<PageResult(const json&)>([fn = o_.set_demo_mode](const json& a) -> PageResult {
         PAGE_ARG(on, arg_bool(a, 0));
         fn(on);
         return json();
       })
                        : std::function<PageResult(const json&)>(later("goSetDemoMode"))},
  };
}

}  // namespace tarnel::app

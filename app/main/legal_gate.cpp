// The agreement gate at start-up and the main window's legal functions.
//
// The gate runs before the log, the node and the main window exist; it logs
// only a damaged record it moved aside, since each of its exits ends the
// process before the log is opened. Until the current documents are
// accepted it shows only the agreement window; each of its exits ends the
// process: accepting releases the single instance and starts a new copy
// (which then passes the gate), declining or closing the window just
// releases it.
#include "app/legal/legal.h"
#include "app/main/app.h"
#include "app/page/assemble.h"
#include "base/version.h"

namespace tarnel::app {

std::optional<int> App::pass_legal_gate(const std::string& appearance) {
  const legal::State status = legal::status(o_.real_state_dir);
  if (status.accepted) return std::nullopt;
  if (status.damaged) log_before_start(status.damaged.message());

  platform::WindowOptions wopts;
  wopts.title = kAppTitle;
  wopts.width = 680;
  wopts.height = 640;
  wopts.centred = true;
  wopts.focus = true;
  auto made = p_.create_window(wopts);
  if (!made) {
    modern_dialog(p_, nullptr, kWindowFailed, kRuntimeMessage);
    exit_process(1);
    return 1;
  }
  std::unique_ptr<platform::Window> win = std::move(*made);
  platform::Window& w = *win;
  auto& instance = p_.single_instance();

  // Each exit ends the process; where ending it returns (a test's exit), the
  // loop ends too and the first exit's status is the answer.
  std::optional<int> ended;
  auto leave = [&](bool relaunch) {
    if (ended) return;
    ended = 0;
    instance.release();
    if (relaunch) (void)relaunch_self(p_);
    exit_process(0);
    w.end_loop();
  };
  legal::GateActions actions;
  actions.open = [this](const std::string& url) { (void)p_.shell().open(url); };
  actions.accepted = [&] { leave(true); };
  actions.declined = [&] { leave(false); };
  (void)legal::bind_gate([&w](const std::string& name,
                              legal::LegalFunction fn) { return w.bind(name, std::move(fn)); },
                         o_.real_state_dir, std::string(base::kVersion), appearance, std::move(actions));
  w.set_on_close([&w] { w.end_loop(); });
  w.set_html(legal_page_html());
  w.show();
  if (o_.on_legal_window) o_.on_legal_window(w);
  w.run();
  leave(false);
  w.destroy();
  return *ended;
}

void App::bind_legal(const PageBinder& bind) {
  (void)legal::bind_info(
      [&bind](const std::string& name, legal::LegalFunction fn) { return bind(name, std::move(fn)); },
      o_.real_state_dir, [this](const std::string& url) { (void)p_.shell().open(url); }, [this] { quit(); });
}

}  // namespace tarnel::app

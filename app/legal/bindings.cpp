/*
 * Registers the legal page functions through a caller-supplied binder, with one set for the
 * start-up agreement gate and one for the info panel. Each function is a lambda that holds its own
 * copies of the state folder, context and callbacks, so the window can call it later. The
 * functions read or write the record through status, accept and withdraw, and report failure as a
 * Result error. bind_gate and bind_info try every registration and return only the first binder
 * error.
 */
#include <utility>

#include "app/legal/legal.h"

namespace tarnel::app::legal {

namespace {

// The first argument when it is a text; empty otherwise.
std::string key_arg(const base::json& args) {
  // A missing, non-array or non-text first argument gives an empty key, which find_document and
  // text treat as unknown.
  if (args.is_array() && !args.empty() && args[0].is_string()) return args[0].get<std::string>();
  return {};
}

LegalFunction text_fn() {
  // An unknown key yields an empty string rather than an error, because text returns empty for it.
  return [](const base::json& args) -> base::Result<base::json> { return base::json(text(key_arg(args))); };
}

// Only a document of the table, and only an address under the legal base,
// ever reaches the opener.
LegalFunction open_fn(Opener opener) {
  // The lambda takes ownership of the opener. An unknown key is an error. A known key returns null
  // whether or not anything was opened, so an empty opener or an address outside the base is
  // passed over without a report.
  return [opener = std::move(opener)](const base::json& args) -> base::Result<base::json> {
    const Document* d = find_document(key_arg(args));
    if (!d) return base::Error::make(kUnknownDocument);
    const std::string url = document_url(*d);
    if (opener && url.starts_with(legal_base_url())) opener(url);
    return base::json(nullptr);
  };
}

// Keeps the first non-empty error and drops later ones, so every bind is still attempted after a
// failure.
struct FirstError {
  base::Error first;
  void operator()(base::Error err) {
    if (err && !first) first = std::move(err);
  }
};

}  // namespace

base::Error bind_gate(const Binder& bind, std::filesystem::path state_dir, std::string app_version,
                      std::string appearance, GateActions actions, Context ctx) {
  FirstError e;
  // The record is read afresh on each call, so an answer saved or withdrawn meanwhile is seen. The
  // app version and appearance are added beside the status fields.
  e(bind("goLegalGate", [state_dir, app_version, appearance, ctx](const base::json&) -> base::Result<base::json> {
    base::json j = to_json(status(state_dir, ctx));
    j["appVersion"] = app_version;
    j["appearance"] = appearance;
    return j;
  }));
  e(bind("goLegalText", text_fn()));
  e(bind("goLegalOpen", open_fn(actions.open)));
  e(bind("goLegalAccept",
         [state_dir, app_version, ctx, accepted = actions.accepted](const base::json&) -> base::Result<base::json> {
           // errMissingDocument is passed through unchanged so the page can tell it apart. Any
           // other failure becomes the user-facing kAcceptFailed text. The accepted callback runs
           // only after the file was written.
           if (auto err = accept(state_dir, app_version, ctx)) {
             if (base::is(err, errMissingDocument)) return err;
             return base::Error::make(kAcceptFailed);
           }
           if (accepted) accepted();
           return base::json(nullptr);
         }));
  e(bind("goLegalDecline", [declined = actions.declined](const base::json&) -> base::Result<base::json> {
    if (declined) declined();
    return base::json(nullptr);
  }));
  return e.first;
}

base::Error bind_info(const Binder& bind, std::filesystem::path state_dir, Opener opener,
                      std::function<void()> after_withdraw, Context ctx) {
  FirstError e;
  e(bind("goLegalInfo", [state_dir, ctx](const base::json&) -> base::Result<base::json> {
    return to_json(status(state_dir, ctx));
  }));
  e(bind("goLegalText", text_fn()));
  e(bind("goLegalOpen", open_fn(std::move(opener))));
  e(bind("goLegalWithdraw", [state_dir, ctx, after = std::move(after_withdraw)](const base::json&)
                                -> base::Result<base::json> {
    // Any withdraw error becomes kWithdrawFailed, and the after callback runs only on success.
    if (withdraw(state_dir, ctx)) return base::Error::make(kWithdrawFailed);
    if (after) after();
    return base::json(nullptr);
  }));
  return e.first;
}

}  // namespace tarnel::app::legal

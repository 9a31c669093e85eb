/*
 * Records each dialog in shown_ under one lock, then answers confirm and pick_folder from FIFO
 * queues that answer_confirm and answer_folder fill. An empty queue answers no or cancel, and
 * error only records.
 */
#include "app/platform/fake/backend.h"

namespace tarnel::platform {

void FakeDialogs::error(Window* owner, const std::string& title, const std::string& instruction,
                        const std::string& content) {
  std::lock_guard lk(mu_);
  shown_.push_back({"error", owner, title, instruction, content});
}

bool FakeDialogs::confirm(Window* owner, const std::string& title, const std::string& instruction,
                          const std::string& content) {
  std::lock_guard lk(mu_);
  // The record is made before the answer, so unanswered dialogs show up too.
  shown_.push_back({"confirm", owner, title, instruction, content});
  if (confirms_.empty()) return false;
  bool yes = confirms_.front();
  confirms_.pop_front();
  return yes;
}

std::optional<std::filesystem::path> FakeDialogs::pick_folder(Window* owner, const std::string& title) {
  std::lock_guard lk(mu_);
  shown_.push_back({"folder", owner, title, {}, {}});
  // A queued nullopt also reads as a cancel and is used up like any other answer.
  if (folders_.empty()) return std::nullopt;
  auto f = folders_.front();
  folders_.pop_front();
  return f;
}

void FakeDialogs::answer_confirm(bool yes) {
  std::lock_guard lk(mu_);
  confirms_.push_back(yes);
}

void FakeDialogs::answer_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lk(mu_);
  folders_.push_back(std::move(folder));
}

std::vector<FakeDialogs::Shown> FakeDialogs::shown() const {
  std::lock_guard lk(mu_);
  return shown_;
}

}  // namespace tarnel::platform

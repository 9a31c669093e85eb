// Lines of standard input, read on a thread of their own so that a tool's main
// loop can also watch for a stop (a signal or a console event) on every
// platform. The reader holds only shared state: it may outlive the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tools {

class StdinLines {
 public:
  StdinLines() : st_(std::make_shared<State>()) {
    std::thread([st = st_] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard lk(st->mu);
        st->lines.push_back(line);
        st->cv.notify_all();
      }
      std::lock_guard lk(st->mu);
      st->ended = true;
      st->cv.notify_all();
    }).detach();
  }

  // The next line, waiting at most `wait`; nullopt when none came (ended()
  // tells whether input is over).
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    std::unique_lock lk(st_->mu);
    st_->cv.wait_for(lk, wait, [&] { return !st_->lines.empty() || st_->ended; });
    if (st_->lines.empty()) return std::nullopt;
    std::string l = std::move(st_->lines.front());
    st_->lines.pop_front();
    return l;
  }
  bool ended() {
    std::lock_guard lk(st_->mu);
    return st_->ended && st_->lines.empty();
  }

 private:
  struct State {
    std::mutex mu;  // guards lines, ended
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool ended = false;
  };
  std::shared_ptr<State> st_;
};

}  // namespace tools

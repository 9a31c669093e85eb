#include "core/env/work.h"

namespace tarnel {

Work::Work(size_t threads) : ctx_(base::Context::background()) {
  auto [c, cancel] = base::with_cancel(base::Context::background());
  ctx_ = c;
  cancel_ = cancel;
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

Work::~Work() { close(); }

bool Work::after(std::chrono::nanoseconds d, Job job) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    jobs_.emplace(std::chrono::steady_clock::now() + d, std::move(job));
  }
  cv_.notify_one();
  return true;
}

void Work::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return;
    if (jobs_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto due = jobs_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    Job job = std::move(jobs_.begin()->second);
    jobs_.erase(jobs_.begin());
    lk.unlock();
    job(ctx_);
    job = nullptr;
    lk.lock();
  }
}

void Work::close() {
  std::vector<std::thread> threads;
  std::multimap<std::chrono::steady_clock::time_point, Job> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    threads.swap(threads_);
    dropped.swap(jobs_);
  }
  cancel_();
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

}  // namespace tarnel

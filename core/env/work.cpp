#include "core/env/work.h"

#include <utility>

namespace tarnel {

struct Work::Shared {
  std::mutex mu;  // guards everything below
  std::condition_variable short_cv, long_cv;
  bool closed = false;
  uint64_t next_key = 1;
  // The timers armed and not yet fallen due, by the work's own key (0 while
  // the timer is being armed).
  std::map<uint64_t, base::Timers::Id> armed;
  std::deque<Job> due;   // short jobs whose time came, for the short lane
  std::deque<Job> jobs;  // jobs for the pool
};

Work::Work(std::shared_ptr<base::Timers> timers, size_t threads)
    : Work(std::move(timers), threads, base::with_cancel(base::Context::background())) {}

Work::Work(std::shared_ptr<base::Timers> timers, size_t threads,
           std::pair<base::Context, std::function<void()>> ctx)
    : timers_(std::move(timers)),
      ctx_(ctx.first),
      cancel_(std::move(ctx.second)),
      sh_(std::make_shared<Shared>()),
      tasks_(ctx_) {
  // The threads hold what they touch, so one that close() detached (close
  // called from its own job) outlives the work safely.
  threads_.emplace_back([sh = sh_, ctx = ctx_] { run(*sh, sh->due, sh->short_cv, ctx); });
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i)
    threads_.emplace_back([sh = sh_, ctx = ctx_] { run(*sh, sh->jobs, sh->long_cv, ctx); });
}

Work::~Work() { close(); }

bool Work::after(std::chrono::nanoseconds d, Job job) {
  uint64_t key;
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed) return false;
    key = sh_->next_key++;
    sh_->armed.emplace(key, 0);
  }
  std::weak_ptr<Shared> w = sh_;
  base::Timers::Id id = timers_->after(d, [w, key, job = std::move(job)]() mutable {
    auto sh = w.lock();
    if (!sh) return;
    {
      std::lock_guard lk(sh->mu);
      auto it = sh->armed.find(key);
      if (it == sh->armed.end()) return;  // dropped by close()
      sh->armed.erase(it);
      sh->due.push_back(std::move(job));
    }
    sh->short_cv.notify_one();
  });
  bool cancel = false;
  {
    std::lock_guard lk(sh_->mu);
    auto it = sh_->armed.find(key);
    if (id == 0) {
      // The timer service is closed: the job never runs.
      if (it != sh_->armed.end()) sh_->armed.erase(it);
      return false;
    }
    if (it != sh_->armed.end()) it->second = id;
    else cancel = sh_->closed;  // closed while it was armed
  }
  if (cancel) timers_->cancel(id);
  return true;
}

bool Work::post(Job job) {
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed) return false;
    sh_->jobs.push_back(std::move(job));
  }
  sh_->long_cv.notify_one();
  return true;
}

bool Work::spawn(Job job) {
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed) return false;
  }
  return tasks_.spawn(std::move(job));
}

void Work::run(Shared& sh, std::deque<Job>& queue, std::condition_variable& cv, const base::Context& ctx) {
  std::unique_lock lk(sh.mu);
  for (;;) {
    if (sh.closed) return;
    if (queue.empty()) {
      cv.wait(lk);
      continue;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    lk.unlock();
    job(ctx);
    job = nullptr;
    lk.lock();
  }
}

void Work::close() {
  std::vector<std::thread> threads;
  std::vector<base::Timers::Id> ids;
  std::deque<Job> dropped_due, dropped_jobs;
  {
    std::lock_guard lk(sh_->mu);
    sh_->closed = true;
    threads.swap(threads_);
    for (const auto& [key, id] : sh_->armed)
      if (id != 0) ids.push_back(id);
    sh_->armed.clear();
    dropped_due.swap(sh_->due);
    dropped_jobs.swap(sh_->jobs);
  }
  for (auto id : ids) timers_->cancel(id);
  cancel_();
  sh_->short_cv.notify_all();
  sh_->long_cv.notify_all();
  tasks_.close();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

}  // namespace tarnel

// The core's timers and one-shot work: delayed and immediate jobs run on a
// small pool of threads shared by the services, instead of a thread each.
// Every job sees the service's context, which ends on close(); close() drops
// the jobs not yet started and joins the ones running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace tarnel {

class Work {
 public:
  using Job = std::function<void(const base::Context&)>;
  explicit Work(size_t threads = 4);
  ~Work();  // close()
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // Runs job once d has passed; false (and the job never runs) once closed.
  bool after(std::chrono::nanoseconds d, Job job);
  bool post(Job job) { return after(std::chrono::nanoseconds(0), std::move(job)); }
  // Idempotent; a job that calls it waits for the others only.
  void close();

  const base::Context& context() const { return ctx_; }

 private:
  void run();

  base::Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;  // guards jobs_, seq_, closed_
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Job> jobs_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tarnel

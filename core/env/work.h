// The core's waits and background jobs, in three kinds that never wait for
// one another:
//   after(d, job)  a short job once d has passed: the wait is the node's timer
//                  service (base::Timers, on the injected clock); the job runs
//                  on the work's short lane, a thread that runs nothing else,
//                  so a round falls due on time whatever the other jobs do.
//                  It must not block for more than a moment (a log line, a
//                  look at the connections, closing one, starting a task).
//   post(job)      a job that may block for seconds (a look-up, a dial with
//                  its time-out), on a small pool of such jobs.
//   spawn(job)     a job on a task of its own (an exchange bounded by its own
//                  deadline, a sighting's dial or upgrade, a relay offer).
// Every job sees the work's context, which ends on close(); close() drops the
// timers and jobs not yet started and joins the ones running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "base/timers.h"

namespace tarnel {

class Work {
 public:
  using Job = std::function<void(const base::Context&)>;
  // threads: the pool of jobs that may block for seconds.
  explicit Work(std::shared_ptr<base::Timers> timers, size_t threads = 4);
  ~Work();  // close()
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // Each is false (and the job never runs) once closed.
  bool after(std::chrono::nanoseconds d, Job job);
  bool post(Job job);
  bool spawn(Job job);
  // Idempotent; a job that calls it waits for the others only.
  void close();

  const base::Context& context() const { return ctx_; }
  base::Timers& timers() const { return *timers_; }

  struct Shared;

 private:
  Work(std::shared_ptr<base::Timers> timers, size_t threads, std::pair<base::Context, std::function<void()>> ctx);
  static void run(Shared& sh, std::deque<Job>& queue, std::condition_variable& cv, const base::Context& ctx);

  std::shared_ptr<base::Timers> timers_;
  base::Context ctx_;
  std::function<void()> cancel_;
  // What the armed timers' callbacks reach: they may outlive the work.
  std::shared_ptr<Shared> sh_;
  base::TaskGroup tasks_;
  std::vector<std::thread> threads_;  // the short lane, then the pool
};

}  // namespace tarnel

#include "core/work_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "core/runtime.h"

namespace tavrello::server {

WorkPool::WorkPool(int threads, Logger& log) : log_(log) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { loop(); });
}

WorkPool::~WorkPool() { stop(); }

void WorkPool::run(std::uint64_t key, Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto [it, fresh] = queues_.try_emplace(key);
    it->second.jobs.push_back(std::move(job));
    // A key is in ready_ (or running) from its first job until its last is done.
    if (!fresh) return;
    ready_.push_back(key);
  }
  wake_.notify_one();
}

std::uint64_t WorkPool::freshKey() {
  std::lock_guard lock(mutex_);
  return nextFresh_++;
}

void WorkPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkPool::loop() {
  // Nice is per thread on Linux: these yield to the network threads of the same process.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(19, nice + 5));

  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;  // stopping, and everything queued has run
    const std::uint64_t key = ready_.front();
    ready_.pop_front();
    auto& queue = queues_.at(key);
    Job job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log_.event("work.error", {{"error", e.what()}});
    } catch (...) {
      log_.event("work.error", {{"error", "unknown"}});
    }
    job = nullptr;  // what it captured goes before the lock is taken again
    lock.lock();
    auto it = queues_.find(key);
    if (it->second.jobs.empty()) {
      queues_.erase(it);
    } else {
      ready_.push_back(key);  // behind the other keys: one busy key does not starve the rest
      wake_.notify_one();
    }
  }
}

}  // namespace tavrello::server

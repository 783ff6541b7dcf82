#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavrello::server {

class Logger;

// The threads that do the blocking work (the store's calls, avatar pictures), so the hub's thread
// never waits on a disk, a database or a decoder. Jobs given the same key run one after the other
// in the order given; jobs of different keys run side by side. The threads run at a lower
// priority than the network threads: under load, relaying wins the processor.
class WorkPool {
 public:
  using Job = std::function<void()>;

  WorkPool(int threads, Logger& log);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void run(std::uint64_t key, Job job);
  // A key no other caller uses, for work that needs no order.
  std::uint64_t freshKey();
  // Runs what is queued, then joins the threads; later jobs are dropped.
  void stop();
  std::size_t threadCount() const { return threads_.size(); }

 private:
  struct Queue {
    std::deque<Job> jobs;
  };
  void loop();

  Logger& log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::uint64_t, Queue> queues_;  // keys with work queued or running
  std::deque<std::uint64_t> ready_;                  // keys whose next job may start
  std::uint64_t nextFresh_ = 1ULL << 63;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavrello::server

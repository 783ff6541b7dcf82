#pragma once

#include <atomic>
#include <optional>

#include "http/message.h"

namespace tavrello::server {

class Store;
struct Metrics;

// The operations endpoints, for probes and scrapers rather than users:
//   /healthz  the process answers
//   /readyz   the store answers and the node is not draining (503 otherwise)
//   /metrics  the counters in the Prometheus text format
class Ops {
 public:
  Ops(Store& store, const Metrics& metrics, const std::atomic<bool>& draining)
      : store_(store), metrics_(metrics), draining_(draining) {}

  // nullopt for any other path.
  std::optional<HttpResponse> handle(const HttpRequest& request) const;

 private:
  Store& store_;
  const Metrics& metrics_;
  const std::atomic<bool>& draining_;
};

}  // namespace tavrello::server

/*
 * Answers the health, readiness and metrics paths and returns nullopt for every other path, so the
 * caller can try its remaining handlers. Every reply is plain text marked no-store. Only the
 * readiness check reads the draining flag or touches the store.
 */
#include "http/ops.h"

#include "core/metrics.h"
#include "store/store.h"

namespace tavrello::server {

namespace {

HttpResponse text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace

std::optional<HttpResponse> Ops::handle(const HttpRequest& req) const {
  const bool health = req.path == "/healthz";
  const bool ready = req.path == "/readyz";
  const bool metrics = req.path == "/metrics";
  if (!health && !ready && !metrics) return std::nullopt;
  // Any method other than GET or HEAD gets 405, with an Allow header that names both.
  if (req.method != "GET" && req.method != "HEAD") {
    auto r = text(405, "method not allowed\n");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  if (health) return text(200, "ok\n");
  if (metrics) {
    auto r = text(200, metrics_.render());
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    return r;
  }
  // Draining is checked before the store, so a node on its way out reports 503 without pinging the
  // store.
  if (draining_.load()) return text(503, "draining\n");
  try {
    store_.ping();
  } catch (const std::exception&) {
    // The reason is in the store's own error count and log; probes need only the verdict.
    return text(503, "store unavailable\n");
  }
  return text(200, "ready\n");
}

}  // namespace tavrello::server

/*
 * Serialises Metrics into Prometheus text by hand. Each metric gets a HELP/TYPE header from
 * family(), followed by one or more sample() lines. The error counter is one family with three
 * source-labelled samples. The store-latency histogram expands into one cumulative bucket per
 * bound, then the +Inf bucket, the sum and the count. Each value is read from its atomic at the
 * moment its line is written.
 */
#include "core/metrics.h"

#include <cstdio>

namespace tavrello::server {

namespace {

// Writes "# HELP name help\n# TYPE name type\n"; help text is inserted verbatim, so it must not
// contain a newline.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Labels are pasted verbatim between name and value, so the caller supplies the braces and
// quoting. The default empty string yields "name value".
void sample(std::string& out, const char* name, const std::string& value, const char* labels = "") {
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

// %.9g gives at most nine significant digits with no trailing zeros. So 0.0005 prints as "0.0005"
// and 1.0 as "1", giving le="1". The 64-byte buffer is far larger than any such output.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace

std::string Metrics::render() const {
  std::string out;
  // A size guess for the whole exposition so the appends rarely reallocate.
  out.reserve(2048);
  family(out, "tavrello_connections", "gauge", "Open WebSocket connections.");
  sample(out, "tavrello_connections", std::to_string(connections.value()));
  family(out, "tavrello_registered_users", "gauge", "Users with at least one registered connection on this node.");
  sample(out, "tavrello_registered_users", std::to_string(registeredUsers.value()));
  family(out, "tavrello_connections_accepted_total", "counter", "WebSocket connections accepted since start.");
  sample(out, "tavrello_connections_accepted_total", std::to_string(connectionsAccepted.value()));
  family(out, "tavrello_connections_refused_total", "counter",
         "Connections closed at once: their address had as many open as it may.");
  sample(out, "tavrello_connections_refused_total", std::to_string(connectionsRefused.value()));
  family(out, "tavrello_accept_backoffs_total", "counter",
         "Pauses of the accept loop for want of file descriptors.");
  sample(out, "tavrello_accept_backoffs_total", std::to_string(acceptBackoffs.value()));
  family(out, "tavrello_messages_relayed_total", "counter", "Signaling messages forwarded to another connection.");
  sample(out, "tavrello_messages_relayed_total", std::to_string(messagesRelayed.value()));
  family(out, "tavrello_http_requests_total", "counter", "HTTP requests answered.");
  sample(out, "tavrello_http_requests_total", std::to_string(httpRequests.value()));
  family(out, "tavrello_errors_total", "counter", "Errors by where they happened.");
  sample(out, "tavrello_errors_total", std::to_string(httpErrors.value()), "{source=\"http\"}");
  sample(out, "tavrello_errors_total", std::to_string(signalingErrors.value()), "{source=\"signaling\"}");
  sample(out, "tavrello_errors_total", std::to_string(storeErrors.value()), "{source=\"store\"}");
  family(out, "tavrello_store_latency_seconds", "histogram", "Wall time of each store call.");
  for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    // Bucket i counts observations at or below kBounds[i], so these values never decrease from one
    // line to the next.
    std::string labels = "{le=\"" + number(Histogram::kBounds[i]) + "\"}";
    sample(out, "tavrello_store_latency_seconds_bucket", std::to_string(storeLatency.cumulative(i)), labels.c_str());
  }
  // The +Inf bucket and the _count line both come from count(), which includes the overflow bucket
  // above 2.5 s.
  sample(out, "tavrello_store_latency_seconds_bucket", std::to_string(storeLatency.count()), "{le=\"+Inf\"}");
  // Stored as integer nanoseconds; converted to seconds only here.
  sample(out, "tavrello_store_latency_seconds_sum", number(storeLatency.sumSeconds()));
  sample(out, "tavrello_store_latency_seconds_count", std::to_string(storeLatency.count()));
  return out;
}

}  // namespace tavrello::server

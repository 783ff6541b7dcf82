#pragma once

#include <QString>

#include <functional>

namespace tavrello::log {

// The debug console. Lines are written unchanged (one per call) to stderr, or to the sink a
// test installed. Secrets never reach this function.
void print(const QString& line);

using Sink = std::function<void(const QString&)>;

// Replaces the sink; returns the previous one so that a capture can restore it.
Sink setSink(Sink sink);

}  // namespace tavrello::log

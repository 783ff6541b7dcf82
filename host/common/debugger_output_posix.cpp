#include "common/host_log.h"

namespace tavrello::host {

// No debugger channel outside Windows: the standard output carries the log.
void WriteDebuggerOutput(const char*) {}

}  // namespace tavrello::host

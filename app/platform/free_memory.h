#pragma once

namespace tavrello {

// Gives the memory the allocator holds free (in every thread's heap) back to the system. A call
// frees megabytes (the peer engine's buffers, the conversation screen) that the allocator would
// otherwise keep for the rest of a program that idles for hours.
void releaseFreeMemory();

}  // namespace tavrello

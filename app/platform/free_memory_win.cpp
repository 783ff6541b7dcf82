/*
 * Gives unused C runtime and process heap memory back to Windows.
 */
#include "platform/free_memory.h"

#include <malloc.h>
#include <windows.h>

namespace tavrello {

void releaseFreeMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace tavrello

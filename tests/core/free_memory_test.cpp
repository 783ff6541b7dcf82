#include "platform/free_memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tavrello {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator: the C library's trim has nothing to give back
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

long residentKb() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// A worker thread (with a heap of its own, as the peer engine's threads have) fills 64 MiB with small
// blocks and frees all but the last, which keeps the allocator from shrinking the heap by itself.
TEST(FreeMemory, WhatAThreadFreedGoesBackToTheSystem) {
#if !defined(__linux__)
  GTEST_SKIP() << "measured through /proc";
#endif
  if (kOwnAllocator) GTEST_SKIP() << "the address sanitizer's allocator holds its own free memory";
  void* last = nullptr;
  std::thread([&last]() {
    std::vector<char*> blocks;
    for (int i = 0; i < 16384; ++i) {
      auto* block = static_cast<char*>(std::malloc(4096));
      for (int at = 0; at < 4096; at += 512) block[at] = 1;  // make the pages resident
      blocks.push_back(block);
    }
    last = blocks.back();
    blocks.pop_back();
    for (char* block : blocks) std::free(block);
  }).join();
  const long held = residentKb();
  releaseFreeMemory();
  const long after = residentKb();
  std::free(last);
  ASSERT_GT(held, 0);
  EXPECT_GT(held - after, 32 * 1024) << "resident before " << held << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace tavrello

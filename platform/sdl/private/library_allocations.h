// What the libraries under SDL (D-Bus, the GL driver, the sound server's
// client) allocate while a window or the audio opens and keep until the
// process ends is theirs, not a leak of ours: a leak check skips it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

struct LibraryAllocations {
#if defined(__SANITIZE_ADDRESS__)
  LibraryAllocations() { __lsan_disable(); }
  ~LibraryAllocations() { __lsan_enable(); }
  LibraryAllocations(const LibraryAllocations&) = delete;
  LibraryAllocations& operator=(const LibraryAllocations&) = delete;
#endif
};

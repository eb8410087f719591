// libsodium picks its implementations once per process, before first use.
#pragma once

#include <sodium.h>

namespace crossprobe {

inline void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace crossprobe

#include "embedding/dot.h"

namespace embedding {

// Sixteen independent partial sums let the compiler keep them in vector
// registers without reassociating a single sum (no -ffast-math needed).
// The target clones pick the widest instruction set at load time. Not under
// ThreadSanitizer: it instruments the clones' resolver, which the dynamic
// loader runs before the sanitizer's runtime is set up (a crash at start).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
float Dot(const float* __restrict a, const float* __restrict b, std::size_t n) {
  constexpr std::size_t kLanes = 16;
  float acc[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  for (std::size_t w = kLanes / 2; w > 0; w /= 2) {
    for (std::size_t j = 0; j < w; ++j) acc[j] += acc[j + w];
  }
  return acc[0] + tail;
}

}  // namespace embedding

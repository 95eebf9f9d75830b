// The dot product of two float vectors, vectorised for the processor it runs
// on (AVX2 and FMA where present, SSE2 otherwise).
//
// The sum runs in float over 16 interleaved partial sums, so its error is
// within n × 2^-24 × Σ|a_i b_i|, the bound that VectorStore relies on.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>

namespace embedding {

float Dot(const float* a, const float* b, std::size_t n);

}  // namespace embedding

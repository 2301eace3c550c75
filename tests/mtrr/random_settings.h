// Seed and iteration count of the randomized MTRR tests. The test command runs a bounded
// number; MTRR_ORACLE_ITERATIONS=100000 runs more, MTRR_ORACLE_SEED=<n> repeats a failure
// (each iteration prints the seed it ran with when it fails).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>

namespace mtrrtest {

inline uint64_t OracleIterations(uint64_t fallback) {
  const char *text = std::getenv("MTRR_ORACLE_ITERATIONS");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : fallback;
}

inline uint64_t OracleSeed() {
  const char *text = std::getenv("MTRR_ORACLE_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 0x5EED0000ull;
}

} // namespace mtrrtest

/*
 * Holds one process-wide Mersenne Twister engine that InitRandom seeds with the clock's nanosecond
 * count, and draws letters from it. IsRandStringRunes checks the same alphabet and length, so a
 * name made here can be recognised again.
 */
#include "common/utils/random.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>

namespace kolv::utils {

namespace {

constexpr std::string_view kLetterRunes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::mt19937_64& generator() {
  // A function-local static, so the engine exists on first use; without InitRandom it keeps its
  // default seed and gives the same letters every run.
  static std::mt19937_64 engine;
  return engine;
}

}  // namespace

void InitRandom() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  generator().seed(static_cast<std::uint64_t>(nanos));
}

std::string RandStringRunes(std::size_t n) {
  // Indices 0 to 51 cover the 52 letters, so each letter is equally likely.
  std::uniform_int_distribution<std::size_t> pick(0, kLetterRunes.size() - 1);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out += kLetterRunes[pick(generator())];
  return out;
}

bool IsRandStringRunes(std::string_view text, std::size_t n) {
  return text.size() == n && text.find_first_not_of(kLetterRunes) == std::string_view::npos;
}

}  // namespace kolv::utils

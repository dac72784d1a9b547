// Reading the pack options from the environment: the rule for KOLV_JOBS and its message, and
// SOURCE_DATE_EPOCH with its fall-back to the epoch.
#include "common/tarUtils/packOptions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/tarUtils/gzipWriter.hpp"
#include "support/scopedEnv.hpp"

namespace kolv::tarutils {
namespace {

std::string jobsMessage(const std::string& text) {
  return fmt::format("KOLV_JOBS: want a whole number from 1 to 64, got \"{}\"", text);
}

// The setting may name any count in range; anything else is refused, and without it every CPU the
// process may use counts.
TEST(PackOptions, WorkerCountComesFromKolvJobsOrTheCpusAllowed) {
  {
    const testing::ScopedEnv jobs("KOLV_JOBS", std::nullopt);
    const auto workers = CompressionWorkers();
    ASSERT_TRUE(workers);
    EXPECT_GE(*workers, 1U);
    EXPECT_LE(*workers, kMaxGzipWorkers);
  }
  for (const auto& [text, want] : std::vector<std::pair<std::string, unsigned>>{{"1", 1}, {"7", 7}, {"64", 64}}) {
    const testing::ScopedEnv jobs("KOLV_JOBS", text);
    EXPECT_EQ(CompressionWorkers().value_or(0), want) << text;
  }
  for (const std::string bad : {"0", "65", "-1", "2x", " 2", "many", "99999999999"}) {
    const testing::ScopedEnv jobs("KOLV_JOBS", bad);
    const auto workers = CompressionWorkers();
    ASSERT_FALSE(workers) << bad;
    EXPECT_EQ(workers.error().message(), jobsMessage(bad));
  }
}

TEST(PackOptions, ArchiveTimeComesFromSourceDateEpoch) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  } cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"1700000000", 1700000000},
      {" \t1700000000\n ", 1700000000},
      {"\xc2\xa0"
       "42\xe2\x80\x83",
       42},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"12abc", 0},
      {"abc", 0},
      {"1 2", 0},
      {"+-1", 0},
      {"--1", 0},
      {"-", 0},
      {"+", 0},
      {"0x10", 0},
      {"1.5", 0},
  };
  testing::ScopedEnv epoch("SOURCE_DATE_EPOCH", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    epoch.set(c.value);
    EXPECT_EQ(archiveModTime().time_since_epoch().count(), c.want);
  }
}

// Both settings land in the one value; only KOLV_JOBS can refuse it, an unusable time falls back.
TEST(PackOptions, FromEnvironmentReadsBothSettings) {
  struct Case {
    std::optional<std::string> jobs, epoch;
    unsigned wantWorkers;  // 0: refused
    std::int64_t wantTime;
  } cases[] = {
      {"3", "1700000000", 3, 1700000000},
      {"1", "soon", 1, 0},
      {"0", "1700000000", 0, 0},
      {"abc", std::nullopt, 0, 0},
  };
  testing::ScopedEnv jobs("KOLV_JOBS", std::nullopt);
  testing::ScopedEnv epoch("SOURCE_DATE_EPOCH", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jobs.value_or("(unset)"));
    jobs.set(c.jobs);
    epoch.set(c.epoch);
    const auto options = PackOptionsFromEnvironment();
    if (c.wantWorkers == 0) {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().message(), jobsMessage(c.jobs.value_or("")));
      continue;
    }
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(options->workers, c.wantWorkers);
    EXPECT_EQ(options->archiveTime.time_since_epoch().count(), c.wantTime);
  }
}

}  // namespace
}  // namespace kolv::tarutils

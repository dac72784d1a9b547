/*
 * Converts between time points and the text form the index stores. formatTimestamp writes local
 * time as YYYY-MM-DD HH:MM:SS, adds a fraction with its trailing zeros trimmed, then the zone
 * offset. parseTimestamp reads that form back through a Scanner that takes fixed-width fields one
 * at a time. It also accepts a T separator, a Z, an offset with or without its colon, or no offset
 * at all (read as UTC).
 */
#include "common/database/timestamp.hpp"

#include <ctime>
#include <optional>

#include <fmt/core.h>

#include "common/utils/quote.hpp"

namespace kolv::database {

std::string formatTimestamp(TimePoint t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  // The part below a second, always in [0, 1s) because floor rounds toward minus infinity, so a
  // time before the epoch also gets a non-negative fraction.
  const auto nanos = duration_cast<nanoseconds>(t - whole).count();
  const std::time_t secs = system_clock::to_time_t(whole);
  std::tm local{};
  // Without the local zone the instant is written in UTC (offset +00:00); only a year beyond int
  // defeats both, and then the bare count of seconds is all there is to write.
  if (localtime_r(&secs, &local) == nullptr && gmtime_r(&secs, &local) == nullptr) return fmt::format("@{}", secs);

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    // 120000000 ns prints as 120000000 and is trimmed to 12, giving ".12"; the fraction is
    // non-zero here, so find_last_not_of finds a digit.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  // tm_gmtoff is the offset east of UTC in seconds: -19800 has magnitude 19800, written as -05:30.
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return out;
}

namespace {

// A cursor over the text being parsed; each reader consumes only on success.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }
  bool peek(char c) const { return !rest_.empty() && rest_.front() == c; }

  bool take(char c) {
    if (!peek(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // Reads exactly `count` decimal digits.
  std::optional<int> digits(std::size_t count) {
    // Fails without consuming anything when too few characters remain or one is not a digit.
    if (rest_.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // Reads one or more digits after a decimal point as nanoseconds; digits past the ninth are dropped.
  std::optional<long> fraction() {
    long nanos = 0;
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      // Only nine digits fit in nanoseconds; later digits are consumed but ignored, so the value
      // cannot overflow.
      if (n < 9) nanos = nanos * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: "5" becomes 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    rest_.remove_prefix(n);
    return nanos;
  }

 private:
  std::string_view rest_;
};

}  // namespace

Result<TimePoint> parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  // Every failure gives the same message, naming the quoted input.
  const auto invalid = [&] { return failf("parsing timestamp {}: invalid format", utils::quote(text)); };

  Scanner in(text);
  const auto year = in.digits(4);
  if (!year || !in.take('-')) return invalid();
  const auto month = in.digits(2);
  if (!month || !in.take('-')) return invalid();
  const auto day = in.digits(2);
  if (!day || !(in.take(' ') || in.take('T'))) return invalid();
  const auto hour = in.digits(2);
  if (!hour || !in.take(':')) return invalid();
  const auto minute = in.digits(2);
  if (!minute || !in.take(':')) return invalid();
  const auto second = in.digits(2);
  if (!second) return invalid();
  long nanos = 0;
  if (in.take('.')) {
    const auto f = in.fraction();
    if (!f) return invalid();
    nanos = *f;
  }
  int offsetMinutes = 0;
  // No suffix, or a Z, means UTC; anything else must be a sign followed by HH or HH:MM.
  if (!in.take('Z') && !in.done()) {
    // The sign is read before take consumes it.
    const bool negative = in.peek('-');
    if (!in.take('+') && !in.take('-')) return invalid();
    const auto offHours = in.digits(2);
    if (!offHours) return invalid();
    // The colon is optional, so +0530 and +05:30 both give 330 minutes.
    in.take(':');
    const auto offMinutes = in.digits(2);
    if (!offMinutes || *offHours > 23 || *offMinutes > 59) return invalid();
    offsetMinutes = (*offHours * 60 + *offMinutes) * (negative ? -1 : 1);
  }
  if (!in.done()) return invalid();

  const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // Second 60 is let through for a leap second and rolls into the next minute; date.ok rejects a
  // day the month lacks, such as month 2 day 30.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return invalid();
  const auto wall = sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second} + nanoseconds{nanos};
  // Subtracting the offset gives UTC: 10:00 at +02:00 becomes 08:00 UTC.
  return time_point_cast<system_clock::duration>(wall - minutes{offsetMinutes});
}

}  // namespace kolv::database

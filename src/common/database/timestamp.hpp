// The text form of the index's points in time: local time with its UTC offset, a fraction of a second
// only when there is one ("2024-05-01 13:45:12.5+02:00"). Client machines read these values.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/global/error.hpp"

namespace kolv::database {

using TimePoint = std::chrono::system_clock::time_point;

// Returns `t` as "YYYY-MM-DD HH:MM:SS[.fraction]+HH:MM" in the process's local time zone; the fraction
// has up to nine digits with trailing zeros removed.
std::string formatTimestamp(TimePoint t);

// Reads "YYYY-MM-DD HH:MM:SS" (or a "T" between date and time) with an optional fraction and an
// optional offset ("Z", "+HH:MM", "+HHMM"); without an offset the time is taken as UTC.
Result<TimePoint> parseTimestamp(std::string_view text);

}  // namespace kolv::database

// A TOML value as the configuration store hands it out and takes it in, so that its callers and the
// TOML writer need none of the parser's types: text, integers, floats, booleans, dates and times
// (kept as their TOML text), arrays and tables. Tables iterate in byte order of their keys, the
// order the writer uses.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kolv::config {

class Value;

using Array = std::vector<Value>;
// std::map takes an element type that is still incomplete in every standard library we build with.
using Table = std::map<std::string, Value, std::less<>>;

// A date, a time or a date with a time, as its TOML text ("1979-05-27T07:32:00Z").
struct DateTime {
  std::string text;
  bool operator==(const DateTime&) const = default;
};

class Value {
 public:
  Value(std::string text) : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  template <std::signed_integral T>
  Value(T number) : data_(static_cast<std::int64_t>(number)) {}
  Value(double number) : data_(number) {}
  Value(bool flag) : data_(flag) {}
  Value(DateTime when) : data_(std::move(when)) {}
  Value(Array array) : data_(std::move(array)) {}
  Value(Table table) : data_(std::move(table)) {}

  // Whether the value holds a T: std::string, std::int64_t, double, bool, DateTime, Array or Table.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(data_);
  }
  // Returns the value as a T, or nullptr when it holds something else.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&data_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&data_);
  }

  // Equal kinds and equal contents; floats compare as numbers.
  bool operator==(const Value&) const = default;

 private:
  std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table> data_;
};

}  // namespace kolv::config

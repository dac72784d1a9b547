// The scan reads each byte once. Its only memory is a stack of the arrays and inline tables open at
// the current point, which never holds more entries than twice the level reached, and that level is
// never allowed past the caller's bound. On text that is valid TOML up to some point, the scan counts
// the levels as written up to that point; past the first error the parser stops, so what the scan
// makes of the rest does not matter, as long as it does not loop. One construct nests deeper than it
// is written: a header "[[a.b]]" steps into the last table of the array "a", a level the text does
// not show, so the parsed tree may reach twice the written count. Everything that walks parsed trees
// is safe at twice the bound.
#include "common/config/tomlDepth.hpp"

#include <algorithm>
#include <vector>

namespace kolv::config {

namespace {

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t stopAbove) : text_(text), stopAbove_(stopAbove) {}

  std::size_t run() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a byte order mark, which the parser skips
    while (pos_ < text_.size() && !over()) step();
    return deepest_;
  }

 private:
  // What the next significant byte may start.
  enum class Expect {
    LineStart,   // a key/value line or a table header
    Value,       // a value, after "=" or in an array
    AfterValue,  // "," or a closing bracket inside an array or inline table; the end of the line outside
    InlineKey,   // a key or "}" inside an inline table
  };

  // An open array or inline table. `depth` is the level of an array's elements (an array is one level)
  // and, for an inline table, the level of the key it belongs to (the braces add none).
  struct Open {
    bool array;
    std::size_t depth;
  };

  bool over() const { return deepest_ > stopAbove_; }
  void reach(std::size_t level) { deepest_ = std::max(deepest_, level); }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

  // Anything a bare key may hold, and more: text that is no TOML ends up in the parser's hands anyway.
  static bool isBareKeyChar(char c) {
    return !isBlank(c) && std::string_view("\n.=[]{},#\"'").find(c) == std::string_view::npos;
  }

  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }

  // Skips a string of any of the four kinds, starting at its opening quote. A single-line string
  // left open ends at the line's end.
  void skipString() {
    const char quote = text_[pos_];
    const bool escapes = quote == '"';
    const std::string_view triple = quote == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
    if (text_.substr(pos_).starts_with(triple)) {
      pos_ += 3;
      while (pos_ < text_.size()) {
        if (escapes && text_[pos_] == '\\') {
          pos_ += 2;
        } else if (text_.substr(pos_).starts_with(triple)) {
          pos_ += 3;
          // Up to two more quotes right before the closing three belong to the content.
          for (int extra = 0; extra < 2 && at(quote); ++extra) ++pos_;
          return;
        } else {
          ++pos_;
        }
      }
      pos_ = text_.size();
      return;
    }
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      if (escapes && text_[pos_] == '\\') {
        pos_ += 2;
      } else if (text_[pos_++] == quote) {
        return;
      }
    }
    pos_ = std::min(pos_, text_.size());
  }

  // Reads a dotted key whose first part sits one level below `base` and returns how many parts it has;
  // 0 when no key starts here.
  std::size_t readKey(std::size_t base) {
    std::size_t parts = 0;
    for (;;) {
      skipBlanks();
      if (pos_ >= text_.size()) break;
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        skipString();
      } else if (isBareKeyChar(c)) {
        while (pos_ < text_.size() && isBareKeyChar(text_[pos_])) ++pos_;
      } else {
        break;
      }
      reach(base + ++parts);
      if (over()) break;
      skipBlanks();
      if (!at('.')) break;
      ++pos_;
    }
    return parts;
  }

  // Reads a key and the "=" after it; the value that follows lies `parts` levels below `base`.
  void keyThenValue(std::size_t base) {
    const std::size_t parts = readKey(base);
    if (parts == 0) {
      ++pos_;  // not a key: the parser stops here
      expect_ = Expect::AfterValue;
      return;
    }
    skipBlanks();
    if (!at('=')) {
      expect_ = Expect::AfterValue;
      return;
    }
    ++pos_;
    valueBase_ = base + parts;
    expect_ = Expect::Value;
  }

  void header() {
    ++pos_;
    const bool arrayOfTables = at('[');
    if (arrayOfTables) ++pos_;
    const std::size_t base = arrayOfTables ? 1 : 0;
    tableDepth_ = base + readKey(base);
    expect_ = Expect::AfterValue;  // the closing brackets and the rest of the line
  }

  void close() {
    ++pos_;
    open_.pop_back();
    expect_ = Expect::AfterValue;
  }

  void value() {
    const char c = text_[pos_];
    if (c == '[') {
      ++pos_;
      reach(++valueBase_);
      open_.push_back({.array = true, .depth = valueBase_});
    } else if (c == '{') {
      ++pos_;
      open_.push_back({.array = false, .depth = valueBase_});
      expect_ = Expect::InlineKey;
    } else if (c == ']' && !open_.empty() && open_.back().array) {
      close();  // an empty array, or a comma before the end
    } else if (c == '"' || c == '\'') {
      skipString();
      expect_ = Expect::AfterValue;
    } else {
      // A number, boolean, date or time; a local date and time may hold one space.
      do ++pos_;
      while (pos_ < text_.size() && std::string_view(",]}#\n").find(text_[pos_]) == std::string_view::npos);
      expect_ = Expect::AfterValue;
    }
  }

  void afterValue() {
    const char c = text_[pos_];
    if (open_.empty()) {
      ++pos_;  // only the line's end may follow; anything else is the parser's to report
      return;
    }
    if (c == ',') {
      ++pos_;
      if (open_.back().array) {
        valueBase_ = open_.back().depth;
        expect_ = Expect::Value;
      } else {
        expect_ = Expect::InlineKey;
      }
    } else if (c == (open_.back().array ? ']' : '}')) {
      close();
    } else {
      ++pos_;
    }
  }

  void step() {
    const char c = text_[pos_];
    if (isBlank(c)) {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    } else if (c == '\n') {
      ++pos_;
      // Arrays may span lines (and the parser's inline tables too); anything else ends with its line.
      if (open_.empty()) expect_ = Expect::LineStart;
    } else {
      switch (expect_) {
        case Expect::LineStart:
          if (c == '[') {
            header();
          } else {
            keyThenValue(tableDepth_);
          }
          break;
        case Expect::Value: value(); break;
        case Expect::AfterValue: afterValue(); break;
        case Expect::InlineKey:
          if (c == '}') {
            close();
          } else {
            keyThenValue(open_.back().depth);
          }
          break;
      }
    }
  }

  std::string_view text_;
  std::size_t stopAbove_;
  std::size_t pos_ = 0;
  std::size_t deepest_ = 0;
  Expect expect_ = Expect::LineStart;
  std::size_t tableDepth_ = 0;  // the level of the last table header
  std::size_t valueBase_ = 0;   // the level of the key whose value comes next
  std::vector<Open> open_;
};

}  // namespace

std::size_t TomlNestingDepth(std::string_view text, std::size_t stopAbove) { return Scanner(text, stopAbove).run(); }

}  // namespace kolv::config

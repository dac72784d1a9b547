// A fresh directory under the system temporary directory, removed with everything in it at the end
// of the test.
#pragma once

#include <string>

namespace kolv::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Returns path() + "/" + relative.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `contents` to `path`, creating missing parent directories, and sets `mode`.
void writeFile(const std::string& path, const std::string& contents, unsigned mode = 0644);
// Returns the whole contents of `path`; fails the test when it cannot be read.
std::string readFile(const std::string& path);
bool exists(const std::string& path);

}  // namespace kolv::testing

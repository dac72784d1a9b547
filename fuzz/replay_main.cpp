// Runs a fuzz target's LLVMFuzzerTestOneInput over every file of a corpus directory, so that an
// ordinary build replays the checked-in inputs as a test without libFuzzer.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/utils/fd.hpp"

// Defined by whichever fuzz target is linked with this file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::string> names;
  {
    // The handle lives only in this block, so it is released before any input is replayed.
    const kolv::utils::DirPtr handle(::opendir(dir.c_str()));
    if (!handle) {
      std::perror(("open " + dir).c_str());
      return 1;
    }
    while (const dirent* entry = ::readdir(handle.get())) {
      // Skipping names that start with a dot drops "." and ".." as well as hidden files.
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
  }
  // Sorting makes the replay order independent of readdir, so a failing input recurs in the same
  // sequence.
  std::sort(names.begin(), names.end());
  // An empty or wrong directory is an error rather than a silent pass.
  if (names.empty()) {
    std::fprintf(stderr, "%s: empty corpus\n", dir.c_str());
    return 1;
  }
  for (const std::string& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s/%s\n", dir.c_str(), name.c_str());
      return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The return value is ignored; the shown targets report a failure by aborting the process.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs from %s\n", names.size(), dir.c_str());
  return 0;
}

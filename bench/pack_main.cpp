// Packs a directory with PkgBuildTar and nothing else, so bench/run.sh can time the archive writer alone.
#include <cstdio>

#include "common/package/buildTar.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <source dir> <output dir> <file name>\n", argv[0]);
    return 2;
  }
  if (auto packed = kolv::package::PkgBuildTar(argv[3], argv[1], argv[2]); !packed) {
    std::fprintf(stderr, "%s\n", packed.error().message().c_str());
    return 1;
  }
  return 0;
}

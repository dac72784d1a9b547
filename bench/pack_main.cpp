// Packs a directory with PkgBuildTar and nothing else, so bench/run.sh can time the archive writer alone.
#include <cstdio>
#include <tuple>

#include "common/package/buildTar.hpp"
#include "common/tarUtils/packOptions.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::ignore = std::fprintf(stderr, "usage: %s <source dir> <output dir> <file name>\n", argv[0]);
    return 2;
  }
  auto options = kolv::tarutils::PackOptionsFromEnvironment();
  if (!options) {
    std::ignore = std::fprintf(stderr, "%s\n", options.error().message().c_str());
    return 1;
  }
  if (auto packed = kolv::package::PkgBuildTar(argv[3], argv[1], argv[2], *options); !packed) {
    std::ignore = std::fprintf(stderr, "%s\n", packed.error().message().c_str());
    return 1;
  }
  return 0;
}

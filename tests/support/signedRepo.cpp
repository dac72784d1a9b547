/*
 * Drives the built repository tool through key generation, repository creation, adding two gzip
 * package files built with rawtar, and signing, then returns where the results lie. Each step's
 * exit status is checked with EXPECT rather than ASSERT, so later steps still run after one fails.
 */
#include "support/signedRepo.hpp"

#include <gtest/gtest.h>

#include "support/rawtar.hpp"

namespace kolv::testing {

namespace {

// A package file as the builder lays it out: the manifest and a one-file install tree.
std::string packageFile(const std::string& name, const std::string& version, const std::string& dependencies) {
  namespace rt = rawtar;
  // The dependencies text is appended verbatim after the package table, so it must be empty or a
  // complete TOML table ending in a line feed.
  const std::string manifest = "[package]\nname = '" + name + "'\nversion = '" + version +
                               "'\nsubversion = '1'\narch = 'x86_64'\ndescription = 'test package'\n" + dependencies;
  // The package script is written with mode 0755 so it is executable once installed; the manifest
  // keeps the default 0644.
  return rt::gzip(rt::file("KOLVPACKAGE.toml", manifest) + rt::dir("install") + rt::dir("install/bin") +
                  rt::file("install/bin/" + name, "#!/bin/sh\necho " + name + "\n", 0755) + rt::end());
}

void expectSuccess(const RunResult& r) { EXPECT_EQ(r.exitCode, 0) << r.out << r.err; }

}  // namespace

SignedRepository makeSignedRepository(const Sandbox& box, const std::string& name) {
  SignedRepository repo{.dir = box / name, .name = name, .publicKey = box / (name + "-key.pub"), .files = {}};
  expectSuccess(box.repo({"generate-key", name + "-key"}));
  expectSuccess(box.repo({"create-repo", name}));
  const struct {
    std::string name, version, dependencies;
  } packages[] = {
      {"hello", "2.12", "[dependencies]\nglibc = '>=2.35'\nzlib = '>=1.3'\n"},
      {"hello-utils", "0.3", ""},
  };
  for (const auto& p : packages) {
    const std::string input = box / ("in/" + p.name + ".kolv.tar.gz");
    writeFile(input, packageFile(p.name, p.version, p.dependencies));
    expectSuccess(box.repo({"add-to-repo", name, input}));
    // The expected name joins name, version, the manifest's subversion "1" and arch "x86_64", for
    // example "hello-2.12-1.x86_64.kolv.tar.gz"; the order matches the add order above.
    repo.files.push_back(p.name + "-" + p.version + "-1.x86_64.kolv.tar.gz");
  }
  expectSuccess(box.repo({"sign-repo", name, name + "-key"}));
  return repo;
}

}  // namespace kolv::testing

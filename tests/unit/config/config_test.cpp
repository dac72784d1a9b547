/*
 * Tests the configuration store: how it picks a file among candidate names and directories, which
 * files it refuses to read, how it expands search paths, how it folds key case, how defaults, file
 * values and values set in code stack, how values turn into text, and how the shared manager finds
 * its directory. The scope guards below change the environment, the working directory and the
 * global verbose switch, and put each back, because the store and the manager read all three. Each
 * test builds its own Store over fresh temporary directories, so no test sees files left by
 * another.
 */
#include "common/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/tomlWriter.hpp"
#include "common/global/global.hpp"
#include "support/tempdir.hpp"

namespace kolv::config {
namespace {

using kolv::testing::TempDir;
using kolv::testing::writeFile;

// Sets or unsets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied before anything changes, so the destructor can restore it; a nullopt
  // value unsets the variable, which differs from setting it to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The string getenv returns is copied at once, since a later setenv or unsetenv may change the
    // memory it points to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Copying is refused so that no second guard restores the same variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // A variable that was absent at construction is unset again, not set to an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable did not exist as the scope began.
  std::optional<std::string> old_;
};

// Changes the working directory for one scope.
class ScopedCwd {
 public:
  // EXPECT is used rather than ASSERT because a constructor cannot return early from the test; a
  // failed chdir is recorded and the test goes on.
  explicit ScopedCwd(const std::string& dir) {
    char buffer[PATH_MAX];
    EXPECT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    old_ = buffer;
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  // Guards are declared after the TempDir they enter, so they are destroyed first and leave the
  // directory before it is removed.
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0) << old_; }

 private:
  std::string old_;
};

// Keeps the verbose switch as it was when the scope began.
class ScopedVerbose {
 public:
  // old_ is set in the initializer list, so it holds the switch as it was before SetGlobals
  // changes it.
  explicit ScopedVerbose(bool verbose) : old_(global::Verbose()) { global::SetGlobals(verbose); }
  ScopedVerbose(const ScopedVerbose&) = delete;
  ScopedVerbose& operator=(const ScopedVerbose&) = delete;
  ~ScopedVerbose() { global::SetGlobals(old_); }

 private:
  bool old_;
};

// A store that searches one directory for the base name `name` with any of its candidate
// extensions.
Store storeFor(const std::string& dir, std::string name = "config") {
  Store store;
  store.SetConfigName(std::move(name));
  store.AddConfigPath(dir);
  return store;
}

// A store loaded from `text`, written as config.toml in a fresh directory.
class LoadedStore : public ::testing::Test {
 protected:
  // An ASSERT failure here returns only from load, so a test must not rely on the store after a
  // failed load.
  void load(const std::string& text) {
    writeFile(dir_ / "config.toml", text);
    store_.SetConfigName("config");
    store_.AddConfigPath(dir_.path());
    const Status status = store_.ReadInConfig();
    ASSERT_TRUE(status) << status.error().message();
  }

  TempDir dir_;
  Store store_;
};

// Writes a TOML file whose value v names the file, so a test sees which candidate was read.
void writeMarked(const TempDir& dir, const std::string& name) { writeFile(dir / name, "v = '" + name + "'\n"); }

// Each case writes two candidates, and the expected file shows which one the search order prefers.
TEST(ConfigSearch, FirstCandidateThatIsAFileWins) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    const char* want;
  } cases[] = {
      {"json before toml, read as TOML",
       [](const TempDir& d) {
         // The .json file holds TOML text; it is read and parsed as TOML even so, because its
         // extension comes earlier in the order.
         writeMarked(d, "config.json");
         writeMarked(d, "config.toml");
       },
       "config.json"},
      {"a directory named config.toml is passed over",
       [](const TempDir& d) {
         // Writing inside config.toml makes config.toml a directory, which the search skips in
         // favour of config.ini.
         writeMarked(d, "config.toml/inner");
         writeMarked(d, "config.ini");
       },
       "config.ini"},
      {"a link loop counts as absent",
       [](const TempDir& d) {
         // The link points to itself, so resolving it fails with a loop; the search treats it as
         // absent and goes on to config.yml.
         ASSERT_EQ(::symlink("config.json", (d / "config.json").c_str()), 0);
         writeMarked(d, "config.yml");
       },
       "config.yml"},
      {"extensions before the bare name",
       [](const TempDir& d) {
         // The bare name is written first, but every extension is tried before it, so config.env
         // wins.
         writeMarked(d, "config");
         writeMarked(d, "config.env");
       },
       "config.env"},
      {"the bare name last",
       [](const TempDir& d) {
         writeMarked(d, "config.txt");
         writeMarked(d, "config");
       },
       "config"},
  };
  // Each case gets a fresh directory so that candidates from earlier cases cannot win.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    Store store = storeFor(dir.path());
    const Status status = store.ReadInConfig();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(store.ConfigFileUsed(), dir / c.want);
    // writeMarked stores the file's own name under v, so this proves the chosen file was the one
    // parsed.
    EXPECT_EQ(store.GetString("v"), c.want);
  }
}

TEST(ConfigSearch, SearchesDirectoriesInOrder) {
  TempDir first, second;
  writeFile(second / "KOLVBUILD.toml", "v = 'second'\n");
  Store store;
  store.SetConfigName("KOLVBUILD");
  store.AddConfigPath(first.path());
  store.AddConfigPath(second.path());
  // The first directory is empty, so the .toml file in the second is used.
  ASSERT_TRUE(store.ReadInConfig());
  EXPECT_EQ(store.ConfigFileUsed(), second / "KOLVBUILD.toml");

  // The same store is read again: a bare-name file in the first directory now beats second's
  // KOLVBUILD.toml, so directory order ranks above extension order.
  writeFile(first / "KOLVBUILD", "v = 'first'\n");
  ASSERT_TRUE(store.ReadInConfig());
  EXPECT_EQ(store.GetString("v"), "first");
}

TEST(ConfigSearch, NotFoundNamesTheSearchedDirectories) {
  TempDir a, b;
  writeFile(a / "config/inner", "");  // a directory with the bare name is no candidate either
  // The second case adds b as "b/./" and a twice, yet the message lists a then b once each: paths
  // are cleaned and duplicates dropped in the order first added.
  struct Case {
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {{a.path()}, "Config File \"config\" Not Found in \"[" + a.path() + "]\""},
      {{a.path(), b.path() + "/./", a.path()},
       "Config File \"config\" Not Found in \"[" + a.path() + " " + b.path() + "]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Store store;
    store.SetConfigName("config");
    for (const auto& dir : c.dirs) store.AddConfigPath(dir);
    const Status status = store.ReadInConfig();
    ASSERT_FALSE(status);
    // isNotFound tells a missing file apart from one that was found but could not be read or
    // parsed.
    EXPECT_TRUE(status.error().isNotFound());
    EXPECT_EQ(status.error().message(), c.want);
    // A failed search leaves no file recorded.
    EXPECT_EQ(store.ConfigFileUsed(), "");
  }
}

TEST(ConfigSearch, InvalidTomlKeepsTheStoreAsItWas) {
  TempDir dir;
  writeFile(dir / "config.toml", "v = 'good'\n");
  Store store = storeFor(dir.path());
  ASSERT_TRUE(store.ReadInConfig());

  // config.json outranks the config.toml already read, and it defines a twice, which TOML forbids.
  writeFile(dir / "config.json", "a = 1\na = 2\n");
  const Status status = store.ReadInConfig();
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().isNotFound());
  EXPECT_TRUE(status.error().message().starts_with("While parsing config: line 2, column 5: "))
      << status.error().message();
  EXPECT_TRUE(status.error().message().contains("redefine")) << status.error().message();
  // The failed read keeps both the old values and the old file name.
  EXPECT_EQ(store.GetString("v"), "good");
  EXPECT_EQ(store.ConfigFileUsed(), dir / "config.toml");
}

TEST(ConfigSearch, UnreadableFileGivesTheSystemError) {
  // Root ignores permission bits, so the unreadable file would be read and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempDir dir;
  writeFile(dir / "config.toml", "v = 1\n", 0000);
  Store store = storeFor(dir.path());
  const Status status = store.ReadInConfig();
  ASSERT_FALSE(status);
  // The message is the operation, the path and the system's text for errno, and is(EACCES) shows
  // the errno itself is kept.
  EXPECT_EQ(status.error().message(), "open " + (dir / "config.toml") + ": Permission denied");
  EXPECT_TRUE(status.error().is(EACCES));
}

// Runs `body`, ending the whole test program if it takes more than `seconds`: a read that blocks
// must fail the suite, not hang it.
template <class Body>
void withinSeconds(unsigned seconds, Body body) {
  ::alarm(seconds);
  // If body blocks, SIGALRM arrives and its default action ends the process, so the suite fails
  // instead of waiting forever.
  body();
  ::alarm(0);
}

TEST(ConfigRead, OnlyRegularFilesWithinTheBoundsAreParsed) {
  TempDir dir;
  // deepKey(n) is "a" followed by n - 1 copies of ".a": deepKey(3) is "a.a.a", three levels of
  // tables.
  const auto deepKey = [](std::size_t levels) {
    std::string key = "a";
    for (std::size_t i = 1; i < levels; ++i) key += ".a";
    return key;
  };
  const std::string path = dir / "file.toml";
  const std::string tooDeep = path + ": TOML nesting deeper than 128 levels";
  // The limit is 2^20 bytes: "# ", 2^20 - 3 x's and a newline make exactly 1048576 bytes and are
  // read, while one more x makes 1048577 and is refused.
  const std::string tooLarge = path + ": TOML file larger than 1048576 bytes";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;  // empty: read
  } cases[] = {
      {"128 levels", [&] { writeFile(path, deepKey(128) + " = 'deep'\n"); }, ""},
      {"129 levels by a dotted key", [&] { writeFile(path, deepKey(129) + " = 1\n"); }, tooDeep},
      {"129 levels by a header", [&] { writeFile(path, "[" + deepKey(128) + "]\nb = 1\n"); }, tooDeep},
      {"129 levels by inline tables and arrays",
       [&] {
         // x, 64 arrays, the key a inside the inline table and 63 more arrays add up to 1 + 64 + 1
         // + 63 = 129 levels.
         writeFile(path, "x = " + std::string(64, '[') + "{a = " + std::string(63, '[') + std::string(63, ']') + "}" +
                             std::string(64, ']') + "\n");
       },
       tooDeep},
      {"50000 levels", [&] { writeFile(path, deepKey(50000) + " = 1\n"); }, tooDeep},
      {"1 MiB", [&] { writeFile(path, "# " + std::string((1 << 20) - 3, 'x') + "\n"); }, ""},
      {"1 MiB and a byte", [&] { writeFile(path, "# " + std::string((1 << 20) - 2, 'x') + "\n"); }, tooLarge},
      {"3 GiB, sparse",
       [&] {
         writeFile(path, "");
         // The file is sparse, so it takes almost no disk space, yet its size is 3 GiB and it must
         // be refused as too large.
         ASSERT_EQ(::truncate(path.c_str(), 3LL << 30), 0);
       },
       tooLarge},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, path + ": not a regular file (named pipe)"},
      {"link to a device", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       path + ": not a regular file (character device)"},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, "read " + path + ": Is a directory"},
      {"missing", [] {}, "open " + path + ": No such file or directory"},
  };
  // A link to /dev/zero is followed and refused as a device, while a directory passes the type
  // check and fails only when read, with EISDIR.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes whatever the previous case left, whether file, pipe, link or directory; an absent
    // path is not an error.
    std::filesystem::remove_all(path, ec);
    ASSERT_FALSE(ec) << ec.message();
    c.setup();
    Store store;
    // SetConfigFile names one file, so no candidate search takes place.
    store.SetConfigFile(path);
    Status status;
    // Opening a named pipe with no writer can block, so the read runs under the alarm.
    withinSeconds(10, [&] { status = store.ReadInConfig(); });
    if (c.error.empty()) {
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(store.ConfigFileUsed(), path);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
      EXPECT_EQ(store.ConfigFileUsed(), "");
      // A refused file loads nothing, not even part of its content.
      EXPECT_TRUE(store.AllSettings().empty());
    }
  }
}

TEST(ConfigRead, SearchTakesAPipeAsACandidateAndRefusesIt) {
  // A named pipe is a candidate like any file that is not a directory, and is then refused at once.
  TempDir dir;
  // The pipe comes earlier in the order than config.yml, and the search stops at it with an error
  // instead of moving on.
  ASSERT_EQ(::mkfifo((dir / "config.toml").c_str(), 0644), 0);
  writeMarked(dir, "config.yml");
  Store store = storeFor(dir.path());
  Status status;
  withinSeconds(10, [&] { status = store.ReadInConfig(); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), (dir / "config.toml") + ": not a regular file (named pipe)");
}

TEST(ConfigPath, Expansion) {
  TempDir cwd;
  const ScopedCwd inCwd(cwd.path());
  const ScopedEnv home("HOME", "/home/tester");
  const ScopedEnv set("KOLV_TEST_SET", "alpha");
  const ScopedEnv unset("KOLV_TEST_UNSET", std::nullopt);
  // HOMEX is unset so that "$HOMEX" can only expand to nothing, which shows the variable name is
  // read to its end and not cut short at HOME.
  const ScopedEnv unsetHomeX("HOMEX", std::nullopt);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"$HOME", "/home/tester"},
      {"$HOME/.config/kolv/", "/home/tester/.config/kolv"},
      {"${HOME}/x", "/home/tester/x"},
      {"$HOMEX/a", "/a"},
      {"/etc/${KOLV_TEST_SET}/x", "/etc/alpha/x"},
      {"/etc/$KOLV_TEST_SET.d", "/etc/alpha.d"},
      {"/opt/$KOLV_TEST_UNSET/kolv", "/opt/kolv"},
      {"/pkg$/a", "/pkg$/a"},
      {"/a/${KOLV_TEST_SET", "/a/${KOLV_TEST_SET"},
      {"/a/b/../c//", "/a/c"},
      {"rel/dir", cwd / "rel/dir"},
      {"$KOLV_TEST_SET/..", cwd.path()},
      {"", cwd.path()},
  };
  // The cases show: a name ends at a character such as '.' or '/', a '$' with no name and an
  // unclosed "${" stay as written, ".." and doubled slashes are cleaned away, and a relative or
  // empty result is made absolute against the working directory, so "$KOLV_TEST_SET/.." is
  // "alpha/.." and ends at the working directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<std::string> got = expandConfigPath(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConfigPath, ReadsFromExpandedAndRelativeDirectories) {
  TempDir root;
  writeFile(root / "home/.kolv/config.toml", "v = 'home'\n");
  writeFile(root / "work/conf/config.toml", "v = 'relative'\n");
  const ScopedEnv home("HOME", root / "home");
  const ScopedCwd inWork(root / "work");

  // "$HOME/.kolv" is expanded when the path is added or searched, reaching the file under
  // root/home.
  Store fromHome = storeFor("$HOME/.kolv");
  ASSERT_TRUE(fromHome.ReadInConfig());
  EXPECT_EQ(fromHome.ConfigFileUsed(), root / "home/.kolv/config.toml");

  // A relative search directory is resolved against the working directory, root/work.
  Store relative = storeFor("conf");
  ASSERT_TRUE(relative.ReadInConfig());
  EXPECT_EQ(relative.ConfigFileUsed(), root / "work/conf/config.toml");
  EXPECT_EQ(relative.GetString("v"), "relative");
}

TEST_F(LoadedStore, KeysAreCaseInsensitiveAndStoredLowerCase) {
  // [Package] and [package] fold to one table, so name and version end up side by side.
  load(R"(
[Package]
Name = 'hello'
[package]
Version = '2.12'
[Dependencies]
Zlib = '>=1.3'
[Dependencies.Build]
GCC = '>=13'
[[Targets]]
Arch = 'x86_64'
[Inline]
Deep = { KeY = 1 }
)");
  EXPECT_EQ(store_.GetString("package.name"), "hello");
  EXPECT_EQ(store_.GetString("PACKAGE.VERSION"), "2.12");
  // An integer value comes back from GetString as its decimal text.
  EXPECT_EQ(store_.GetString("inline.deep.key"), "1");
  EXPECT_TRUE(store_.IsSet("Dependencies.ZLIB"));

  const Table deps = store_.GetTable("DEPENDENCIES");
  EXPECT_EQ(deps, (Table{{"zlib", ">=1.3"}, {"build", Table{{"gcc", ">=13"}}}})) << tomlText(deps);

  const Table all = store_.AllSettings();
  // Keys inside arrays of tables are folded as well, so the original spelling Targets is gone.
  EXPECT_EQ(all.at("targets"), (Array{Table{{"arch", "x86_64"}}})) << tomlText(all);
  EXPECT_FALSE(all.contains("Targets"));
}

// Keys of one table that fold to the same lower-case key are recorded by their paths as written, so
// that a reader who must not guess which one counts can refuse the file.
TEST(ConfigRead, RecordsKeysThatDifferOnlyInCase) {
  // Each pair holds the spelling that sorts first in ASCII and one other spelling, so three
  // spellings give two pairs, not three; keys in different tables, such as x in [a] and X in [b],
  // do not collide, and quoted keys containing dots are written quoted.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"none", "[dependencies]\nzlib = '1'\ncurl = '2'\n[a]\nx = 1\n[b]\nX = 2\n", {}},
      {"two spellings", "[dependencies]\nzlib = '>=1.3'\nZlib = '<1'\n", {{"dependencies.Zlib", "dependencies.zlib"}}},
      {"three spellings",
       "[dependencies]\nzlib = '1'\nZlib = '2'\nZLIB = '3'\n",
       {{"dependencies.ZLIB", "dependencies.Zlib"}, {"dependencies.ZLIB", "dependencies.zlib"}}},
      {"two tables, and keys inside one of them",
       "[Package]\nname = 'a'\nNAME = 'b'\n[package]\nversion = '1'\n",
       {{"Package.NAME", "Package.name"}, {"Package", "package"}}},
      {"top level", "Key = 1\nkey = 2\nother = 3\n", {{"Key", "key"}}},
      {"quoted keys",
       "[dependencies]\n\"Lib.Foo\" = '1'\n\"lib.foo\" = '2'\n",
       {{"dependencies.'Lib.Foo'", "dependencies.'lib.foo'"}}},
      {"inline table",
       "[dependencies]\nbuild = { GCC = '12', gcc = '13' }\n",
       {{"dependencies.build.GCC", "dependencies.build.gcc"}}},
      {"in an array of tables",
       "[[targets]]\narch = 'x'\n[[targets]]\nArch = 'a'\narch = 'b'\n",
       {{"targets[1].Arch", "targets[1].arch"}}},
      {"letters beyond ASCII are not folded", "\"\u00C9\" = 1\n\"\u00E9\" = 2\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "m.toml", c.text);
    Store store;
    store.SetConfigFile(dir / "m.toml");
    // Colliding keys do not stop the read; they are only recorded for a caller to act on.
    ASSERT_TRUE(store.ReadInConfig());
    std::vector<std::pair<std::string, std::string>> got;
    for (const CaseCollision& collision : store.CaseCollisions()) got.emplace_back(collision.first, collision.second);
    EXPECT_EQ(got, c.want);
  }
}

// What is recorded belongs to the file read last: a failed read keeps it, a good one replaces it.
TEST(ConfigRead, KeysThatDifferOnlyInCaseFollowTheFileRead) {
  TempDir dir;
  Store store;
  store.SetConfigFile(dir / "m.toml");
  writeFile(dir / "m.toml", "A = 1\na = 2\n");
  ASSERT_TRUE(store.ReadInConfig());
  ASSERT_EQ(store.CaseCollisions().size(), 1U);
  // "a = " has no value, so this read fails.
  writeFile(dir / "m.toml", "A = 1\na = \n");
  ASSERT_FALSE(store.ReadInConfig());
  // The failed read keeps the collision recorded by the good read before it.
  EXPECT_EQ(store.CaseCollisions().size(), 1U);
  writeFile(dir / "m.toml", "a = 1\n");
  ASSERT_TRUE(store.ReadInConfig());
  // A good read with no collisions replaces the record with an empty one.
  EXPECT_TRUE(store.CaseCollisions().empty());
}

TEST_F(LoadedStore, LayersOverridesOverFileOverDefaults) {
  store_.SetDefault("a.x", 1);
  // Default keys fold like file keys, so "A.Y" sets a.y.
  store_.SetDefault("A.Y", 2);
  store_.SetDefault("b.c", 3);
  store_.SetDefault("only.default", "d");
  // [b] is an empty table and [c] holds d, the table that the scalar c set below will hide.
  load("[a]\ny = 20\nz = 30\n[b]\n\n[c]\nd = 'file'\n");
  store_.Set("a.Z", 300);
  Table fromCode{{"Name", "x"}, {"Nested", Table{{"Key", true}}}};
  store_.Set("Manifest", std::move(fromCode));
  store_.Set("c", "scalar");

  // The layers resolve as follows: a.x is the default 1, a.y is the file's 20 over the default 2,
  // a.z is the override 300 over the file's 30, and b.c stays the default 3, because the file's
  // empty [b] hides nothing.
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"a.x", "1"},    {"a.y", "20"},         {"a.z", "300"},
      {"b.c", "3"},    {"only.default", "d"}, {"manifest.nested.key", "true"},
      {"c", "scalar"}, {"c.d", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store_.GetString(c.key), c.want);
  }
  // c.d is not merely empty text; it is absent, as Get confirms below.
  EXPECT_FALSE(store_.IsSet("c.d"));  // the scalar set in code hides the file's table
  // Get hands out the value itself, typed, from the highest layer that holds it.
  ASSERT_NE(store_.Get("A.Y"), nullptr);
  EXPECT_EQ(*store_.Get("A.Y"), Value(20));
  ASSERT_NE(store_.Get("manifest.nested.key"), nullptr);
  EXPECT_EQ(*store_.Get("manifest.nested.key"), Value(true));
  EXPECT_EQ(store_.Get("c.d"), nullptr);
  EXPECT_EQ(store_.Get("missing"), nullptr);
  struct TableCase {
    const char* key;
    Table want;
  } tables[] = {
      {"a", Table{{"x", 1}, {"y", 20}, {"z", 300}}},
      {"manifest", Table{{"name", "x"}, {"nested", Table{{"key", true}}}}},
      {"c", Table{}},
      {"a.x", Table{}},
      {"missing", Table{}},
  };
  for (const auto& c : tables) {
    SCOPED_TRACE(c.key);
    const Table got = store_.GetTable(c.key);
    EXPECT_EQ(got, c.want) << tomlText(got);
  }
}

TEST_F(LoadedStore, ConvertsToText) {
  // Values cover every TOML scalar kind, plus arrays, tables and a string with mixed whitespace.
  load(R"(
s = 'text'
i = 42
neg = -7
f = 1.5
g = 2.0
big = 1e10
t = true
fa = false
d = 1979-05-27
dt = 1979-05-27T07:32:00Z
odt = 1979-05-27T00:32:00.5-07:00
tm = 07:32:00
arr = ['a', 1, 2.5, true, ['x'], { k = 'v' }]
words = "  First\tAuthor\n Second\u00a0Third "
empty = ''
tbl = { k = 'v' }
)");
  // Floats lose a trailing .0 and large ones take exponent form, dates and times keep their TOML
  // text, and arrays, tables and anything beneath a scalar give empty text.
  struct TextCase {
    const char* key;
    const char* want;
  } texts[] = {
      {"s", "text"},
      {"i", "42"},
      {"neg", "-7"},
      {"f", "1.5"},
      {"g", "2"},
      {"big", "1e+10"},
      {"t", "true"},
      {"fa", "false"},
      {"d", "1979-05-27"},
      {"dt", "1979-05-27T07:32:00Z"},
      {"odt", "1979-05-27T00:32:00.5-07:00"},
      {"tm", "07:32:00"},
      {"arr", ""},
      {"tbl", ""},
      {"tbl.k", "v"},
      {"missing", ""},
      {"s.below", ""},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store_.GetString(c.key), c.want);
  }

  // Array elements are each turned to text, nested arrays and tables become "", a string is split
  // on whitespace including tab, newline and U+00A0, an empty string gives no items, any other
  // scalar gives one, and a table gives none.
  struct SliceCase {
    const char* key;
    std::vector<std::string> want;
  } slices[] = {
      {"arr", {"a", "1", "2.5", "true", "", ""}},
      {"words", {"First", "Author", "Second", "Third"}},
      {"s", {"text"}},
      {"empty", {}},
      {"i", {"42"}},
      {"g", {"2"}},
      {"t", {"true"}},
      {"d", {"1979-05-27"}},
      {"tbl", {}},
      {"missing", {}},
  };
  for (const auto& c : slices) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store_.GetStringSlice(c.key), c.want);
  }
}

TEST(ConfigManager, ConfigDirFromEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "/etc/kolv"},
      {"", "/etc/kolv"},
      {"/srv/kolv-conf", "/srv/kolv-conf"},
  };
  // An empty KOLV_CONFIG_DIR is treated like an unset one and falls back to /etc/kolv.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    const ScopedEnv env("KOLV_CONFIG_DIR", c.env);
    EXPECT_EQ(ConfigDir(), c.want);
  }
}

TEST(ConfigManager, WithoutFileLogsAndKeepsDefaults) {
  TempDir dir;
  const ScopedEnv env("KOLV_CONFIG_DIR", dir.path());
  const ScopedVerbose quiet(false);
  ::testing::internal::CaptureStderr();
  const Result<std::shared_ptr<Store>> store = GetConfigManager();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store) << store.error().message();
  // The "not found" line is logged at INFO even with verbose off, and the manager still succeeds
  // with its defaults.
  EXPECT_TRUE(log.ends_with(" [common] [config.GetConfigManager] INFO: Config file not found\n")) << log;
  EXPECT_EQ((*store)->ConfigFileUsed(), "");

  struct Case {
    const char* key;
    const char* want;
  } defaults[] = {
      {"daemon.socket", "/var/run/kolv.sock"},
      {"daemon.pid", "/var/run/kolv.pid"},
      {"daemon.log", "/var/log/kolv.log"},
      {"daemon.skip-tls", "false"},
      {"daemon.socket-mode", "432"},
      {"daemon.sysroot", "/"},
      {"daemon.installed-db", "/var/lib/kolv/installed.db"},
      {"daemon.cache-dir", "/var/cache/kolv"},
      {"cli.daemon-start", "false"},
  };
  for (const auto& c : defaults) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ((*store)->GetString(c.key), c.want);
  }
  // socket-mode is the integer 0660, octal for 6·64 + 6·8 = 432, which is why GetString gives
  // "432".
  EXPECT_EQ((*store)->GetTable("daemon").at("socket-mode"), Value(0660));
}

TEST(ConfigManager, FileValuesOverDefaults) {
  TempDir root;
  writeFile(root / "etc/config.toml", "[Daemon]\nSocket = '/tmp/kolv.sock'\nExtra = 1\n");
  const ScopedCwd inRoot(root.path());
  // A relative KOLV_CONFIG_DIR is resolved against the working directory, root.
  const ScopedEnv env("KOLV_CONFIG_DIR", "etc");
  ::testing::internal::CaptureStderr();
  const Result<std::shared_ptr<Store>> store = GetConfigManager();
  // A file that is found and read produces no log output.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->ConfigFileUsed(), root / "etc/config.toml");
  EXPECT_EQ((*store)->GetString("daemon.socket"), "/tmp/kolv.sock");
  const Table daemon = (*store)->GetTable("daemon");
  EXPECT_EQ(daemon.at("socket"), Value("/tmp/kolv.sock"));
  EXPECT_EQ(daemon.at("pid"), Value("/var/run/kolv.pid"));
  // Keys found only in the file, such as extra, sit beside the defaults in the same table, folded
  // to lower case.
  EXPECT_EQ(daemon.at("extra"), Value(1));
}

TEST(ConfigManager, BrokenFileFailsAndLogsOnlyWhenVerbose) {
  TempDir dir;
  writeFile(dir / "config.toml", "[daemon\n");
  const ScopedEnv env("KOLV_CONFIG_DIR", dir.path());
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    // Set anew on each pass, so the second pass runs verbose and the switch is restored after
    // each.
    const ScopedVerbose scoped(verbose);
    ::testing::internal::CaptureStderr();
    const Result<std::shared_ptr<Store>> store = GetConfigManager();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().message().starts_with("While parsing config: line 1, column "))
        << store.error().message();
    // Only a verbose run logs the error; either way the manager returns the parser's message.
    if (verbose) {
      EXPECT_TRUE(
          log.ends_with(" [common] [config.GetConfigManager] ERROR: Config file found but another error occurred\n"))
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

}  // namespace
}  // namespace kolv::config

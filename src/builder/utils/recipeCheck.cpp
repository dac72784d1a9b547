// The check walks the recipe twice: once along the list of keys the builder reads, judging each value
// present by the type the list gives it, and once along the file, reporting what the list does not
// hold. Script paths are joined as the stages join them and then resolved, so a script that a
// symbolic link or ".." takes out of the package directory is caught.
#include "builder/utils/recipeCheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "builder/utils/nearestName.hpp"
#include "builder/utils/pkgConfig.hpp"
#include "common/arch/arch.hpp"
#include "common/config/tomlWriter.hpp"
#include "common/package/identity.hpp"
#include "common/package/manifest.hpp"
#include "common/package/recipeKeys.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/text.hpp"

namespace kolv::builder::utils {

namespace {

using package::RecipeKey;
using package::RecipeType;

// The values the package file's name is made of.
constexpr std::string_view kIdentityKeys[] = {package::kRecipePackageName, package::kRecipePackageVersion,
                                              package::kRecipePackageSubversion};

std::string_view kindOf(const config::Value& value) {
  if (value.is<std::string>()) return "a text";
  if (value.is<std::int64_t>() || value.is<double>()) return "a number";
  if (value.is<bool>()) return "a boolean";
  if (value.is<config::DateTime>()) return "a date or time";
  if (value.is<config::Array>()) return "a list";
  return "a table";
}

bool isContainer(const config::Value& value) { return value.is<config::Array>() || value.is<config::Table>(); }

std::string_view expectedOf(RecipeType type) {
  switch (type) {
    case RecipeType::Text:
    case RecipeType::Script: return "a text";
    case RecipeType::TextList: return "a list of texts";
    case RecipeType::Table:
    case RecipeType::Constraints: break;
  }
  return "a table";
}

std::string_view leafOf(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

std::string_view parentOf(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : key.substr(0, dot);
}

std::string joinKey(std::string_view parent, std::string_view leaf) {
  return parent.empty() ? std::string(leaf) : fmt::format("{}.{}", parent, leaf);
}

// The entry of the list named `leaf` directly below the listed table `parent` ("" for the top). Table
// and name are compared as they stand, not joined: a name holding a dot, such as "package.name"
// quoted at the top, is one key the builder never reads.
std::optional<RecipeKey> findChild(std::string_view parent, std::string_view leaf) {
  for (const RecipeKey& entry : package::kRecipeKeys) {
    if (parentOf(entry.key) == parent && leafOf(entry.key) == leaf) return entry;
  }
  return std::nullopt;
}

// A key as a recipe writes it, on one line and with every character visible: a name holding a
// character that does not print is written as a basic string with that character escaped, so that a
// hint names exactly the key the recipe holds.
std::string keyText(std::string_view name) {
  bool printable = true;
  for (std::string_view rest = name; !rest.empty() && printable;) {
    const kolv::utils::DecodedRune decoded = kolv::utils::decodeRune(rest);
    printable = kolv::utils::isPrintable(decoded.rune);
    rest.remove_prefix(decoded.length);
  }
  if (printable) return config::tomlKey(name);
  std::string out = "\"";
  for (std::string_view rest = name; !rest.empty();) {
    const auto [rune, length] = kolv::utils::decodeRune(rest);
    if (rune == U'"' || rune == U'\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (kolv::utils::isPrintable(rune)) {
      out += rest.substr(0, length);
    } else if (rune == U'\n') {
      out += "\\n";
    } else if (rune == U'\t') {
      out += "\\t";
    } else if (rune < 0x10000) {
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(rune));
    } else {
      out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(rune));
    }
    rest.remove_prefix(length);
  }
  return out + '"';
}

// How a value of the entry's type is written.
std::string shapeHint(const RecipeKey& entry) {
  switch (entry.type) {
    case RecipeType::Text:
    case RecipeType::Script: return fmt::format("write it as {} = '...'", leafOf(entry.key));
    case RecipeType::TextList: return fmt::format("write it as {} = ['...', '...']", leafOf(entry.key));
    case RecipeType::Table:
    case RecipeType::Constraints: break;
  }
  return fmt::format("write it as a table, [{}]", entry.key);
}

bool holdsSpace(std::string_view text) {
  const std::vector<std::string_view> fields = kolv::utils::splitFields(text);
  return fields.size() != 1 || fields.front().size() != text.size();
}

constexpr std::string_view kGiveItAValue = "give it a value: the package file name is made of it";

// The finding on an identity value that no package file name can hold, or nothing: "/" or NUL, or
// another control character (reported as white space where it is some, as check always has).
std::optional<Finding> identityBlocker(const std::string& file, std::string_view key, const std::string& text) {
  const auto finding = [&](std::string_view what, std::string hint) {
    return Finding{Severity::Error, file, std::string(key), fmt::format("{} {}", kolv::utils::quote(text), what),
                   std::move(hint)};
  };
  if (!package::IsIdentityValue(text)) {
    return finding("holds \"/\" or NUL",
                   "remove it: the package file name is made of this value, and a repository refuses it");
  }
  if (!package::HoldsControlCharacter(text)) return std::nullopt;
  if (holdsSpace(text)) return finding("holds white space", "remove it: the package file name is made of this value");
  return finding("holds a control character",
                 "remove it: the package file name is made of this value, and a repository refuses it");
}

// Whether the file open at `fd` starts as something the kernel can execute: "#!" or an ELF header.
bool startsAsProgram(int fd, const std::string& path) {
  std::array<char, 4> head{};
  const auto got = kolv::utils::readSome(fd, head.data(), head.size(), path);
  if (!got) return true;  // a read error is not what this judges
  const std::string_view start(head.data(), *got);
  return start.starts_with("#!") || start == std::string_view(
                                                 "\x7f"
                                                 "ELF",
                                                 4);
}

class Checker {
 public:
  Checker(const std::string& pkgPath, const config::Store& recipe, std::string_view arch)
      : pkgPath_(pkgPath),
        arch_(arch),
        recipe_(recipe),
        recipeFile_(recipe.ConfigFileUsed().empty() ? std::string(package::kRecipeFile)
                                                    : kolv::utils::baseName(recipe.ConfigFileUsed())) {}

  std::vector<Finding> run() && {
    if (recipeFile_ != package::kRecipeFile) {
      add(Severity::Warning, recipeFile_, "",
          fmt::format("the recipe is read under this name, but clean looks for {} only", package::kRecipeFile),
          fmt::format("rename it to {}", package::kRecipeFile));
    }
    const config::Table tree = recipe_.AllSettings();
    for (const RecipeKey& entry : package::kRecipeKeys) {
      const config::Value* value = recipe_.Get(entry.key);
      if (value != nullptr) {
        checkKnown(entry, *value);
      } else if (isIdentity(entry.key)) {
        error(entry.key, "missing", std::string(kGiveItAValue));
      }
    }
    checkUnknown(tree, "", nullptr);
    // The wrap stage writes the manifest last; a recipe it cannot write one from fails the build there.
    if (std::optional<package::ManifestProblem> problem = package::ManifestTextProblem(recipe_, arch_)) {
      error(problem->key, problem->error.message(),
            "shorten it, or nest it less deeply: the package's manifest is written from it");
    }
    if (!recipe_.IsSet(package::kRecipeInstallScript)) {
      add(Severity::Warning, recipeFile_, std::string(package::kRecipeInstallScript),
          "no install stage: the package will hold nothing but its manifest",
          "add one: [install] with script = 'install.sh'");
    }
    return std::move(findings_);
  }

 private:
  static bool isIdentity(std::string_view key) {
    for (const std::string_view identity : kIdentityKeys) {
      if (identity == key) return true;
    }
    return false;
  }

  void add(Severity severity, std::string file, std::string key, std::string message, std::string hint) {
    findings_.push_back(Finding{severity, std::move(file), std::move(key), std::move(message), std::move(hint)});
  }
  void error(std::string_view key, std::string message, std::string hint) {
    add(Severity::Error, recipeFile_, std::string(key), std::move(message), std::move(hint));
  }

  void checkKnown(const RecipeKey& entry, const config::Value& value) {
    switch (entry.type) {
      case RecipeType::Text:
      case RecipeType::Script: checkText(entry, value); return;
      case RecipeType::TextList: checkList(entry, value); return;
      case RecipeType::Table:
        if (!value.is<config::Table>()) wrongType(entry, value);
        return;
      case RecipeType::Constraints:
        if (const config::Table* table = value.get<config::Table>()) {
          checkConstraints(entry, *table);
        } else {
          wrongType(entry, value);
        }
        return;
    }
  }

  void wrongType(const RecipeKey& entry, const config::Value& value) {
    error(entry.key, fmt::format("{} where {} is expected", kindOf(value), expectedOf(entry.type)), shapeHint(entry));
  }

  void checkText(const RecipeKey& entry, const config::Value& value) {
    // An array or a table reads as the empty text.
    if (isContainer(value)) return wrongType(entry, value);
    const std::string text = recipe_.GetString(entry.key);
    if (!value.is<std::string>()) {
      add(Severity::Warning, recipeFile_, std::string(entry.key),
          fmt::format("{} where a text is expected, taken as {}", kindOf(value), kolv::utils::quote(text)),
          "quote it, so that it is kept as written");
    }
    if (isIdentity(entry.key)) checkIdentity(entry.key, text);
    if (entry.type == RecipeType::Script) checkScript(entry.key, text);
  }

  void checkList(const RecipeKey& entry, const config::Value& value) {
    if (value.is<config::Table>()) return wrongType(entry, value);
    const config::Array* array = value.get<config::Array>();
    if (array == nullptr) return;  // one text, split into words
    for (const config::Value& element : *array) {
      if (isContainer(element)) {
        return error(entry.key, fmt::format("a list holding {} where a list of texts is expected", kindOf(element)),
                     shapeHint(entry));
      }
    }
  }

  void checkConstraints(const RecipeKey& entry, const config::Table& table) {
    for (const auto& [name, constraint] : table) {
      if (findChild(entry.key, name)) continue;  // a table of its own, checked as such
      const std::string key = joinKey(entry.key, keyText(name));
      if (!constraint.is<std::string>()) {
        error(key, fmt::format("{} where a version constraint as text is expected", kindOf(constraint)),
              fmt::format("write it as {} = '>=1.0', or = '' for any version", keyText(name)));
      }
      // A dot separates tables in a dotted key, so the manifest could not hold the name as one key.
      if (entry.key == package::kRecipeDependencies && name.find('.') != std::string::npos) {
        add(Severity::Warning, recipeFile_, key, "a dependency whose name holds \".\" is left out of the package",
            "name the dependency without \".\"");
      }
    }
  }

  void checkIdentity(std::string_view key, const std::string& text) {
    if (text.empty()) return error(key, "empty", std::string(kGiveItAValue));
    if (std::optional<Finding> blocker = identityBlocker(recipeFile_, key, text)) {
      return findings_.push_back(std::move(*blocker));
    }
    if (holdsSpace(text)) {
      error(key, fmt::format("{} holds white space", kolv::utils::quote(text)),
            "remove it: the package file name is made of this value");
    }
  }

  void checkScript(std::string_view key, const std::string& text) {
    // Joined as the stage joins it: a leading "/" still means inside the package directory.
    const std::string joined = kolv::utils::joinPath({pkgPath_, text});
    if (joined == pkgPath_) {
      return error(key,
                   fmt::format("{} names the package directory itself, which cannot run", kolv::utils::quote(text)),
                   "name the script, or remove the key to skip the stage");
    }
    const bool lexicallyInside = kolv::utils::isWithin(pkgPath_, joined);
    const std::string file = kolv::utils::escape(
        lexicallyInside ? std::string_view(joined).substr(pkgPath_ == "/" ? 1 : pkgPath_.size() + 1) : text);
    const auto scriptError = [&](std::string message, std::string hint) {
      add(Severity::Error, file, std::string(key), std::move(message), std::move(hint));
    };
    constexpr std::string_view kKeepInside = "keep stage scripts inside the package directory";
    if (!lexicallyInside) return scriptError("lies outside the package directory", std::string(kKeepInside));

    const Result<std::string> real = kolv::utils::realPath(joined);
    if (!real) {
      const int err = real.error().errnum();
      if (err == ENOENT) return scriptError("does not exist", "create it, or name an existing script");
      return scriptError(Error::system("resolve", err).message(), "name a script that can be reached");
    }
    if (!pkgReal_) pkgReal_ = kolv::utils::realPath(pkgPath_).value_or(pkgPath_);
    if (!kolv::utils::isWithin(*pkgReal_, *real)) {
      return scriptError(fmt::format("lies outside the package directory, at {}", kolv::utils::quote(*real)),
                         std::string(kKeepInside));
    }
    // Judged on one descriptor opened without waiting, so that a named pipe put in the script's place
    // after the lstat cannot hang the check; what is not a regular file is never opened.
    struct stat st {};
    if (::lstat(real->c_str(), &st) != 0) return scriptError(Error::system("stat", errno).message(), "");
    kolv::utils::Fd fd;
    if (S_ISREG(st.st_mode)) {
      fd = kolv::utils::Fd(::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
      const int openErr = errno;
      if (fd && ::fstat(fd.get(), &st) != 0) return scriptError(Error::system("stat", errno).message(), "");
      // A program may be executable without being readable; its start is then not judged.
      if (!fd && openErr != EACCES) {
        return scriptError(Error::system("open", openErr).message(), "name a script that can be reached");
      }
    }
    if (!S_ISREG(st.st_mode)) {
      return scriptError(fmt::format("is a {}, not a regular file", kolv::utils::fileKind(st.st_mode)),
                         "name the script file itself");
    }
    // Before the access check, which a noexec mount fails too, so that the hint is not chmod.
    struct statvfs fs {};
    if ((fd ? ::fstatvfs(fd.get(), &fs) : ::statvfs(real->c_str(), &fs)) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
      return scriptError("lies on a file system mounted noexec, so it cannot be started",
                         "keep the package directory on a file system that lets programs run");
    }
    // Asked of the kernel, which also weighs access lists; asking never opens the file.
    if (::faccessat(AT_FDCWD, real->c_str(), X_OK, AT_EACCESS) != 0) {
      return scriptError("is not executable", fmt::format("make it executable: chmod +x {}", file));
    }
    if (fd && !startsAsProgram(fd.get(), *real)) {
      scriptError("starts with neither \"#!\" nor an ELF header, so it cannot be started",
                  "begin it with a line such as #!/bin/sh");
    }
  }

  // Reports what `table`, found under `path`, holds that the list does not. Tables the list knows are
  // walked in turn; the entries of a dependency table are names of packages, not keys.
  void checkUnknown(const config::Table& table, std::string_view path, const RecipeKey* parent) {
    for (const auto& [name, value] : table) {
      if (const std::optional<RecipeKey> known = findChild(path, name)) {
        const bool holdsKeys = known->type == RecipeType::Table || known->type == RecipeType::Constraints;
        const config::Table* below = value.get<config::Table>();
        if (holdsKeys && below != nullptr) checkUnknown(*below, known->key, &*known);
        continue;
      }
      if (parent != nullptr && parent->type == RecipeType::Constraints) continue;
      const std::optional<std::string_view> meant = suggestion(path, name);
      add(Severity::Warning, recipeFile_, joinKey(path, keyText(name)),
          value.is<config::Table>() ? "a table the builder does not read" : "a key the builder does not read",
          meant ? fmt::format("did you mean {}?", *meant)
                : std::string("remove it, or see kolv-recipe(5) for the keys the builder reads"));
    }
  }

  // The known key below `path` that `name` was probably meant to be.
  static std::optional<std::string_view> suggestion(std::string_view path, std::string_view name) {
    std::vector<std::string_view> spellings;
    std::vector<std::string_view> keys;
    for (const RecipeKey& entry : package::kRecipeKeys) {
      if (parentOf(entry.key) != path) continue;
      if (entry.alias == name) return entry.key;
      spellings.push_back(leafOf(entry.key));
      keys.push_back(entry.key);
      if (!entry.alias.empty()) {
        spellings.push_back(entry.alias);
        keys.push_back(entry.key);
      }
    }
    const std::optional<std::size_t> nearest = NearestName(name, spellings);
    if (!nearest) return std::nullopt;
    return keys[*nearest];
  }

  const std::string& pkgPath_;
  const std::string arch_;  // the architecture the manifest names
  const config::Store& recipe_;
  const std::string recipeFile_;
  std::optional<std::string> pkgReal_;
  std::vector<Finding> findings_;
};

}  // namespace

std::vector<Finding> CheckRecipe(const std::string& pkgPath) {
  config::Store recipe;
  if (Status read = PkgBuildConfigRead(recipe, pkgPath); !read) {
    const std::string& chosen = recipe.ConfigFileChosen();
    std::string hint;
    struct stat st {};
    if (read.error().isNotFound()) {
      hint = fmt::format("give the package directory that holds {}", package::kRecipeFile);
    } else if (::stat(chosen.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      hint = "make it a regular file: the recipe is read from nothing else";
    } else {
      hint = fmt::format("fix it so that it reads as TOML of at most {} bytes and {} levels", config::kMaxTomlBytes,
                         config::kMaxTomlDepth);
    }
    return {Finding{
        .severity = Severity::Error,
        .file = chosen.empty() ? std::string(package::kRecipeFile) : kolv::utils::baseName(chosen),
        .key = "",
        .message = read.error().message(),
        .hint = std::move(hint),
    }};
  }
  return CheckLoadedRecipe(pkgPath, recipe, arch::Current());
}

std::vector<Finding> PackageNameFindings(const config::Store& recipe) {
  const std::string file = recipe.ConfigFileUsed().empty() ? std::string(package::kRecipeFile)
                                                           : kolv::utils::baseName(recipe.ConfigFileUsed());
  std::vector<Finding> findings;
  const auto error = [&](std::string_view key, std::string message) {
    findings.push_back(
        Finding{Severity::Error, file, std::string(key), std::move(message), std::string(kGiveItAValue)});
  };
  if (!recipe.IsSet(package::kRecipePackageName)) {
    error(package::kRecipePackageName, "missing");
  } else if (recipe.GetString(package::kRecipePackageName).empty()) {
    error(package::kRecipePackageName, "empty");
  }
  for (const std::string_view key : kIdentityKeys) {
    if (std::optional<Finding> blocker = identityBlocker(file, key, recipe.GetString(key))) {
      findings.push_back(std::move(*blocker));
    }
  }
  return findings;
}

std::vector<Finding> CheckLoadedRecipe(const std::string& pkgPath, const config::Store& recipe, std::string_view arch) {
  return Checker(pkgPath, recipe, arch).run();
}

}  // namespace kolv::builder::utils

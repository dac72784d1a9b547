#!/usr/bin/env bash
# The Debian package as a user gets it: cpack writes it from the build tree into a scratch directory,
# dpkg-deb reads its fields and its contents, and what it unpacks runs: both programs, the completion
# scripts in each shell's on-demand loading, and the example package built by the unpacked builder.
# Usage: debPackage_test.sh CPACK BUILD_DIR SOURCE_DIR VERSION   (exit status 77: a tool is missing)
set -uo pipefail
cpack=$1 build=$2 source=$3 version=$4

for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture readelf bash; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect WHAT WANT GOT
expect() {
  [ "$2" = "$3" ] || fail "$1: want '$2', got '$3'"
}

if ! "$cpack" -G DEB -B "$scratch/out" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$scratch/out/kolv_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no $(basename "$deb") among: $(ls "$scratch/out")"
  exit 1
fi

# The control fields.
expect Package kolv "$(dpkg-deb -f "$deb" Package)"
expect Version "$version" "$(dpkg-deb -f "$deb" Version)"
expect Architecture "$arch" "$(dpkg-deb -f "$deb" Architecture)"
expect Section admin "$(dpkg-deb -f "$deb" Section)"
[[ $(dpkg-deb -f "$deb" Maintainer) =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] || fail "Maintainer is not 'name <address>'"
[[ $(dpkg-deb -f "$deb" Description) == *kolv-builder*kolv-repo* ]] || fail "Description names neither program"

# The contents: every path the package must hold, with its mode, and none of the test programs.
dpkg-deb -c "$deb" >"$scratch/contents" || fail "dpkg-deb -c"
listing=$(awk '{ print $1, $2, $6 }' "$scratch/contents")
exe="-rwxr-xr-x root/root"
file="-rw-r--r-- root/root"
examples=./usr/share/doc/kolv/examples/hello
for want in \
  "$exe ./usr/bin/kolv-repo" \
  "$exe ./usr/bin/kolv-builder" \
  "$file ./usr/share/bash-completion/completions/kolv-repo" \
  "$file ./usr/share/bash-completion/completions/kolv-builder" \
  "$file ./usr/share/zsh/vendor-completions/_kolv-repo" \
  "$file ./usr/share/zsh/vendor-completions/_kolv-builder" \
  "$file ./usr/share/fish/vendor_completions.d/kolv-repo.fish" \
  "$file ./usr/share/fish/vendor_completions.d/kolv-builder.fish" \
  "$file $examples/KOLVBUILD.toml" \
  "$file $examples/src/hello.c" \
  "$exe $examples/download.sh" \
  "$exe $examples/prepare.sh" \
  "$exe $examples/build.sh" \
  "$exe $examples/install.sh"; do
  grep -qxF -- "$want" <<<"$listing" || fail "contents lack: $want"
done
# The repository format notes travel with the package once the tree has them.
if [ -f "$source/docs/repository-format.md" ]; then
  grep -qxF -- "$file ./usr/share/doc/kolv/repository-format.md" <<<"$listing" ||
    fail "contents lack ./usr/share/doc/kolv/repository-format.md"
fi
for page in man1/kolv-repo.1 man1/kolv-builder.1 man5/; do
  grep -q " \./usr/share/man/$page" <<<"$listing" || fail "contents lack a man page ./usr/share/man/$page*"
done
if grep -E 'test|bench|fuzz' <<<"$listing" | grep -v "^d" | grep -v "$examples"; then
  fail "test, benchmark or fuzz programs are packaged (above)"
fi
if awk '{ print $2 }' <<<"$listing" | grep -vqx root/root; then
  fail "entries not owned by root/root"
fi

# Depends, as dpkg-shlibdeps computed it: the package of every shared library the programs load.
dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x"
root=$scratch/root
depends=" $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[,|]/ /g' | tr -s ' ') "
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
needed=$(readelf -d "$root/usr/bin/kolv-repo" "$root/usr/bin/kolv-builder" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
[ -n "$needed" ] || fail "readelf found no shared libraries"
for soname in $needed; do
  owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
  if [ -z "$owner" ]; then
    fail "no installed package holds $soname"
  elif [[ $depends != *" $owner "* ]]; then
    fail "Depends lacks $owner (for $soname):$depends"
  fi
done
for pkg in libc6 libstdc++6 libsqlite3-0 zlib1g; do
  [[ $depends == *" $pkg "* ]] || fail "Depends lacks $pkg:$depends"
done

# What was unpacked runs from where it lies.
expect "kolv-repo --version" "kolv-repo $version" "$("$root/usr/bin/kolv-repo" --version)"
expect "kolv-builder --version" "kolv-builder $version" "$("$root/usr/bin/kolv-builder" --version)"
mkdir -p "$scratch/etc" "$scratch/home"
if ! KOLV_CONFIG_DIR=$scratch/etc HOME=$scratch/home TMPDIR=$scratch \
  "$root/usr/bin/kolv-builder" build "$root/$examples" --output "$scratch/packages" >"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log"
  fail "the unpacked builder could not build the unpacked example"
fi
compgen -G "$scratch/packages/hello-*.kolv.tar.gz" >/dev/null || fail "no package built from the example"

# Each completion script lies where its shell on this system looks, and loads the way that shell
# finds it there.
share=$root/usr/share
searched() {  # searched SHELL DIR LIST: the shell's search list holds DIR
  grep -qxF -- "$2" <<<"$3" || fail "$1 does not search $2; it searches: $(tr '\n' ' ' <<<"$3")"
}
if command -v pkg-config >/dev/null && pkg-config --exists bash-completion; then
  searched bash /usr/share/bash-completion/completions "$(pkg-config --variable=completionsdir bash-completion)"
fi
if command -v zsh >/dev/null; then
  searched zsh /usr/share/zsh/vendor-completions "$(HOME=$scratch/home zsh -f -c 'print -l $fpath')"
fi
if command -v fish >/dev/null; then
  searched fish /usr/share/fish/vendor_completions.d \
    "$(HOME=$scratch/home fish -c 'string join \n -- $fish_complete_path')"
fi
for program in kolv-repo kolv-builder; do
  fn="_${program//-/_}_complete"
  expect "bash loads $program" "complete -o default -F $fn $program" \
    "$(bash --norc --noprofile -c "source '$share/bash-completion/completions/$program' && complete -p $program")"
  zshFile=$share/zsh/vendor-completions/_$program
  expect "zsh's first line of _$program" "#compdef $program" "$(head -n 1 "$zshFile")"
  if command -v zsh >/dev/null; then
    # compinit registers the file by its #compdef line; autoload +X parses it as a function body.
    got=$(HOME=$scratch/home zsh -f -c "fpath=('$(dirname "$zshFile")' \$fpath)
      autoload -Uz compinit && compinit -u -d '$scratch/zcompdump' && print -r -- \${_comps[$program]} &&
      autoload -Uz +X _$program && whence -w _$program" 2>&1)
    expect "zsh autoloads _$program" "_$program"$'\n'"_$program: function" "$got"
  fi
done
if command -v fish >/dev/null; then
  # fish looks for a command's completions only once the command is found on PATH.
  got=$(PATH=$root/usr/bin:$PATH HOME=$scratch/home fish --no-config -c \
    "set fish_complete_path '$share/fish/vendor_completions.d'
    complete -C 'kolv-repo cr'; complete -C 'kolv-builder --vers'" 2>&1)
  expect "fish loads both on demand" $'create-repo\tCreate a repository\n--version\tPrint the version of kolv-builder' "$got"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; package fields:"
  dpkg-deb -f "$deb"
  exit 1
fi
echo "ok: $(basename "$deb"), $(wc -l <"$scratch/contents") entries"

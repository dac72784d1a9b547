// Architecture names: the canonical set that labels packages, the aliases users and toolchains
// write, and the host's own architecture.
#pragma once

#include <string>
#include <string_view>

namespace kolv::arch {

// Returns the canonical name for an alias or target triple, or a trimmed, lower-cased best effort.
std::string Normalize(std::string_view name);

// Whether Normalize(name) is one of x86_64, i686, aarch64, armv7h, armv6h, riscv64, any.
bool IsKnown(std::string_view name);

// The host architecture: $KOLV_ARCH if set and not empty, else the name compiled in, else the
// compiler's target.
std::string Current();

// Maps a compile-target identifier (amd64, 386, arm64, arm, riscv64) to its canonical name.
std::string FromHostArch(std::string_view identifier);

}  // namespace kolv::arch

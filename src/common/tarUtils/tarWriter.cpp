/*
 * Writes a tar stream through a sink: writeHeader pads the previous entry and emits the encoded
 * header, write passes content while counting down the declared size, and close pads the last
 * entry and adds the trailer. The first sink failure is kept and returned by every later call.
 */
#include "common/tarUtils/tarWriter.hpp"

#include <algorithm>
#include <array>

namespace kolv::tarutils {

namespace {
// One buffer serves both the padding, shorter than a block, and the two-block trailer.
constexpr std::array<char, 2 * kBlockSize> kZeros{};
}  // namespace

Status TarWriter::writeHeader(const TarHeader& header) {
  if (error_) return fail(*error_);
  if (closed_) return failf("tar: write after close");
  if (remaining_ > 0) return failf("tar entry {}: {} of {} bytes missing", entryName_, remaining_, declared_);
  TRY(padEntry());
  TRY(emit(encodeHeader(header)));
  entryName_ = header.name;
  declared_ = header.size;
  remaining_ = header.size;
  return {};
}

Status TarWriter::write(std::string_view data) {
  if (error_) return fail(*error_);
  if (closed_) return failf("tar: write after close");
  // Only what the entry still takes is written: with 3 bytes remaining and 5 given, 3 go out, then
  // the call fails.
  const auto fitting = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, std::ssize(data)));
  if (fitting > 0) {
    TRY(emit(data.substr(0, fitting)));
    remaining_ -= static_cast<std::int64_t>(fitting);
  }
  if (fitting < data.size()) {
    return failf("tar entry {}: content longer than the declared {} bytes", entryName_, declared_);
  }
  return {};
}

Status TarWriter::close() {
  if (error_) return fail(*error_);
  if (closed_) return {};
  // A trailer after a short entry would put it in the middle of the entry's content.
  if (remaining_ > 0) return failf("tar entry {}: {} of {} bytes missing", entryName_, remaining_, declared_);
  TRY(padEntry());
  TRY(emit(std::string_view(kZeros.data(), kZeros.size())));
  closed_ = true;
  return {};
}

Status TarWriter::padEntry() {
  // Padding follows from declared_ alone, since content never passes it and short entries are
  // refused first; clearing it keeps a later pad from repeating this one.
  const auto used = static_cast<std::size_t>(declared_ % static_cast<std::int64_t>(kBlockSize));
  declared_ = 0;
  if (used == 0) return {};
  return emit(std::string_view(kZeros.data(), kBlockSize - used));
}

Status TarWriter::emit(std::string_view data) {
  if (auto written = out_.write(data); !written) {
    error_ = written.error();
    return written;
  }
  return {};
}

}  // namespace kolv::tarutils

// A streaming gzip decompressor: it pulls compressed bytes from a Reader through a fixed input
// buffer and hands out decompressed bytes, so memory does not depend on the size of the stream.
// Concatenated gzip members read as one stream, as `gzip -d` reads them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/global/error.hpp"
#include "common/utils/reader.hpp"

namespace kolv::tarutils {

// Bytes of compressed input held at a time.
inline constexpr std::size_t kGzipInputBufferSize = std::size_t{64} * 1024;

class GzipReader final : public utils::Reader {
 public:
  // Opens a decompressor on `source` and reads the first member's header at once, so that an empty
  // source ("gzip: empty input"), a non-gzip source ("gzip: not in gzip format") or a truncated
  // header ("gzip: unexpected end of stream") fails here. `source` must outlive the reader.
  static Result<std::unique_ptr<GzipReader>> Open(utils::Reader& source);

  // Only Open makes readers; the key keeps the constructor usable by std::make_unique alone.
  class Key {
    friend class GzipReader;
    Key() = default;
  };
  GzipReader(Key, utils::Reader& source);
  ~GzipReader() override;

  // Returns decompressed bytes; 0 once the last member has ended and the source is exhausted. Each
  // member's CRC-32 and length are checked at its end ("gzip: corrupt stream: incorrect data check").
  // After a member, zero bytes up to the end of the source are accepted as padding; any other byte
  // must begin a new member ("gzip: trailing garbage after compressed data").
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  enum class State { Member, BetweenMembers, Padding, Ended };
  // Owns the z_stream at a fixed address, as zlib requires.
  struct Inflater;

  // Moves unread input to the front of the buffer and reads until at least `want` bytes are there
  // or the source ends.
  Status fill(std::size_t want);
  // Checks the magic bytes and lets zlib parse the rest of a member's header.
  Status startMember(bool first);

  utils::Reader& source_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<unsigned char> input_;
  bool sourceEnded_ = false;
  State state_ = State::Member;
};

}  // namespace kolv::tarutils

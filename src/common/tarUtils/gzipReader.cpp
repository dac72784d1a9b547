// Decompression is zlib's inflate in gzip-only mode (window bits 16 + 15); this file adds the
// stream handling around it: refilling input, member boundaries and the padding after the last one.
#include "common/tarUtils/gzipReader.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace kolv::tarutils {

struct GzipReader::Inflater {
  z_stream zs{};
  bool live = false;

  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (live) ::inflateEnd(&zs);
  }
};

namespace {

constexpr int kGzipOnlyWindowBits = 16 + 15;

std::unexpected<Error> corrupt(const z_stream& zs) {
  return failf("gzip: corrupt stream: {}", zs.msg != nullptr ? zs.msg : "unknown error");
}

std::unexpected<Error> truncated() { return failf("gzip: unexpected end of stream"); }

}  // namespace

static_assert(kGzipInputBufferSize <= UINT_MAX, "zlib counts input in unsigned int");

GzipReader::GzipReader(Key, utils::Reader& source)
    : source_(source), inflater_(std::make_unique<Inflater>()), input_(kGzipInputBufferSize) {}

GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::Open(utils::Reader& source) {
  auto reader = std::make_unique<GzipReader>(Key{}, source);
  z_stream& zs = reader->inflater_->zs;
  zs.next_in = reader->input_.data();
  zs.avail_in = 0;
  const int rc = ::inflateInit2(&zs, kGzipOnlyWindowBits);
  if (rc == Z_MEM_ERROR) return failf("gzip: out of memory");
  if (rc != Z_OK) return failf("gzip: cannot initialise the decompressor (zlib error {})", rc);
  reader->inflater_->live = true;
  TRY(reader->startMember(true));
  return reader;
}

Status GzipReader::fill(std::size_t want) {
  z_stream& zs = inflater_->zs;
  if (zs.avail_in >= want || sourceEnded_) return {};
  if (zs.avail_in > 0 && zs.next_in != input_.data()) std::memmove(input_.data(), zs.next_in, zs.avail_in);
  zs.next_in = input_.data();
  while (zs.avail_in < want) {
    char* end = reinterpret_cast<char*>(input_.data()) + zs.avail_in;
    ASSIGN_OR_RETURN(const std::size_t n, source_.read({end, input_.size() - zs.avail_in}));
    if (n == 0) {
      sourceEnded_ = true;
      break;
    }
    zs.avail_in += static_cast<uInt>(n);
  }
  return {};
}

Status GzipReader::startMember(bool first) {
  z_stream& zs = inflater_->zs;
  TRY(fill(2));
  if (first && zs.avail_in == 0) return failf("gzip: empty input");
  const bool magicSoFar = zs.avail_in >= 1 && zs.next_in[0] == 0x1f && (zs.avail_in < 2 || zs.next_in[1] == 0x8b);
  if (!magicSoFar) {
    if (first) return failf("gzip: not in gzip format");
    return failf("gzip: trailing garbage after compressed data");
  }
  if (zs.avail_in < 2) return truncated();
  if (!first && ::inflateReset(&zs) != Z_OK) return failf("gzip: cannot reset the decompressor");

  // Z_BLOCK makes inflate stop right after the header, before producing any output; data_type bit
  // 128 tells that it got there. No output space is offered, so nothing can be lost meanwhile.
  unsigned char unused = 0;
  for (;;) {
    if (zs.avail_in == 0) {
      TRY(fill(1));
      if (zs.avail_in == 0) return truncated();
    }
    zs.next_out = &unused;
    zs.avail_out = 0;
    const int rc = ::inflate(&zs, Z_BLOCK);
    if (rc == Z_DATA_ERROR) return corrupt(zs);
    if (rc == Z_MEM_ERROR) return failf("gzip: out of memory");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failf("gzip: unexpected zlib error {}", rc);
    if ((zs.data_type & 128) != 0) break;
    if (rc == Z_BUF_ERROR && zs.avail_in > 0) return failf("gzip: decompressor made no progress");
  }
  state_ = State::Member;
  return {};
}

Result<std::size_t> GzipReader::read(std::span<char> buffer) {
  z_stream& zs = inflater_->zs;
  if (buffer.empty()) return 0;
  // zlib counts output in unsigned int; a larger request is simply served in part.
  const auto want = static_cast<uInt>(std::min<std::size_t>(buffer.size(), UINT_MAX));
  for (;;) {
    switch (state_) {
      case State::Ended: return 0;

      case State::BetweenMembers:
        TRY(fill(1));
        if (zs.avail_in == 0) {
          state_ = State::Ended;
          return 0;
        }
        if (zs.next_in[0] == 0) {
          state_ = State::Padding;
        } else {
          TRY(startMember(false));
        }
        continue;

      case State::Padding:
        // Block-padded media leave zeros after the last member. Once padding starts, nothing but
        // zeros may follow, so a member cannot hide behind it.
        while (zs.avail_in > 0 && zs.next_in[0] == 0) {
          ++zs.next_in;
          --zs.avail_in;
        }
        if (zs.avail_in > 0) return failf("gzip: trailing garbage after compressed data");
        TRY(fill(1));
        if (zs.avail_in == 0) {
          state_ = State::Ended;
          return 0;
        }
        continue;

      case State::Member: {
        if (zs.avail_in == 0) TRY(fill(1));
        zs.next_out = reinterpret_cast<unsigned char*>(buffer.data());
        zs.avail_out = want;
        const int rc = ::inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = want - zs.avail_out;
        switch (rc) {
          case Z_STREAM_END:
            // inflate has checked the member's CRC-32 and length before reporting its end.
            state_ = State::BetweenMembers;
            break;
          case Z_OK: break;
          case Z_BUF_ERROR:
            if (zs.avail_in == 0 && sourceEnded_) return truncated();
            if (zs.avail_in > 0) return failf("gzip: decompressor made no progress");
            break;
          case Z_DATA_ERROR: return corrupt(zs);
          case Z_MEM_ERROR: return failf("gzip: out of memory");
          default: return failf("gzip: unexpected zlib error {}", rc);
        }
        if (produced > 0) return produced;
        continue;
      }
    }
  }
}

}  // namespace kolv::tarutils

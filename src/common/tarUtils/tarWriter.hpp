// A tar stream writer: headers, content padded to whole blocks, and the two zero blocks that end
// the archive. It holds no content itself and checks that each entry gets exactly the bytes its
// header declares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/global/error.hpp"
#include "common/tarUtils/sink.hpp"
#include "common/tarUtils/tarHeader.hpp"

namespace kolv::tarutils {

class TarWriter {
 public:
  explicit TarWriter(Sink& out) : out_(out) {}
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts an entry. Fails while the previous entry still lacks content.
  Status writeHeader(const TarHeader& header);
  // Adds content to the current entry. Bytes beyond the declared size are refused: the part that
  // fits is written, then the call fails.
  Status write(std::string_view data);
  // Pads the last entry and writes the two zero blocks. Fails, writing nothing, while the last
  // entry still lacks content; a second call does nothing.
  Status close();

 private:
  Status emit(std::string_view data);
  Status padEntry();

  Sink& out_;
  std::string entryName_;
  std::int64_t declared_ = 0;
  std::int64_t remaining_ = 0;
  bool closed_ = false;
  // The first failure of the sink; later calls repeat it.
  std::optional<Error> error_;
};

}  // namespace kolv::tarutils

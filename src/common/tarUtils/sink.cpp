/*
 * Implements the file-descriptor sink by passing each chunk, and the path used in error messages,
 * to utils::writeAll.
 */
#include "common/tarUtils/sink.hpp"

#include "common/utils/fs.hpp"

namespace kolv::tarutils {

Status FdSink::write(std::string_view data) { return utils::writeAll(fd_, data, name_); }

}  // namespace kolv::tarutils

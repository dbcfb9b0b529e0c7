// Whole-file reads with plain system calls: no stream library, whose locale
// machinery would be linked into the executable for a few small reads.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace net {

// "OP PATH: CAUSE", the failure of a file operation on `path`.
std::unexpected<Error> PathError(std::string_view op, const std::string& path, int err);

// Reads the whole file at `path` into `data` (its capacity reused), failing
// with "open PATH: CAUSE", "read PATH: CAUSE" or "read PATH: file larger
// than LIMIT bytes". Opened non-blocking, so a FIFO reads as empty instead
// of hanging the caller; the limit stops endless files such as /dev/zero.
// `regular`: the caller knows it is a regular file, so a short read is its
// end and the read that would return 0 is saved.
Result<void> ReadFile(const std::string& path, std::string& data, std::size_t limit,
                      bool regular = false);

}  // namespace net

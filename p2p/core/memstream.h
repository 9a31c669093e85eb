// An in-memory pair of connected ByteStreams on one executor, for tests of the
// wire code without sockets.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "p2p/core/bytestream.h"

namespace p2p {

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> mem_stream_pair(Executor ex);

}  // namespace p2p

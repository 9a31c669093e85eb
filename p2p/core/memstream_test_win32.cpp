// Windows: an io_context's threads end with it. With the completion port, the
// first timer of an io_context (a mem stream's wake-up) starts a thread that
// waits for the timers' deadlines; destroying the io_context must join it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

// After Asio, which has <winsock2.h> before <windows.h>.
#include <windows.h>
#include <tlhelp32.h>

#include "base/bytes.h"
#include "p2p/core/memstream.h"

namespace p2p {
namespace {

size_t threads_of_this_process() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  size_t n = 0;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

TEST(MemStreamWin32, IoContextJoinsItsTimerThread) {
  const size_t before = threads_of_this_process();
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 8; ++i) {
    asio::io_context io;
    auto [a, b] = mem_stream_pair(io.get_executor());
    base::Bytes buf(4);
    const base::Bytes ping = base::to_bytes("ping");
    std::optional<base::Result<size_t>> got;
    // The read waits for the write, on the timer of its pipe.
    asio::co_spawn(io, a->read_some(buf), [&got](std::exception_ptr e, base::Result<size_t> r) {
      if (e) std::rethrow_exception(e);
      got = std::move(r);
    });
    io.poll();
    ASSERT_FALSE(got);
    asio::co_spawn(io, b->write(ping), asio::detached);
    io.run();
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, 4u);
  }
  // Every io_context's timer thread has been joined, none is left waiting.
  EXPECT_EQ(threads_of_this_process(), before);
}

}  // namespace
}  // namespace p2p

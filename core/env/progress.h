// Transfer progress: every transfer of a clipboard frame, a file fetch or a
// folder-sync push reports to the one callback the application registers,
// on the task that moves the bytes (which waits while it runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "p2p/peer/peer_id.h"

namespace tarnel {

inline constexpr std::string_view kDirSend = "send";
inline constexpr std::string_view kDirReceive = "receive";

struct TransferProgress {
  p2p::PeerId peer;  // the other device
  std::string name;  // what is moving: an item's label, "incoming file", a file's name
  std::string dir;   // "send" or "receive"
  int64_t sent = 0;  // bytes moved so far (for files: the position in the file)
  int64_t total = 0;
  bool done = false;  // the transfer's last event
  bool ok = false;    // with done: it succeeded
  bool operator==(const TransferProgress&) const = default;
};

using ProgressFn = std::function<void(const TransferProgress&)>;

// The progress callback of a node, shared by the services that move bytes.
class TransferEvents {
 public:
  // Replaces the callback; an empty one removes it.
  void set_on_transfer_progress(ProgressFn fn);
  // Calls the callback, if one is set, outside the lock.
  void emit_progress(const p2p::PeerId& peer, std::string_view name, std::string_view dir, int64_t sent,
                     int64_t total, bool done, bool ok) const;

 private:
  mutable std::mutex mu_;  // guards fn_; never held while it is called
  std::shared_ptr<const ProgressFn> fn_;
};

}  // namespace tarnel

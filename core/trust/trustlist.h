// The trust list: the paired devices, their display names and the metadata they
// announced, with the three state files that keep them, the window's view of a
// paired device, the fallback name of an unnamed device and the six-digit
// confirmation code that two paired devices show their users.
//
// Files in the state folder, compact JSON, owner-only:
//   pinned.json        ["12D3KooW…","12D3KooW…"]                  ("[]" when empty)
//   paired-names.json  {"12D3KooW…":"Anna's Mac"}
//   paired-meta.json   {"12D3KooW…":{"product":"orvane","version":"4.2.0",
//                                    "appid":"…","caps":["clip_receipt"]}}
// A meta entry leaves out its empty fields and exists only for a paired device
// with at least one field set.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "p2p/peer/peer_id.h"

namespace tarnel {

inline constexpr std::string_view kPinnedFile = "pinned.json";
inline constexpr std::string_view kPairedNamesFile = "paired-names.json";
inline constexpr std::string_view kPairedMetaFile = "paired-meta.json";
// A file that does not decode is moved aside to its name with this added
// (replacing an older copy).
inline constexpr std::string_view kDamagedSuffix = ".damaged";

// The trust list and what is stored about each device. Plain data: the node
// guards it with its own lock.
struct TrustList {
  std::set<p2p::PeerId> pinned;
  std::map<p2p::PeerId, std::string> names;
  std::map<p2p::PeerId, std::string> versions;
  std::map<p2p::PeerId, std::string> products;
  std::map<p2p::PeerId, std::string> appids;
  std::map<p2p::PeerId, std::vector<std::string>> caps;

  bool is_pinned(const p2p::PeerId& p) const { return pinned.count(p) != 0; }
};

// The file contents, compact JSON.
std::string encode_pinned(const TrustList& l);
std::string encode_names(const TrustList& l);  // every stored name
std::string encode_meta(const TrustList& l);   // paired devices only

struct LoadedTrustList {
  TrustList list;
  // This node's own id was on the list and has been taken off it (and its
  // name with it): the caller writes the pinned and names files again.
  bool removed_self = false;
  // One line for each file that did not decode and was moved aside.
  std::vector<std::string> damaged;
};

// Reads the three files. A missing or unreadable file gives no data; one that
// does not decode gives none either and is moved aside (kDamagedSuffix), so
// that the next write keeps what it held for the user; entries whose key is
// not a peer id are skipped; metadata of self is not loaded.
LoadedTrustList load_trust_list(const std::filesystem::path& state_dir, const p2p::PeerId& self);

// A numbered copy of the files that one persist step writes.
struct TrustSnapshot {
  uint64_t seq = 0;
  std::vector<std::pair<std::string, std::string>> files;  // file name → contents
  bool stop_on_error = false;  // a failed file keeps the ones after it from being written
};

// Writes the trust-list files one snapshot at a time. Take the snapshot while
// holding the lock that guards the list (so the numbers follow the changes),
// write it after releasing that lock. A snapshot older than the one already
// written to a file is not written to it, so two writes that race never leave
// the older state on disk. Each file is replaced through a temporary file and
// a rename, owner-only.
class TrustListWriter {
 public:
  explicit TrustListWriter(std::filesystem::path state_dir) : dir_(std::move(state_dir)) {}

  TrustSnapshot snapshot_pinned(const TrustList& l);  // pinned.json, paired-names.json
  TrustSnapshot snapshot_meta(const TrustList& l);    // paired-meta.json
  // All three, "pinned.json" last: a device is never on the trust list on
  // disk before its name and metadata are.
  TrustSnapshot snapshot_all(const TrustList& l);
  // The first write error: the list in memory stays authoritative until the
  // next write.
  base::Error write(const TrustSnapshot& s);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::atomic<uint64_t> seq_{0};
  std::mutex mu_;  // held while a snapshot is written
  std::map<std::string, uint64_t> written_;  // file name → last snapshot written
};

// The fallback name of a device: "Device " and the last 6 characters of its
// base58 id, or the whole id when it has 8 characters or fewer.
std::string short_peer(const p2p::PeerId& p);
std::string short_peer(std::string_view base58);

// Hashed in front of the two ids of a confirmation code; both sides of a
// pairing use the same 32 bytes.
inline constexpr std::string_view kConfirmLabel = "orvane-tarnel-confirm-code-v1..\n";
static_assert(kConfirmLabel.size() == 32);

// The six-digit code of two ids, the same whichever order they are given in:
// SHA-256(label, lesser base58, "\n", greater base58), first 4 bytes
// big-endian, modulo 1,000,000, with leading zeros.
std::string confirm_code(const p2p::PeerId& a, const p2p::PeerId& b);
std::string confirm_code(std::string_view a58, std::string_view b58);

// The window's view of one paired device.
struct PairedDevice {
  p2p::PeerId id;
  std::string name;
  bool connected = false;
  std::string confirm;
  std::string ip;         // of the best connection, when connected
  std::string transport;  // of the best connection, when connected
  bool over_lan = false;
  bool relayed = false;
  std::string version;
  std::string product;
  bool collab_sync = false;
  bool paused = false;
  int64_t last_beat_unix = 0;
  bool awaiting_confirm = false;
  double rate_in = 0;
  double rate_out = 0;
  int64_t total_in = 0;
  int64_t total_out = 0;
};

// Stable: by name lower-cased, then by the raw id bytes ascending.
void sort_paired(std::vector<PairedDevice>& devices);

// The device shares folders collaboratively: product "orvane" and the
// capability "collab_sync".
bool collab_sync(std::string_view product, const std::vector<std::string>& caps);

}  // namespace tarnel

// The trust store: the trust list of this node with its lock, and the writes
// of its files. Every service asks it whether a peer is paired.
//
// The trust/ room: the trust list and its files (trustlist.*), TrustStore (the
// list with its lock, writes after the lock).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/trust/trustlist.h"

namespace tarnel {

class TrustStore {
 public:
  TrustStore(std::filesystem::path state_dir, p2p::PeerId self);

  // Reads the files; this node's own id found on the list is taken off it
  // and the files written again. Gives a line for each file found damaged
  // (kept aside as ".damaged"), for the caller's log.
  std::vector<std::string> load();

  // Adds a paired device (and its name, when given) and writes the files.
  void pin(const p2p::PeerId& p, const std::string& name);
  // What a pairing stores of the device it trusts.
  struct Paired {
    std::string name, version, product, app_id;
    std::vector<std::string> caps;
  };
  // Trusts a newly paired device with what it told, and writes the files
  // (the names and metadata before the trust list). When a file can't be
  // written the device is not trusted and the error is returned.
  base::Error pin_paired(const p2p::PeerId& p, const Paired& who);
  // Forgets the device and what is stored about it, and writes the files.
  void forget(const p2p::PeerId& p);
  bool is_pinned(const p2p::PeerId& p) const;
  std::vector<p2p::PeerId> pinned() const;
  std::string name_of(const p2p::PeerId& p) const;

  // Metadata a device announced: stored when not empty; the metadata file is
  // written when it changed.
  void set_peer_version(const p2p::PeerId& p, const std::string& v);
  void set_peer_product(const p2p::PeerId& p, const std::string& v);
  void set_peer_caps(const p2p::PeerId& p, const std::vector<std::string>& caps);
  void set_peer_app_id(const p2p::PeerId& p, const std::string& v);
  // What a heartbeat announced: a non-empty version and product are stored
  // without a file write, non-empty caps when they differ; true when the caps
  // changed and the metadata file is due (persist_meta, after this returns).
  bool store_announced(const p2p::PeerId& p, const std::string& version, const std::string& product,
                       const std::vector<std::string>& caps);
  std::string peer_version(const p2p::PeerId& p) const;
  std::string peer_product(const p2p::PeerId& p) const;
  std::string peer_app_id(const p2p::PeerId& p) const;
  std::vector<std::string> peer_caps(const p2p::PeerId& p) const;
  bool peer_has_cap(const p2p::PeerId& p, const std::string& cap) const;

  // A copy of the whole list, taken under the lock.
  TrustList snapshot() const;

  void persist_pinned();
  void persist_meta();

 private:
  // Stores a non-empty value and writes the metadata file when it changed.
  template <class V>
  void set_meta(std::map<p2p::PeerId, V> TrustList::*field, const p2p::PeerId& p, const V& v);

  const p2p::PeerId self_;
  mutable std::mutex mu_;  // guards list_; never held while a file is written
  TrustList list_;
  TrustListWriter writer_;
};

}  // namespace tarnel

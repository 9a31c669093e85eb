// What the Junk Yard does with a clipboard item received from a paired
// device: text and images become scraps, inline files are saved under
// "from-<sender>-<id>" in the payload folder (a folder entry, a zip archive,
// unpacked there), offered files become shadows to fetch on demand, and the
// receipt marks the newest received scrap.
//
// It runs on the node's clipboard stream task, before the sender's receipt
// is written: nothing here waits on the network.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/junk/junk.h"
#include "app/model/names.h"
#include "base/result.h"
#include "core/clipboard/clipitem.h"

namespace tarnel::app {

// The sender's name as a piece of a folder name every system can hold: each
// character Windows refuses in a name (<>:"/\|?* and control characters)
// becomes "-", at most 64 characters are kept, "device" when empty.
std::string received_name_part(std::string_view origin);

// Makes "from-" + received_name_part(origin) + "-" + a new id in the store's
// folder (0755, with parents).
base::Result<std::filesystem::path> received_dir(const JunkStore& store, std::string_view origin);

// What save_received_files and unzip_bytes match with is() when an item
// passes its ReceiveLimits.
inline const base::Error errReceiveRefused = base::Error::sentinel("received item refused");

// What one received item has written so far against its limits. The disk's
// free space is read once, when it is made.
class ReceiveBudget {
 public:
  ReceiveBudget(const ReceiveLimits& limits, const std::filesystem::path& folder);
  // Each fails (is errReceiveRefused) once the item would pass a limit; the
  // entries are the files and folders made, the bytes those of the files.
  base::Error add_entry();
  base::Error add_bytes(uint64_t n);

 private:
  int64_t max_entries_, max_bytes_, reserve_;
  bool disk_bound_ = false;  // the free space, not the limit, bounds the bytes
  int64_t entries_ = 0, bytes_ = 0;
};

// The element of a received name as saved: each character Windows refuses
// in a name (<>:"/\|?* and control characters, NUL among them) and a final
// dot or blank become "-", and a device name ("CON", "nul.txt") gets "_"
// before it, on every system. Empty for what names nothing ("", ".", "..").
std::string received_file_name(std::string_view element);

struct SavedFiles {
  std::filesystem::path folder;
  std::vector<std::string> names;
};
// Saves the inline entries in a fresh received_dir: a file written under
// received_file_name of its base name (0644), a folder entry (a zip archive)
// unpacked, listed by the names it made at the top; a name met again, in any
// case, is saved as UniqueNames gives it, and the names listed are those
// saved. "nothing saved" when no entry was (the empty folder stays). An item
// that passes the store's receive_limits fails (is errReceiveRefused) with
// its folder and everything in it removed.
base::Result<SavedFiles> save_received_files(const JunkStore& store, std::string_view origin,
                                             const std::vector<ClipFile>& files);

// Unpacks the zip archive held in bytes into folder: names with "/" or "\"
// are cleaned lexically and entries that would land outside are skipped, as
// are entries that can't be read or written; each element is saved as
// received_file_name makes it, under the name top (for the folder itself)
// or its folder's own UniqueNames gives it, a folder met again in another
// case being the first one; folders 0755, files 0666 before the process's
// mask. An archive whose declared sizes pass the budget fails before it
// writes anything; those sizes are never trusted otherwise: the budget is
// charged while each entry inflates, and once it refuses the entry being
// written is removed and the call fails with its error (the rest stays, for
// the caller to remove). Else fails only for an archive that does not open;
// returns the names made at the top, in the archive's order.
base::Result<std::vector<std::string>> unzip_bytes(base::BytesView bytes, const std::filesystem::path& folder,
                                                   ReceiveBudget& budget, UniqueNames& top);
// The same within the default ReceiveLimits.
base::Error unzip_bytes(base::BytesView bytes, const std::filesystem::path& folder);

struct Ingested {
  std::string origin;       // the sender's name trimmed, or "your Mac"
  std::string description;  // what this item stored, for the notification; empty when nothing
};
// Stores the item: its lifetime is ttl_hours, 24 when that is 0 or less. An
// item whose inline files pass the store's receive_limits adds no scrap and
// writes one info line saying why.
Ingested ingest_received(JunkStore& store, const ClipboardItem& item, int64_t ttl_hours);

}  // namespace tarnel::app

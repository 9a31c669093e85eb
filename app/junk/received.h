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

struct SavedFiles {
  std::filesystem::path folder;
  std::vector<std::string> names;
};
// Saves the inline entries in a fresh received_dir: a folder entry unpacked
// (listed under its base name without ".zip"), a file written under its base
// name (0644). "nothing saved" when no entry was (the empty folder stays).
base::Result<SavedFiles> save_received_files(const JunkStore& store, std::string_view origin,
                                             const std::vector<ClipFile>& files);

// Unpacks the zip archive held in bytes into folder: names with "/" or "\"
// are cleaned lexically and entries that would land outside are skipped, as
// are entries that can't be read or written; folders 0755, files 0666 before
// the process's mask. Fails only for an archive that does not open.
base::Error unzip_bytes(base::BytesView bytes, const std::filesystem::path& folder);

struct Ingested {
  std::string origin;       // the sender's name trimmed, or "your Mac"
  std::string description;  // what this item stored, for the notification; empty when nothing
};
// Stores the item: its lifetime is ttl_hours, 24 when that is 0 or less.
Ingested ingest_received(JunkStore& store, const ClipboardItem& item, int64_t ttl_hours);

}  // namespace tarnel::app

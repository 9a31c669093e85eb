// File offers and the file-fetch stream. A file or folder of this PC is
// offered under a random id for a day; a paired device that knows the id
// pulls it, one fetch per stream, all integers big-endian:
//
//   fetcher → server   00 00 00 20  "3f2a…(32 hex)"  00 00 00 00 00 00 10 00
//                      (4-byte id length L ≤ 65,536, L bytes of id, 8-byte signed resume offset)
//   server → fetcher   00 00 00 00 00 01 00 00  then the bytes from the offset to the end
//                      (8-byte signed total T)
//
// A folder is served as a zip archive made for the fetch, from byte 0 whatever
// offset was asked. A good transfer ends with the close after the last byte; a
// refusal is a reset with nothing written. The fetching side keeps a part file
// "<name>.<first 16 of id>.part" between attempts.
//
// The offers/ room: file offers and the file-fetch stream (offers.*):
// OfferService (the offers by id under its lock, 24 h from making or last
// fetch, dropped when the next offer is made or at start; "offers.json"
// snapshots taken under the lock and written after it by OffersWriter, which
// skips a snapshot older than the one on disk; the handler of
// "/orvane/tarnel/1.0.0/filefetch" with its own gates (paired and unpaused,
// then not relay-only, each reset with a line muted 30 s per peer), then T and
// 256 KiB chunks with progress on each, the summary line before the stream's
// end (reset before T, close after), the renewed time saved after it;
// offer_writing: bytes offered at once while the service's writer thread
// writes them into their file, fetches
// meanwhile served from the bytes, a failed write dropping the offer;
// fetch_file: an offer id whose first 16
// bytes are no safe piece of a file name on Linux and Windows alike
// (offer_id_name_problem: the Windows name rules and well-formed UTF-8) refused
// before anything is written or asked, the final-name rule, stale part files of
// the name removed by plain comparison, "<name>.<first 16 of id>.part" resumed,
// one more ask from 0 when a resumed ask is reset, at most T read and anything
// past T a failure, a folder's archive kept as "<name>.<first 16 of id>.zip"
// and unpacked into a fresh "<name>", "<name> (2)", …, as is a file whose name
// is taken by a folder). archive.cpp: zip_to_temp on libzip (files streamed
// from disk into "qxtarnel-*.zip", Deflate, no folder entries, zero times and
// attributes, made-on-Unix so Info-ZIP reads UTF-8 names), unzip_file_into
// (paths cleaned lexically, entries that climb out skipped), the Windows name
// rules as a pure function; names_posix.cpp/names_win32.cpp say which rules
// apply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/env/admission.h"
#include "core/env/env.h"
#include "core/env/progress.h"
#include "core/link/links.h"
#include "core/wire/stream.h"

namespace tarnel {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileFetchProtocol = "/orvane/tarnel/1.0.0/filefetch";
inline constexpr std::string_view kOffersFile = "offers.json";
inline constexpr size_t kFetchChunk = 262'144;     // bytes per read and write, both sides
inline constexpr size_t kMaxOfferIdLen = 65'536;   // on the wire
inline constexpr size_t kOfferIdInName = 16;       // bytes of the id in part file names
// The first kOfferIdInName bytes of an offer id: the part of it that goes
// into the names of its part file and kept archive.
inline std::string_view offer_id_in_name(std::string_view id) { return id.substr(0, kOfferIdInName); }
inline constexpr std::chrono::hours kOfferLifetime{24};
inline constexpr std::chrono::seconds kXferRefusalMute{30};
inline constexpr std::chrono::seconds kFetchEndWait{30};  // for the close after the last byte

inline const base::Error errIdTooLong = base::Error::sentinel("id too long");
inline const base::Error errSizeMismatch = base::Error::sentinel("size mismatch — please retry");

// One live offer.
struct Offer {
  std::string id;
  fs::path path;
  std::string name;  // last element of the path, shown to the fetching side
  int64_t size = 0;  // a folder: the sum of its files' sizes
  bool is_dir = false;
  base::SysTime at;  // made or last fetched
};

// The 4-byte length and the text; above 65,536 bytes "id too long" before
// anything is written or read on.
base::Error write_short_string(Stream& s, std::string_view text);
base::Result<std::string> read_short_string(Stream& s);

// Whether this platform's file names follow the Windows rules.
bool windows_name_rules();
// What is wrong with a file name on Windows, or empty: reserved device names
// (CON, PRN, AUX, NUL, COM1–COM9, LPT1–LPT9, with or without an extension), a
// final dot or blank, <>:"/\|?* and control characters (so an alternate
// stream "a:b" too).
std::string windows_name_problem(std::string_view name);
// What keeps the first kOfferIdInName bytes of an offer id, which go into the
// names of its part file and kept archive, from being a safe piece of a file
// name on Linux and on Windows alike, or empty: the rules of
// windows_name_problem (so no separator, drive or stream colon, control
// character, final dot or blank) and well-formed UTF-8, whatever the system.
// An empty id names nothing of its own and passes.
std::string offer_id_name_problem(std::string_view id);
// The final name of a fetched entry: the last element of name ("\" and drives
// count as separators when windows). ".", ".." or nothing, and on Windows a
// name the rules refuse, fail before anything is written; the error does
// not repeat the name, since it goes into the log.
base::Result<std::string> fetch_final_name(std::string_view name, bool windows);

// The sum of the sizes of the files met walking the folder; unreadable
// entries are skipped.
int64_t dir_byte_size(const fs::path& dir);
// A Deflate zip of the folder in a new "qxtarnel-*.zip" of the system's
// temporary folder: one entry per file, named from the folder's parent with
// "/" (so each begins with the folder's name), in lexical order per folder, no
// folder entries, no times or attributes, UTF-8 names flagged, Zip64 when
// needed. The files are read while the archive is written, never held.
base::Result<fs::path> zip_to_temp(const fs::path& dir);
// Extracts the archive into dest; entries that would land outside it (judged
// on the cleaned path) are skipped. What was extracted before a failure stays.
base::Error unzip_file_into(const fs::path& archive, const fs::path& dest);
// Unpacks a received folder archive into a fresh folder of dest: name, else
// "name (2)", "name (3)", …; the archive is removed once unpacked and kept on
// a failure. The folder made.
base::Result<fs::path> unpack_pulled_folder(const fs::path& archive, const fs::path& dest, const std::string& name);
// dest/name, or the first of "name (2)", "name (3)", … where nothing is.
fs::path fresh_path(const fs::path& dest, const std::string& name);

// Writes "offers.json" snapshots in the order they were taken, after the
// offers lock: a snapshot older than the one on disk is skipped.
class OffersWriter {
 public:
  explicit OffersWriter(fs::path state_dir) : dir_(std::move(state_dir)) {}
  struct Snapshot {
    uint64_t seq = 0;
    std::string text;
  };
  // Taken under the offers lock; the offers in skip (ids) are left out.
  Snapshot snapshot(const std::map<std::string, Offer>& offers,
                    const std::map<std::string, std::shared_ptr<const base::Bytes>>* skip = nullptr);
  // Failures are ignored: the offers in memory stay authoritative.
  void write(const Snapshot& s);

 private:
  fs::path dir_;
  uint64_t seq_ = 0;  // guarded by the offers lock (snapshot's caller)
  std::mutex mu_;     // held while a snapshot is written
  uint64_t written_ = 0;
};

struct OfferInfo {
  std::string id, name;
  int64_t size = 0;
  bool is_dir = false;
};

class OfferService {
 public:
  OfferService(ServiceEnv env, LinkService& links, const TransferEvents& progress);
  // Finishes the writes asked for first.
  ~OfferService();

  // Any peer on any link comes in: the handler makes its own refusals.
  static Admission admission();

  // Offers the file or folder; offers more than 24 hours old are dropped.
  base::Result<OfferInfo> offer_file(const fs::path& path);
  // Offers path, a file made by the caller, as the given bytes, which are
  // written into it on the service's writer thread meanwhile: the offer is
  // made at once with their size, and a fetch that comes while they are
  // still being written is served from them, never from the file's part
  // written so far. A write that fails drops the offer (with a line). Its
  // bytes are released once written and no fetch reads them; "offers.json"
  // lists the offer from then on, so a file cut short by the process's end
  // is never offered again.
  base::Result<OfferInfo> offer_writing(const fs::path& path, std::shared_ptr<const base::Bytes> bytes);
  // Returns once the writes asked so far are done.
  void wait_writes();
  // The saved offers still young whose paths exist; the file is written again
  // when any was dropped. Nothing is said of a file that can't be read.
  void load_offers();
  std::vector<Offer> offers() const;

  void handle_file_fetch(const base::Context& ctx, Stream& s);

  // Pulls an offer of the device into dest with its log lines around it: the
  // received file, or the folder made for a folder.
  base::Result<fs::path> fetch_file_logged(const base::Context& ctx, const std::string& peer,
                                           const std::string& offer_id, const std::string& name, bool is_dir,
                                           const fs::path& dest);
  base::Result<fs::path> fetch_file(const base::Context& ctx, const std::string& peer, const std::string& offer_id,
                                    const std::string& name, bool is_dir, const fs::path& dest);

 private:
  void save(OffersWriter::Snapshot s);

  ServiceEnv env_;
  LinkService& links_;
  const TransferEvents& progress_;
  OffersWriter writer_;

  base::Result<OfferInfo> add_offer(Offer o, std::shared_ptr<const base::Bytes> held);
  void write_held();

  mutable std::mutex mu_;  // guards offered_, held_ and the writer's sequence; no I/O under it
  std::map<std::string, Offer> offered_;
  // Offers whose bytes are still being written, by id: fetches read these.
  std::map<std::string, std::shared_ptr<const base::Bytes>> held_;

  // The writer thread of offer_writing and its queue (ids), under write_mu_.
  std::mutex write_mu_;
  std::condition_variable write_cv_;
  std::deque<std::string> to_write_;
  bool writing_ = false;  // a write is under way
  bool write_stop_ = false;
  std::thread writer_thread_;
};

}  // namespace tarnel

// A small SFTP version 3 client: the handshake, stat, listing, and files read
// and written with many requests outstanding. It is what open_sftp hands out;
// tarnel-node's sftp-get and sftp-put drive it.
//
// A file moves in requests of the largest length the server takes (what its
// limits@openssh.com reply says; 32 KiB, the length every server must take,
// without it), up to a window of them outstanding. Replies are matched to
// their requests by id, in whatever order they come.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/shares/sftp/wire.h"

namespace tarnel::sftp {

struct NameEntry {
  std::string name;
  Attrs attrs;
};

// How a file moves: requests of chunk bytes (0: the largest the server takes;
// never more than it takes), at most window of them outstanding: 64 by
// default, as OpenSSH's client keeps; of 256 KiB that is as much as a peer
// stream's window holds, so a pause of a few milliseconds in the far side's
// file writes is covered by what is in flight.
struct TransferOptions {
  uint32_t chunk = 0;
  uint32_t window = 64;
};

// What status_error returns is this, so that a refusal by the server (the
// session still in step) is told from a broken session.
inline const base::Error errStatus = base::Error::sentinel("sftp: refused by the server");
// A download whose file ended before bytes it had already sent, or grew
// after it had said it ended.
inline const base::Error errFileChanged = base::Error::sentinel("sftp: the file changed while it was read");

class Client {
 public:
  // Takes over the stream; closes it when destroyed.
  explicit Client(std::unique_ptr<Stream> s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends INIT and reads the server's VERSION (3 or later is accepted as 3),
  // then the server's limits where it offers them.
  base::Error start();
  base::Result<Attrs> stat(const std::string& path);
  base::Result<std::vector<NameEntry>> list(const std::string& path);
  base::Result<base::Bytes> read_file(const std::string& path, const TransferOptions& o = {});
  // Reads the file at path into the local file dest. The bytes go to a
  // temporary file beside dest, which replaces dest once the whole file has
  // come; on any failure it is removed and dest is left as it was. Returns the
  // file's length.
  base::Result<uint64_t> download(const std::string& path, const std::filesystem::path& dest,
                                  const TransferOptions& o = {});
  // Writes the local file src to path (created, or truncated), every write's
  // status checked, then closes it. A failure is returned once the replies
  // still outstanding have come and the handle is closed; the server then
  // holds whatever it wrote. Returns the bytes written.
  base::Result<uint64_t> upload(const std::filesystem::path& src, const std::string& path,
                                const TransferOptions& o = {});

  // The longest READ and WRITE this client sends to the server.
  uint32_t max_read() const { return max_read_; }
  uint32_t max_write() const { return max_write_; }

 private:
  struct Reply;
  struct Incoming;
  base::Result<Reply> call(uint8_t type, const std::function<void(PacketWriter&)>& fields);
  base::Result<uint32_t> send(uint8_t type, const std::function<void(PacketWriter&)>& fields);
  base::Result<Incoming> next_reply();
  base::Result<std::string> open_handle(const std::string& path, uint32_t pflags);
  base::Error close_handle(const std::string& h);
  // The file's bytes, handed to sink in order.
  base::Result<uint64_t> read_to(const std::string& path, const TransferOptions& o,
                                 const std::function<base::Error(base::BytesView)>& sink);

  // The length every server takes.
  static constexpr uint32_t kMinTransfer = 32 * 1024;
  std::unique_ptr<Stream> s_;
  PacketReader reader_;
  base::Bytes out_;
  uint32_t next_id_ = 1;
  uint32_t max_read_ = kMinTransfer, max_write_ = kMinTransfer;
};

// What a STATUS reply that is not OK reads as: "sftp: <message> (code N)".
base::Error status_error(uint32_t code, const std::string& message);

}  // namespace tarnel::sftp

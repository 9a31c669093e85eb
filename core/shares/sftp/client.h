// A small SFTP version 3 client: the handshake, and stat, listing and whole-
// file reads, one request at a time. It is what open_sftp hands out; nothing in
// the program uses it yet.
#pragma once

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

class Client {
 public:
  // Takes over the stream; closes it when destroyed.
  explicit Client(std::unique_ptr<Stream> s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends INIT and reads the server's VERSION (3 or later is accepted as 3).
  base::Error start();
  base::Result<Attrs> stat(const std::string& path);
  base::Result<std::vector<NameEntry>> list(const std::string& path);
  base::Result<base::Bytes> read_file(const std::string& path);

 private:
  struct Reply;
  base::Result<Reply> call(uint8_t type, const std::function<void(PacketWriter&)>& fields);
  base::Error close_handle(const std::string& h);

  std::unique_ptr<Stream> s_;
  PacketReader reader_;
  base::Bytes out_;
  uint32_t next_id_ = 1;
};

// What a STATUS reply that is not OK reads as: "sftp: <message> (code N)".
base::Error status_error(uint32_t code, const std::string& message);

}  // namespace tarnel::sftp

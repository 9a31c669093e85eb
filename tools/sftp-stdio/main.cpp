// tarnel-sftp-stdio: the share session's SFTP server on standard input and
// output, for driving it with OpenSSH's client:
//   sftp -D "tarnel-sftp-stdio --share Docs=/home/me/Docs --share-ro Photos=/srv/photos"
// Options:
//   --share NAME=PATH      a read-write share
//   --share-ro NAME=PATH   a read-only share
//   --debug                the server's debug lines on standard error
// Share names are normalised as the node normalises them. Exits 0 when the
// client ends the session, 1 on a session error, 2 on bad arguments.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/log/corrlog.h"
#include "core/shares/sftp/server.h"
#include "core/shares/sharedfolder.h"
#include "os/os.h"

namespace {

int usage() {
  std::cerr << "usage: tarnel-sftp-stdio [--debug] (--share NAME=PATH | --share-ro NAME=PATH)...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a client gone shows up as a write error
#endif
  os::binary_stdio();
  std::vector<tarnel::SharedFolder> shares;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--debug") {
      tarnel::enable_debug_logging([](std::string_view m) { std::cerr << m << std::endl; });
      continue;
    }
    if ((a == "--share" || a == "--share-ro") && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t eq = spec.find('=');
      if (eq == std::string::npos) return usage();
      tarnel::SharedFolder s;
      s.name = spec.substr(0, eq);
      s.path = spec.substr(eq + 1);
      s.read_write = a == "--share";
      shares.push_back(std::move(s));
      continue;
    }
    return usage();
  }
  tarnel::TarnelFS fs(tarnel::normalize_shares(std::move(shares)));
  tarnel::sftp::FdStream io(0, 1);
  base::Error err = tarnel::sftp::serve(io, fs);
  if (err) {
    std::cerr << "tarnel-sftp-stdio: " << err.message() << std::endl;
    return 1;
  }
  return 0;
}

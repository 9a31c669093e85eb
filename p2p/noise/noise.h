// The libp2p Noise secure channel ("/noise") over a raw ByteStream.
//
// Wire format: every handshake and transport message is a frame of a 2-byte
// big-endian length and that many bytes. A transport frame's body is the
// ChaCha20-Poly1305 ciphertext with its 16-byte tag, so it carries at most
// 65519 bytes of data. The dialer is the Noise initiator.
//
//   00 20 <32-byte ephemeral key>                  -> e
//   00 xx <e, encrypted s, encrypted payload>      <- e, ee, s, es
//   00 xx <encrypted s, encrypted payload>         -> s, se
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "p2p/core/bytestream.h"
#include "p2p/crypto/keys.h"
#include "p2p/noise/handshake_state.h"
#include "p2p/peer/peer_id.h"

namespace p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr size_t kFrameHeader = 2;
inline constexpr size_t kMaxFrameBody = 65535;
inline constexpr size_t kMaxPlaintext = kMaxFrameBody - kTagLen;  // 65519

// One frame split off the front of a buffer.
struct Frame {
  base::BytesView body;
  size_t consumed;  // header and body
};
// The first frame of in, or none while in holds only part of one.
std::optional<Frame> next_frame(base::BytesView in);

// Reads one whole frame body from s into body (replacing its content).
Task<base::Error> read_frame(ByteStream& s, base::Bytes& body);
// Writes body (at most kMaxFrameBody bytes) as one frame.
Task<base::Error> write_frame(ByteStream& s, base::BytesView body);

// The encrypted channel after a handshake. Reads and writes are the plaintext;
// one read and one write may be outstanding at a time, as on any ByteStream.
// A frame that fails to decrypt ends the channel: every later read and write
// fails with that error (which wraps errProtocol).
//
// Bulk data is pipelined. A reader in the background reads the raw stream
// ahead in large chunks and opens whole frames in place, a chunk at a time;
// a large write is sealed into one of two buffers and handed to a writer in
// the background, so the next one is sealed while it is sent. On a strand of
// an io_context the cipher work on large chunks runs on the io_context's
// threads beside the strand, so one core seals or opens while another does
// the system calls: one hand-off per chunk, never one per frame.
class SecureConn final : public ByteStream {
 public:
  SecureConn(std::unique_ptr<ByteStream> raw, HandshakeState::Ciphers ciphers, PeerId local, PeerId remote,
             PublicKey remote_key);
  ~SecureConn() override;

  Executor executor() const override { return ex_; }
  Task<base::Result<size_t>> read_some(base::MutBytesView buf) override;
  // Splits buf into frames and seals them into one buffer, sent in one write
  // of the raw stream (a large write in the ranges its cipher jobs sealed,
  // adjacent ones in one write). A large write is still being sent when write
  // returns: the next write or flush() waits for it and reports its failure.
  Task<base::Error> write(base::BytesView buf) override;
  Task<base::Error> flush() override;
  void close() override;

  const PeerId& local_peer() const { return local_; }
  const PeerId& remote_peer() const { return remote_; }
  const PublicKey& remote_public_key() const { return remote_key_; }

  // The state the background reader and writer share with the channel.
  struct Io;

 private:
  std::shared_ptr<Io> io_;
  Executor ex_;
  PeerId local_, remote_;
  PublicKey remote_key_;
  bool closed_ = false;
};

// The handshake. The tasks start when awaited and hold local and expected by
// reference: co_await them directly, or keep both alive until they finish.
// The handshake has no deadline of its own: bound it on the raw stream (a
// deadline, or closing it through a pointer kept aside).
//
// Runs the handshake as the initiator (the dialer). An empty expected accepts
// any peer; otherwise a different peer fails with an error wrapping
// errPeerIdMismatch before our identity is sent.
Task<base::Result<std::unique_ptr<SecureConn>>> secure_outbound(std::unique_ptr<ByteStream> raw,
                                                                const PrivateKey& local, const PeerId& expected);
// Runs the handshake as the responder (the listener).
Task<base::Result<std::unique_ptr<SecureConn>>> secure_inbound(std::unique_ptr<ByteStream> raw,
                                                               const PrivateKey& local);

// Tests only: whether cipher jobs may go to the process's cipher workers
// (where there are cores for them) or always to the channel's io_context.
// Change it only while no channel carries bulk data.
void use_cipher_workers_for_tests(bool on);

}  // namespace p2p::noise

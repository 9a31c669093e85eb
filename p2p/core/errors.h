// Errors of the host that callers match with base::is(). Their texts are fixed
// English, never the operating system's wording.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace p2p {

// A read returns this only after the writer has closed and every buffered byte has been taken. In
// memstream.cpp, for example, data written before the close is still delivered first.
inline const base::Error errEOF = base::Error::sentinel("EOF");
inline const base::Error errConnRefused = base::Error::sentinel("connection refused");
// The in-memory stream's write returns this once the pipe it writes into is closed, which happens
// when the other end closes.
inline const base::Error errConnReset = base::Error::sentinel("connection reset");
// A MuxedStream operation fails with this when it is still pending at its deadline, or when it
// starts after a deadline already in the past.
inline const base::Error errDeadline = base::Error::sentinel("i/o deadline reached");
// After reset() on a MuxedStream, the peer's operations fail with this.
inline const base::Error errStreamReset = base::Error::sentinel("stream reset");
// Any read or write on a stream this side has already closed returns this.
inline const base::Error errClosed = base::Error::sentinel("use of closed connection");
inline const base::Error errProtocolsNotSupported = base::Error::sentinel("protocols not supported");
inline const base::Error errNetUnreachable = base::Error::sentinel("network is unreachable");
inline const base::Error errHostUnreachable = base::Error::sentinel("no route to host");
inline const base::Error errNoAddresses = base::Error::sentinel("no addresses");
inline const base::Error errDialTimeout = base::Error::sentinel("dial timeout");
inline const base::Error errPeerIdMismatch = base::Error::sentinel("peer id mismatch");
inline const base::Error errHostClosed = base::Error::sentinel("host is closed");
inline const base::Error errTooManyStreams = base::Error::sentinel("too many streams");
// protocol_error below wraps its message with this as the cause, so base::is(err, errProtocol)
// matches every malformed-message error.
inline const base::Error errProtocol = base::Error::sentinel("protocol error");
inline const base::Error errMessageTooLarge = base::Error::sentinel("message too large");
inline const base::Error errCanceled = base::Error::sentinel("operation canceled");

// A malformed message from the peer: msg, with errProtocol as its cause.
inline base::Error protocol_error(std::string msg) { return base::Error::wrapped(std::move(msg), errProtocol); }

}  // namespace p2p

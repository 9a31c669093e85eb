// Stream helpers shared by the js-libp2p 3 test peers (they import no
// package, so the peers of other folders use them too): the echo protocol's
// handler, and reports of streams and connections that close with an error.

// Echo: every byte read goes back; our write side closes once the remote's
// has and everything read was sent back. While what we send back waits (the
// remote's window or the connection is full) the stream is paused, so js stops
// granting the remote window until it has drained: a remote that sends faster
// than it reads the echo meets a zero window. Resolves when the stream has
// closed, rejects with the error it closed with.
export function handleEcho (stream) {
  return new Promise((resolve, reject) => {
    let backedUp = false // something sent back waits for a drain
    let resuming = false
    stream.addEventListener('message', (evt) => {
      if (stream.send(evt.data) || backedUp) return
      backedUp = true
      // resume() hands on what arrived while paused and then grants window
      // again, which would undo a pause made from inside it: that pause is
      // made once resume() has returned.
      if (!resuming && stream.readStatus === 'readable') stream.pause()
    })
    // 'drain' comes each time the connection or the remote's window takes
    // more; the stream's own listener sends what is queued in a microtask, so
    // whether it all went is known after that one.
    stream.addEventListener('drain', () => {
      if (!backedUp) return
      queueMicrotask(() => {
        if (!backedUp || stream.writableNeedsDrain) return
        backedUp = false
        if (stream.readStatus !== 'paused') return
        resuming = true
        try {
          stream.resume()
        } finally {
          resuming = false
        }
        if (backedUp && stream.readStatus === 'readable') stream.pause()
      })
    })
    stream.addEventListener('end', () => { stream.close().then(resolve, reject) })
    stream.addEventListener('close', (evt) => evt.error == null ? resolve() : reject(evt.error))
  })
}

// The name and message of an error, for the JSON lines the peers print.
export function errorFields (err) {
  return { name: err?.name ?? 'Error', message: err?.message ?? String(err) }
}

// Prints a JSON line on stderr when obj (a stream or a connection) closes with
// an error: {"event": "<what>-error", ...info, "name", "message"}. Standard
// output keeps only the results.
export function reportCloseError (obj, what, info = {}) {
  obj.addEventListener('close', (evt) => {
    if (evt.error == null) return
    process.stderr.write(JSON.stringify({ event: `${what}-error`, ...info, ...errorFields(evt.error) }) + '\n')
  })
}

// Reports every connection of node that closes with an error.
export function reportCloseErrors (node) {
  node.addEventListener('connection:open', (evt) => {
    const conn = evt.detail
    reportCloseError(conn, 'connection', { peer: conn.remotePeer.toString(), addr: conn.remoteAddr.toString() })
  })
}

// A TCP bridge on js-libp2p 3: listens on a loopback port and carries each
// accepted connection on a stream of its own to a node, so that ordinary
// clients (curl, litmus, rclone) reach a protocol served on peer streams.
//
//   node bridge.mjs --key FILE --proto ID --listen 127.0.0.1:PORT MULTIADDR/p2p/ID
//
// Prints "listening HOST:PORT" once it listens (port 0 picks a free one) and
// runs until killed. The key (libp2p protobuf encoding) is the peer the node
// must have paired.

import { readFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const { values, positionals } = parseArgs({
  options: { key: { type: 'string' }, proto: { type: 'string' }, listen: { type: 'string' } },
  allowPositionals: true
})
if (values.key == null || values.proto == null || values.listen == null || positionals.length !== 1) {
  console.error('usage: bridge.mjs --key FILE --proto ID --listen 127.0.0.1:PORT MULTIADDR/p2p/ID')
  process.exit(2)
}
const [host, port] = [values.listen.slice(0, values.listen.lastIndexOf(':')), values.listen.slice(values.listen.lastIndexOf(':') + 1)]
if (!host.startsWith('127.')) {
  console.error('bridge.mjs: --listen takes a loopback address only')
  process.exit(2)
}
const target = multiaddr(positionals[0])
// One connection's fault (a stream reset under a write, say) ends that
// connection only, never the bridge.
process.on('uncaughtException', (err) => { console.error('bridge.mjs:', err.message) })

const node = await createLibp2p({
  privateKey: privateKeyFromProtobuf(readFileSync(values.key)),
  addresses: { listen: [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify() }
})
await node.dial(target)

async function carry (sock) {
  sock.pause()
  let stream
  try {
    stream = await node.dialProtocol(target, values.proto)
  } catch (err) {
    console.error('bridge.mjs: open stream:', err.message)
    sock.destroy()
    return
  }
  // Socket to stream, paused while the stream's window is full.
  // A stream the node reset takes nothing more: the client's connection goes.
  sock.on('data', (chunk) => {
    try {
      if (!stream.send(chunk)) {
        sock.pause()
        stream.onDrain().then(() => sock.resume(), () => sock.destroy())
      }
    } catch {
      sock.destroy()
    }
  })
  sock.on('end', () => {
    try {
      stream.close().catch(() => {})
    } catch {}
  })
  sock.on('error', () => { stream.abort(new Error('client gone')) })
  sock.on('close', () => { if (stream.status === 'open') stream.abort(new Error('client gone')) })
  sock.resume()
  // Stream to socket, the stream paused while the socket's buffer is full.
  stream.addEventListener('message', (evt) => {
    if (sock.destroyed) return
    if (!sock.write(evt.data.subarray())) {
      stream.pause()
      sock.once('drain', () => stream.resume())
    }
  })
  stream.addEventListener('remoteCloseWrite', () => sock.end())
  stream.addEventListener('close', (evt) => { if (evt.error != null) sock.destroy(); else sock.end() })
}

const server = createServer({ allowHalfOpen: true, noDelay: true }, (sock) => { carry(sock) })
server.listen(Number(port), host, () => {
  const a = server.address()
  process.stdout.write(`listening ${a.address}:${a.port}\n`)
})

// A js-libp2p peer over QUIC v1 (@chainsafe/libp2p-quic on libp2p 2) for the
// interoperability tests, with the command line of ../js/peer.mjs: identify,
// ping, the echo and sink test protocols, key helpers. Every result is one JSON
// line on stdout; a failure is {"error": ...} and exit status 1. Nodes listen on
// /ip4/127.0.0.1/udp/0/quic-v1 unless --listen says otherwise. "mbps" figures
// are 10^6 bytes/s.
//
//   node peer.mjs listen [--listen MA]... [--key FILE]
//   node peer.mjs dial MA [--echo BYTES] [--streams N] [--key FILE] [--timeout S]
//   node peer.mjs bench-serve [--listen MA]... [--key FILE]
//   node peer.mjs bench-dial MA --bytes N [--key FILE] [--timeout S]
//   node peer.mjs keygen FILE | keyid FILE

import { randomFillSync } from 'node:crypto'
import { readFileSync, writeFileSync } from 'node:fs'
import { parseArgs } from 'node:util'
import { quic } from '@chainsafe/libp2p-quic'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const ECHO = '/tarnel-test/echo/1.0.0'
const SINK = '/tarnel-test/sink/1.0.0'
const MAX_STREAMS = 1024
const CHUNK = 256 * 1024

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))

function readKey (file) {
  return privateKeyFromProtobuf(readFileSync(file))
}

async function startNode ({ listen = [], key } = {}) {
  return createLibp2p({
    privateKey: key == null ? undefined : readKey(key),
    addresses: { listen: listen.length > 0 ? listen : ['/ip4/127.0.0.1/udp/0/quic-v1'] },
    transports: [quic()],
    services: { identify: identify(), ping: ping() }
  })
}

// Echo: everything read goes back; our write side closes when the remote's has.
async function handleEcho ({ stream }) {
  await stream.sink(stream.source)
}

// Sink: reads and discards, then answers the 8-byte big-endian count received.
async function handleSink ({ stream }) {
  let count = 0n
  for await (const chunk of stream.source) count += BigInt(chunk.byteLength)
  const reply = new Uint8Array(8)
  new DataView(reply.buffer).setBigUint64(0, count)
  await stream.sink([reply])
}

async function serve (opts) {
  const node = await startNode(opts)
  const handlerOpts = { maxInboundStreams: MAX_STREAMS, maxOutboundStreams: MAX_STREAMS }
  // A handler that fails aborts its stream rather than leaving it hanging.
  const guarded = (fn) => (data) => { fn(data).catch(() => data.stream.abort(new Error('handler failed'))) }
  await node.handle(ECHO, guarded(handleEcho), handlerOpts)
  await node.handle(SINK, guarded(handleSink), handlerOpts)
  node.addEventListener('peer:identify', (evt) => {
    const r = evt.detail
    print({
      event: 'identify',
      peer: r.peerId.toString(),
      protocols: r.protocols,
      listenAddrs: r.listenAddrs.map(String),
      agentVersion: r.agentVersion ?? null,
      observedAddr: r.observedAddr?.toString() ?? null
    })
  })
  await print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

  const stop = async () => {
    await node.stop().catch(() => {})
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  process.stdin.on('end', stop)
  process.stdin.resume()
}

// Resolves with the identify result of peer, also when it arrived before.
function identifyWaiter (node) {
  const seen = new Map()
  const waiting = new Map()
  node.addEventListener('peer:identify', (evt) => {
    const id = evt.detail.peerId.toString()
    seen.set(id, evt.detail)
    waiting.get(id)?.(evt.detail)
  })
  return (peer) => {
    const id = peer.toString()
    if (seen.has(id)) return Promise.resolve(seen.get(id))
    return new Promise((resolve) => waiting.set(id, resolve))
  }
}

function * chunks (buf) {
  for (let off = 0; off < buf.length; off += CHUNK) yield buf.subarray(off, Math.min(off + CHUNK, buf.length))
}

// Sends bytes on a new echo stream and checks that exactly they come back.
async function echoOnce (conn, bytes) {
  const data = new Uint8Array(bytes)
  for (let off = 0; off < bytes; off += 65536) randomFillSync(data, off, Math.min(65536, bytes - off))
  const stream = await conn.newStream(ECHO, { maxOutboundStreams: MAX_STREAMS })
  const reading = (async () => {
    let got = 0
    let match = true
    for await (const chunk of stream.source) {
      const buf = chunk.subarray()
      if (got + buf.length > bytes || !Buffer.from(data.buffer, got, buf.length).equals(buf)) match = false
      got += buf.length
    }
    return match && got === bytes
  })()
  await stream.sink(chunks(data))
  return reading
}

function withTimeout (seconds) {
  const timer = setTimeout(async () => {
    await print({ error: `timed out after ${seconds} s` })
    process.exit(1)
  }, seconds * 1000)
  timer.unref()
}

async function dial (target, opts) {
  withTimeout(opts.timeout)
  const node = await startNode(opts)
  const identified = identifyWaiter(node)
  const conn = await node.dial(multiaddr(target))
  const remote = conn.remotePeer
  const id = await identified(remote)
  const rttMs = await node.services.ping.ping(remote)
  const out = {
    peerId: node.peerId.toString(),
    remotePeer: remote.toString(),
    rttMs,
    identify: { protocols: id.protocols, listenAddrs: id.listenAddrs.map(String) },
    echoed: 0,
    match: true,
    mbps: 0
  }
  if (opts.echo > 0 && opts.streams > 0) {
    const start = performance.now()
    const results = await Promise.all(Array.from({ length: opts.streams }, () => echoOnce(conn, opts.echo)))
    const seconds = (performance.now() - start) / 1000
    out.echoed = opts.echo * opts.streams
    out.match = results.every(Boolean)
    out.mbps = out.echoed / seconds / 1e6
  }
  await print(out)
  await node.stop()
  process.exit(out.match ? 0 : 1)
}

async function benchDial (target, opts) {
  withTimeout(opts.timeout)
  const node = await startNode(opts)
  const t0 = performance.now()
  const stream = await node.dialProtocol(multiaddr(target), SINK)
  const setupMs = performance.now() - t0
  const chunk = new Uint8Array(CHUNK)
  randomFillSync(chunk)
  const start = performance.now()
  const reply = []
  const reading = (async () => {
    for await (const part of stream.source) reply.push(...part.subarray())
  })()
  await stream.sink((function * () {
    for (let left = opts.bytes; left > 0; left -= chunk.length) yield left >= chunk.length ? chunk : chunk.subarray(0, left)
  })())
  await reading
  const seconds = (performance.now() - start) / 1000
  const count = reply.length === 8 ? Number(new DataView(Uint8Array.from(reply).buffer).getBigUint64(0)) : -1
  const out = { bytes: opts.bytes, seconds, mbps: opts.bytes / seconds / 1e6, setupMs }
  if (count !== opts.bytes) out.error = `sink counted ${count} bytes`
  await print(out)
  await node.stop()
  process.exit(count === opts.bytes ? 0 : 1)
}

async function keygen (file) {
  const key = await generateKeyPair('Ed25519')
  writeFileSync(file, privateKeyToProtobuf(key), { mode: 0o600 })
  await print({ peerId: peerIdFromPrivateKey(key).toString() })
}

async function keyid (file) {
  await print({ peerId: peerIdFromPrivateKey(readKey(file)).toString() })
}

async function main () {
  const { values: v, positionals: [cmd, arg] } = parseArgs({
    allowPositionals: true,
    options: {
      listen: { type: 'string', multiple: true },
      key: { type: 'string' },
      echo: { type: 'string', default: '0' },
      streams: { type: 'string', default: '1' },
      bytes: { type: 'string', default: '0' },
      timeout: { type: 'string', default: '120' }
    }
  })
  const count = (name) => {
    const n = Number(v[name])
    if (!Number.isSafeInteger(n) || n < 0) throw new Error(`--${name}: not a count: ${v[name]}`)
    return n
  }
  const opts = {
    listen: v.listen ?? [],
    key: v.key,
    echo: count('echo'),
    streams: count('streams'),
    bytes: count('bytes'),
    timeout: count('timeout')
  }
  const need = (what) => { if (arg == null) throw new Error(`${cmd}: missing ${what}`) }
  switch (cmd) {
    case 'listen':
    case 'bench-serve': return serve(opts)
    case 'dial': need('multiaddr'); return dial(arg, opts)
    case 'bench-dial': need('multiaddr'); return benchDial(arg, opts)
    case 'keygen': need('file'); return keygen(arg)
    case 'keyid': need('file'); return keyid(arg)
    default: throw new Error(`unknown command ${cmd ?? '(none)'}`)
  }
}

main().catch(async (err) => {
  await print({ error: err.message })
  process.exit(1)
})

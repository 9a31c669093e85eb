// A js-libp2p peer for the interoperability tests: TCP, Noise, yamux, identify
// and ping, plus two test protocols (echo and a one-way sink for benchmarks),
// key and multiaddr helpers. Every result is one JSON line on stdout; a
// failure is {"error", "errorName"} (the error's message and name) and exit
// status 1. A stream or connection that closes with an error is reported on stderr
// ({"event": "stream-error"|"connection-error", ..., "name", "message"}).
// Nodes listen on
// /ip4/127.0.0.1/tcp/0 unless --listen says otherwise (dialers too, so the
// remote sees listen addresses in identify). "mbps" figures are 10^6 bytes/s.
//
//   node peer.mjs listen [--listen MA]... [--key FILE]
//   node peer.mjs dial MA [--echo BYTES] [--streams N] [--key FILE] [--timeout S]
//        (--timeout defaults to 120 s, for dial and bench-dial)
//   node peer.mjs bench-serve [--listen MA]... [--key FILE]
//   node peer.mjs bench-dial MA --bytes N [--key FILE] [--timeout S]
//   node peer.mjs keygen FILE | keyid FILE
//   node peer.mjs maddr        (multiaddr texts on stdin, one a line)
//   node peer.mjs maddr-bytes  (hex multiaddr bytes on stdin, one a line)

import { randomFillSync } from 'node:crypto'
import { readFileSync, writeFileSync } from 'node:fs'
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { errorFields, handleEcho, reportCloseError, reportCloseErrors } from './streams.mjs'

const ECHO = '/tarnel-test/echo/1.0.0'
const SINK = '/tarnel-test/sink/1.0.0'
const MAX_STREAMS = 1024
const CHUNK = 256 * 1024

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))

function readKey (file) {
  return privateKeyFromProtobuf(readFileSync(file))
}

async function startNode ({ listen = [], key } = {}) {
  const node = await createLibp2p({
    privateKey: key == null ? undefined : readKey(key),
    addresses: { listen: listen.length > 0 ? listen : ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    // A paused stream may still receive up to a full window (16 MiB) that the
    // remote was granted before the pause.
    streamMuxers: [yamux({ streamOptions: { maxReadBufferLength: 32 * 1024 * 1024 } })],
    services: { identify: identify(), ping: ping() }
  })
  reportCloseErrors(node)
  return node
}

// Sends buf in chunks, waiting whenever the stream asks for back pressure.
async function sendAll (stream, buf) {
  for (let off = 0; off < buf.length; off += CHUNK) {
    if (!stream.send(buf.subarray(off, Math.min(off + CHUNK, buf.length)))) {
      await stream.onDrain()
    }
  }
}

// Sink: reads and discards, then answers the 8-byte big-endian count received.
async function handleSink (stream) {
  let count = 0n
  for await (const chunk of stream) count += BigInt(chunk.byteLength)
  const reply = new Uint8Array(8)
  new DataView(reply.buffer).setBigUint64(0, count)
  stream.send(reply)
  await stream.close()
}

async function serve (opts) {
  const node = await startNode(opts)
  const handlerOpts = { maxInboundStreams: MAX_STREAMS, maxOutboundStreams: MAX_STREAMS }
  const reported = (protocol, fn) => (stream, conn) => {
    reportCloseError(stream, 'stream', { protocol, peer: conn.remotePeer.toString() })
    return fn(stream)
  }
  await node.handle(ECHO, reported(ECHO, handleEcho), handlerOpts)
  await node.handle(SINK, reported(SINK, handleSink), handlerOpts)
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

// Sends bytes on a new echo stream and checks that exactly they come back.
async function echoOnce (conn, bytes) {
  const data = new Uint8Array(bytes)
  for (let off = 0; off < bytes; off += 65536) randomFillSync(data, off, Math.min(65536, bytes - off))
  const stream = await conn.newStream(ECHO, { maxOutboundStreams: MAX_STREAMS })
  reportCloseError(stream, 'stream', { protocol: ECHO, peer: conn.remotePeer.toString() })
  const reading = (async () => {
    let got = 0
    let match = true
    for await (const chunk of stream) {
      const buf = chunk.subarray()
      if (got + buf.length > bytes || !Buffer.from(data.buffer, got, buf.length).equals(buf)) match = false
      got += buf.length
    }
    return match && got === bytes
  })()
  await sendAll(stream, data)
  await stream.close()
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
  reportCloseError(stream, 'stream', { protocol: SINK })
  const setupMs = performance.now() - t0
  const chunk = new Uint8Array(CHUNK)
  randomFillSync(chunk)
  const start = performance.now()
  for (let left = opts.bytes; left > 0; left -= chunk.length) {
    if (!stream.send(left >= chunk.length ? chunk : chunk.subarray(0, left))) await stream.onDrain()
  }
  await stream.close()
  const reply = []
  for await (const part of stream) reply.push(...part.subarray())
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

// Runs fn on every stdin line and prints what it returns, or the error.
async function eachLine (field, fn) {
  for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    try {
      await print({ [field]: line, ...fn(line) })
    } catch (err) {
      await print({ [field]: line, error: err.message })
    }
  }
}

function maddr () {
  return eachLine('text', (text) => {
    const bytes = multiaddr(text).bytes
    return { bytes: Buffer.from(bytes).toString('hex'), back: multiaddr(bytes).toString() }
  })
}

function maddrBytes () {
  return eachLine('hex', (hex) => {
    if (!/^([0-9a-fA-F]{2})*$/.test(hex)) throw new Error('not hex')
    return { text: multiaddr(Uint8Array.from(Buffer.from(hex, 'hex'))).toString() }
  })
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
    case 'maddr': return maddr()
    case 'maddr-bytes': return maddrBytes()
    default: throw new Error(`unknown command ${cmd ?? '(none)'}`)
  }
}

main().catch(async (err) => {
  const { name, message } = errorFields(err)
  await print({ error: message, errorName: name })
  process.exit(1)
})

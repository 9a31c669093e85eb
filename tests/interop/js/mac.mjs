// The Mac's side of pairing, on js-libp2p, for the interoperability tests:
// written from the pairing protocol's messages and proofs (4-byte big-endian
// length + JSON frames on "/orvane/tarnel/1.0.0/pair"; HMAC-SHA-256 keyed with
// the normalised code over a nonce and the two peer ids' bytes). Every result
// is one JSON line on stdout.
//
//   node mac.mjs initiate MA CODE [--product P] [--name N] [--guess] [--stall] [--key FILE]
//       dials MA (ending in /p2p/ID) and pairs by the code shown on that device.
//       --guess sends the finish without checking the responder's proof (what
//       a code guesser does); --stall sends the hello and then nothing.
//       Prints {"ok", "name"?, "error"?, "confirm"} and exits 0 when it paired.
//   node mac.mjs connect MA [--key FILE]
//       dials MA and holds the connection: prints {"connected":true} or
//       {"connected":false,"error"}, then {"event":"closed"} when our side
//       closes it; runs until stdin ends.
//   node mac.mjs respond --code CODE [--listen MA]... [--key FILE] [--closed]
//                        [--rendezvous URL --ca FILE [--rendezvous-code CODE]]
//       shows a code: answers pair streams as the responder and prints
//       {"event":"paired","peer","name","product","confirm"} for each success.
//       The ready line carries "link", the Mac's own direct link. --closed
//       answers as a Mac whose pairing window is closed: each pair stream is
//       closed unread ({"event":"closed-window","peer"}). --rendezvous posts
//       its entry under the code's namespace at that rendezvous service
//       (trusting the certificate file --ca) before the ready line; with
//       --rendezvous-code under that code's instead (a stale record).
//       Runs until stdin ends.
//   node mac.mjs decode-link LINK
//       reads a direct link ("qxt1:" and URL-safe unpadded base64 of
//       {"id","name"?,"addrs"}) and prints {"payload","keys","addrs":[{"text",
//       "peer","quic"}]}: the JSON as sent, its keys in order, and each
//       address as @multiformats/multiaddr reads it.
//   node mac.mjs beat MA [--key FILE] [--holding] [--caps A,B] [--version V] [--product P]
//       dials MA and keeps its connection, answering heartbeats on
//       "/orvane/tarnel/1.0.0/heartbeat" (one frame each way: {"paused",
//       "version"?, "product"?, "caps"?, "awaitingConfirm"?}) with its own,
//       or, --holding, as a device whose user has not yet confirmed the
//       pairing: {"paused":false,"awaitingConfirm":true}. Prints
//       {"event":"heartbeat","heartbeat"} for each heartbeat it receives.
//       Lines on stdin: "send" sends its own heartbeat and prints
//       {"event":"reply","reply"} or {"event":"reply","error"} (the stream
//       ended without a reply); "caps A,B", "pause", "resume", "hold" and
//       "release" change what it says. Runs until stdin ends.
//   node mac.mjs clip MA [--key FILE] [--caps A,B]
//       dials MA and keeps its connection, sending clipboard items on
//       "/orvane/tarnel/1.0.0/clipboard": one frame per stream (4-byte
//       big-endian length, the item's JSON), then its write side closed and
//       one byte read for the receipt. Prints {"connected":true}, then for
//       each line "send ID SPEC" (SPEC a JSON object) one line
//       {"event":"sent","id","frame","wrote","digests","outcome","byte"?,"error"?}
//       once the stream has ended: outcome "receipt" (the byte 0x01 came),
//       "closed" (the stream ended without it), "reset" (the other side reset
//       it) or "aborted" (we did). SPEC:
//         item    the object to send, written by JSON.stringify with its keys as
//                 given; a value {"$bytes":N} becomes the base64 of N random
//                 bytes, {"$text":N} N random letters; digests gives
//                 {"len","sha256"} of each by its path ("data", "files.0.data")
//         raw     instead of item, this text as the body
//         pieces  instead of item, [[TEXT, TIMES], …]: each text repeated,
//                 one after the other, as the body (frames too long to spell)
//         length  the length field; a shorter body is padded with blanks to it
//         cut     send only this many bytes of the body, then, as "then" says:
//                 "stall" waits for a line "end ID" (its write side is closed)
//                 or "abort ID" (it is reset), "abort" resets it at once
//       Sends run side by side. It also serves offers on
//       "/orvane/tarnel/1.0.0/filefetch", with the lines "offer", "behave"
//       and "release" of the files command. With --caps it also answers
//       heartbeats with those caps and takes clipboard items as receive does
//       (each answered with the receipt), printing each as receive prints it.
//       Runs until stdin ends.
//   node mac.mjs files MA [--key FILE]
//       dials MA and keeps its connection, with both sides of
//       "/orvane/tarnel/1.0.0/filefetch" (one fetch per stream: 4-byte
//       big-endian id length, the id, an 8-byte signed resume offset; back the
//       8-byte total T and the bytes from the offset, or a reset). Prints
//       {"connected":true}; then lines on stdin:
//         offer ID PATH [dir]   serves PATH under ID; a folder goes as a zip
//                               made by Info-ZIP's "zip -r" for each fetch,
//                               from byte 0: {"event":"offered","id"}
//         behave ID JSON        how the offer is served from now on:
//                               {"stopAfter":N} closes after byte N of the
//                               file, "reset":"before"|"after" resets before or
//                               after T (and what was sent), "total":T
//                               announces T instead, "extra":N sends N bytes
//                               more, "holdAt":N sends up to byte N, prints
//                               {"event":"holding","id","at"} and waits for
//                               "release ID" ({"event":"released","id"}):
//                               {"event":"behave","id"}
//         fetch REQ OFFER OFFSET OUT [IDLEN]  fetches OFFER (or an id of IDLEN
//                               "a"s) from OFFSET into the file OUT:
//                               {"event":"fetched","req","total","got","outcome":
//                               "ok"|"reset"|"error","error"?}
//       Each request served prints {"event":"served","id","offset"}.
//   node mac.mjs receive MA [--key FILE] [--caps A,B]
//       dials MA and keeps its connection, answering heartbeats with the caps
//       given, and takes clipboard items on "/orvane/tarnel/1.0.0/clipboard":
//       it reads one frame and answers as told (line "answer MODE" on stdin,
//       answered {"event":"answer","answer"}): "receipt" writes 0x01, "close"
//       closes without a byte, "byte" writes 0x02, "reset" resets once the
//       frame is read, "reset-half" resets after half of it, "stop" reads
//       nothing. Each frame read prints {"event":"clip","frame","keys",
//       "fileKeys","kind","from","cid","unix","text","data","files":[{"name",
//       "isDir","id","size","len","sha256"}...]} (decoded with Node's JSON and
//       base64; digests {"len","sha256"}); then each shadow reference (an id,
//       no data) is fetched from offset 0 and printed as {"event":"pulled",
//       "cid","name","total","outcome","len","sha256"}. "caps A,B" changes
//       the caps: {"event":"caps"}. Runs until stdin ends.

import { createHash, createHmac, randomBytes, timingSafeEqual } from 'node:crypto'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

export const PAIR = '/orvane/tarnel/1.0.0/pair'
export const HEARTBEAT = '/orvane/tarnel/1.0.0/heartbeat'
export const CLIPBOARD = '/orvane/tarnel/1.0.0/clipboard'
export const FILEFETCH = '/orvane/tarnel/1.0.0/filefetch'
export const SYNC = '/orvane/tarnel/1.0.0/sync'
export const UPDATE = '/orvane/tarnel/1.0.0/update'
const MAX_FRAME = 1 << 20
const CONFIRM_LABEL = 'orvane-tarnel-confirm-code-v1..\n'

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))

export const normalizeCode = (code) => Buffer.from(code.trim().replace(/[- \t]/g, '').toUpperCase())
const idBytes = (peer) => peer.toMultihash().bytes
export function proof (key, nonce, first, second) {
  return createHmac('sha256', key).update(nonce).update(idBytes(first)).update(idBytes(second)).digest()
}
// The six digits both sides show for an internet pairing.
export function confirmCode (a, b) {
  const [lo, hi] = [a.toString(), b.toString()].sort()
  const d = createHash('sha256').update(CONFIRM_LABEL + lo + '\n' + hi).digest()
  return String(d.readUInt32BE(0) % 1000000).padStart(6, '0')
}

// Frames over a js-libp2p 3 stream: an async reader of exact byte counts.
export function framed (stream) {
  const it = stream[Symbol.asyncIterator]()
  let buf = Buffer.alloc(0)
  async function take (n) {
    while (buf.length < n) {
      const { value, done } = await it.next()
      if (done) throw new Error(buf.length === 0 ? 'EOF' : 'unexpected EOF')
      buf = Buffer.concat([buf, Buffer.from(value.subarray())])
    }
    const out = buf.subarray(0, n)
    buf = buf.subarray(n)
    return out
  }
  return {
    async read () {
      const n = (await take(4)).readUInt32BE(0)
      if (n > MAX_FRAME) throw new Error('frame too large')
      return JSON.parse((await take(n)).toString('utf8'))
    },
    write (obj) {
      const body = Buffer.from(JSON.stringify(obj))
      const len = Buffer.alloc(4)
      len.writeUInt32BE(body.length)
      stream.send(len)
      stream.send(body)
    }
  }
}

const b64 = (b) => Buffer.from(b).toString('base64')
const unb64 = (s) => Buffer.from(s ?? '', 'base64')

// The private key of a file in the libp2p protobuf encoding.
export const loadKey = (file) => privateKeyFromProtobuf(readFileSync(file))

async function startNode ({ listen = [], key } = {}) {
  return createLibp2p({
    privateKey: key == null ? undefined : privateKeyFromProtobuf(readFileSync(key)),
    addresses: { listen: listen.length > 0 ? listen : ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() }
  })
}

const hello = (opts) => ({
  Nonce: b64(randomBytes(24)),
  Name: opts.name,
  Version: '26.1',
  Product: opts.product,
  AppID: 'mac-test-app-id-0001',
  Caps: ['clip_receipt', 'collab_sync']
})

async function initiate (target, code, opts) {
  const node = await startNode(opts)
  const ma = multiaddr(target)
  const remote = peerIdFromString(ma.getComponents().findLast((c) => c.name === 'p2p').value)
  const out = { ok: false, confirm: confirmCode(node.peerId, remote) }
  try {
    const stream = await node.dialProtocol(ma, PAIR)
    const f = framed(stream)
    const key = normalizeCode(code)
    const h = hello(opts)
    f.write(h)
    if (opts.stall) {
      // Wait for the other side to give up on us.
      try { await f.read() } catch {}
      try { await f.read() } catch (e) { out.error = e.message }
      out.dropped = true
      return out
    }
    const resp = await f.read()
    out.replyProduct = resp.Product ?? ''
    if (!opts.guess && !timingSafeEqualSafe(unb64(resp.Proof), proof(key, unb64(h.Nonce), remote, node.peerId))) {
      out.error = 'wrong connecting code'
      return out
    }
    f.write({ Proof: b64(proof(key, unb64(resp.Nonce), node.peerId, remote)) })
    const result = await f.read()
    out.result = result
    if (!result.OK) {
      out.error = 'the other device rejected the connecting code'
      return out
    }
    out.ok = true
    out.name = result.Name ?? resp.Name ?? ''
    await stream.close().catch(() => {})
  } catch (e) {
    out.error = e.message
  } finally {
    await print(out)
    await node.stop().catch(() => {})
  }
  return out
}

function timingSafeEqualSafe (a, b) {
  return a.length === b.length && timingSafeEqual(a, b)
}

// Answers pair streams on the node as the responder of the code, printing
// {"event":"paired"|"refused"|"error", "peer", …} for each. closed: as a
// Mac whose pairing window is closed, each stream is closed unread.
export async function handlePair (node, code, { closed = false } = {}) {
  const key = normalizeCode(code)
  await node.handle(PAIR, async (stream, connection) => {
    const remote = connection.remotePeer
    if (closed) {
      await print({ event: 'closed-window', peer: remote.toString() })
      await stream.close().catch(() => stream.abort(new Error('closed')))
      return
    }
    const f = framed(stream)
    try {
      const h = await f.read()
      const myNonce = randomBytes(24)
      f.write({
        Proof: b64(proof(key, unb64(h.Nonce), node.peerId, remote)),
        Nonce: b64(myNonce),
        Name: '',
        Version: '',
        Product: '',
        AppID: 'mac-test-app-id-0001',
        Caps: null
      })
      const fin = await f.read()
      const ok = timingSafeEqualSafe(unb64(fin.Proof), proof(key, myNonce, remote, node.peerId))
      f.write(ok ? { OK: true, Name: 'Test Mac', Version: '26.1', Product: 'orvane', AppID: 'mac-test-app-id-0001', Caps: ['clip_receipt'] } : { OK: false })
      await stream.close().catch(() => {})
      await print({ event: ok ? 'paired' : 'refused', peer: remote.toString(), name: h.Name, product: h.Product, confirm: confirmCode(node.peerId, remote) })
    } catch (e) {
      await print({ event: 'error', peer: remote.toString(), error: e.message })
      stream.abort(e)
    }
  })
}

// The code's namespace: "qxtarnel1-" and the unpadded base32 of the first
// 16 bytes of SHA-256("orvane-tarnel/v1/" + the normalised code).
export function codeNamespace (code) {
  const d = createHash('sha256').update('orvane-tarnel/v1/').update(normalizeCode(code)).digest().subarray(0, 16)
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'
  let bits = 0
  let value = 0
  let out = ''
  for (const b of d) {
    value = (value << 8) | b
    bits += 8
    while (bits >= 5) {
      out += alphabet[(value >>> (bits - 5)) & 31]
      bits -= 5
    }
  }
  if (bits > 0) out += alphabet[(value << (5 - bits)) & 31]
  return 'qxtarnel1-' + out
}

// A direct link as the Mac writes one: "qxt1:" and base64url of the JSON.
export function directLink (node, name) {
  const id = node.peerId.toString()
  const addrs = node.getMultiaddrs().map(String)
  return 'qxt1:' + Buffer.from(JSON.stringify({ id, name, addrs: addrs.slice(0, 4) })).toString('base64url')
}

async function postRendezvous (url, caFile, ns, entry) {
  const { request } = await import('node:https')
  const body = JSON.stringify(entry)
  await new Promise((resolve, reject) => {
    const req = request(`${url}/api/tarnel/rendezvous?key=${ns}`, {
      method: 'POST', ca: readFileSync(caFile), headers: { 'Content-Type': 'application/json' }
    }, (res) => {
      res.resume()
      res.on('end', () => res.statusCode < 300 ? resolve() : reject(new Error(`rendezvous: ${res.statusCode}`)))
    })
    req.on('error', reject)
    req.end(body)
  })
}

async function respond (opts) {
  const node = await startNode(opts)
  await handlePair(node, opts.code, { closed: opts.closed })
  if (opts.rendezvous) {
    await postRendezvous(opts.rendezvous, opts.ca, codeNamespace(opts.rendezvousCode ?? opts.code), {
      peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String), name: opts.name, product: opts.product
    })
  }
  await print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String), link: directLink(node, opts.name) })
  const stop = async () => {
    await node.stop().catch(() => {})
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.stdin.on('end', stop)
  process.stdin.resume()
}

async function connect (target, opts) {
  const node = await startNode(opts)
  const stop = async () => {
    await node.stop().catch(() => {})
    process.exit(0)
  }
  process.stdin.on('end', stop)
  process.stdin.resume()
  node.addEventListener('connection:close', () => { print({ event: 'closed' }) })
  try {
    const conn = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(10000) })
    // A connection our side refuses after the handshake closes at once.
    await new Promise((resolve) => setTimeout(resolve, 300))
    if (conn.status !== 'open') throw new Error(`connection ${conn.status}`)
    await print({ connected: true })
  } catch (e) {
    await print({ connected: false, error: e.message })
  }
}

// The Mac's heartbeat as it writes it: "paused" always, the rest only when set.
export function macHeartbeat (st) {
  const hb = { paused: st.paused }
  if (st.version) hb.version = st.version
  if (st.product) hb.product = st.product
  if (st.caps.length > 0) hb.caps = st.caps
  return hb
}

// Answers heartbeats: its own, or the held answer while holding. A frame
// that does not arrive or decode gets nothing.
export function handleHeartbeats (node, st, onBeat, handleOpts = {}) {
  return node.handle(HEARTBEAT, async (stream) => {
    const f = framed(stream)
    try {
      const hb = await f.read()
      await onBeat(hb)
      f.write(st.holding ? { paused: false, awaitingConfirm: true } : macHeartbeat(st))
      await stream.close().catch(() => {})
    } catch (e) {
      stream.abort(e)
    }
  }, handleOpts)
}

// Sends its heartbeat to the peer and reads the reply; the error text when
// the stream ends without one.
export async function sendHeartbeat (node, peer, st, dialOpts = {}) {
  const stream = await node.dialProtocol(peer, HEARTBEAT, dialOpts)
  const f = framed(stream)
  f.write(macHeartbeat(st))
  try {
    const reply = await f.read()
    await stream.close().catch(() => {})
    return { reply }
  } catch (e) {
    return { error: e.message }
  }
}

async function beat (target, opts) {
  const node = await startNode(opts)
  const st = {
    paused: false,
    version: opts.version,
    product: opts.product,
    caps: opts.caps ? opts.caps.split(',').filter(Boolean) : [],
    holding: opts.holding
  }
  await handleHeartbeats(node, st, (hb) => print({ event: 'heartbeat', heartbeat: hb }))
  const ma = multiaddr(target)
  const conn = await node.dial(ma, { signal: AbortSignal.timeout(10000) })
  await print({ connected: true })
  for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    const [cmd, arg] = line.trim().split(/\s+/)
    if (cmd === 'send') {
      try {
        await print({ event: 'reply', ...await sendHeartbeat(node, conn.remotePeer, st) })
      } catch (e) {
        await print({ event: 'reply', error: e.message })
      }
    } else if (cmd === 'caps') st.caps = (arg ?? '').split(',').filter(Boolean)
    else if (cmd === 'pause' || cmd === 'resume') st.paused = cmd === 'pause'
    else if (cmd === 'hold' || cmd === 'release') st.holding = cmd === 'hold'
    if (cmd !== 'send' && cmd) await print({ event: cmd })
  }
  await node.stop().catch(() => {})
  process.exit(0)
}

// The item of a send SPEC with its generated values filled in, and the
// digests of what was generated, by path. Generated bytes stand in the item
// as a placeholder that names their base64 in blobs: JSON.stringify takes
// seconds to scan a 64 MiB string that needs no escapes.
function fillItem (value, path, digests, blobs) {
  if (Array.isArray(value)) return value.map((v, i) => fillItem(v, `${path}${i}.`, digests, blobs))
  if (value == null || typeof value !== 'object') return value
  if (typeof value.$bytes === 'number') {
    const b = randomBytes(value.$bytes)
    digests[path.slice(0, -1)] = { len: b.length, sha256: createHash('sha256').update(b).digest('hex') }
    blobs.push(Buffer.from(b.toString('base64'), 'latin1'))
    return `\u0000blob${blobs.length - 1}\u0000`
  }
  if (typeof value.$text === 'number') {
    const letters = 'abcdefghijklmnopqrstuvwxyz'
    const t = Array.from(randomBytes(value.$text), (c) => letters[c % 26]).join('')
    digests[path.slice(0, -1)] = { len: t.length, sha256: createHash('sha256').update(t).digest('hex') }
    return t
  }
  const out = {}
  for (const [k, v] of Object.entries(value)) out[k] = fillItem(v, `${path}${k}.`, digests, blobs)
  return out
}

// Writes bytes in pieces, waiting whenever the stream asks for a drain;
// false once the stream can take no more (reset or closed).
async function sendAll (stream, bytes) {
  for (let off = 0; off < bytes.length; off += 65536) {
    if (stream.status !== 'open' || stream.writeStatus !== 'writable') return false
    try {
      if (!stream.send(bytes.subarray(off, off + 65536))) await stream.onDrain()
    } catch {
      return false
    }
  }
  return true
}

// One clipboard frame on a stream of its own, as the Mac sends it.
async function sendClip (node, peer, id, spec, controls) {
  const digests = {}
  const blobs = []
  const body = spec.raw != null
    ? Buffer.from(spec.raw, 'utf8')
    : spec.pieces != null
      ? Buffer.concat(spec.pieces.map(([text, times]) => Buffer.from(text.repeat(times), 'utf8')))
      : Buffer.concat(JSON.stringify(fillItem(spec.item, '', digests, blobs)).split(/\\u0000blob(\d+)\\u0000/)
      .map((part, i) => i % 2 === 1 ? blobs[Number(part)] : Buffer.from(part, 'utf8')))
  const length = spec.length ?? body.length
  if (length < body.length) throw new Error(`body of ${body.length} bytes is longer than length ${length}`)
  const padded = length > body.length ? Buffer.concat([body, Buffer.alloc(length - body.length, ' ')]) : body
  const out = { event: 'sent', id, frame: length, wrote: 0, digests }
  const stream = await node.dialProtocol(peer, CLIPBOARD)
  let byte = null
  let aborted = false
  const ended = new Promise((resolve) => {
    stream.addEventListener('message', (evt) => {
      const b = Buffer.from(evt.data.subarray())
      if (byte == null && b.length > 0) byte = b[0]
    })
    stream.addEventListener('close', (evt) => resolve(evt.error))
    // A refusal can end the stream before its listeners were added.
    if (stream.status === 'reset') resolve(Object.assign(new Error('the stream was reset'), { name: 'StreamResetError' }))
    else if (stream.status === 'aborted' || stream.status === 'closed') resolve(undefined)
  })
  const head = Buffer.alloc(4)
  head.writeUInt32BE(length)
  const toSend = spec.cut == null ? padded : padded.subarray(0, spec.cut)
  if (await sendAll(stream, head) && await sendAll(stream, toSend)) out.wrote = toSend.length
  if (spec.cut != null && stream.status === 'open') {
    // What was sent has reached the connection before we stop or reset.
    if (stream.writableNeedsDrain) await stream.onDrain().catch(() => {})
    const what = spec.then === 'stall'
      ? await new Promise((resolve) => { controls.set(id, resolve) })
      : 'abort'
    if (what === 'abort') {
      aborted = true
      stream.abort(new Error('the sender gave up'))
    }
  }
  if (!aborted) await stream.close().catch(() => {})
  const err = await ended
  if (byte != null) out.byte = byte
  if (aborted) out.outcome = 'aborted'
  else if (byte === 1) out.outcome = 'receipt'
  else if (err != null) {
    out.outcome = err.name === 'StreamResetError' || /reset/i.test(err.message) ? 'reset' : 'error'
    out.error = `${err.name}: ${err.message}`
  } else out.outcome = 'closed'
  return out
}

async function clip (target, opts) {
  const node = await startNode(opts)
  const offers = new Map()
  await node.handle(FILEFETCH, (stream) => serveFetch(offers, stream))
  if (opts.caps != null) {
    await handleHeartbeats(node, { paused: false, version: opts.version, product: opts.product, caps: opts.caps.split(',').filter(Boolean) }, () => {})
    await node.handle(CLIPBOARD, async (stream) => {
      try {
        const got = await readClipFrame(stream)
        await print(describeClip(got.frame, got.body))
        stream.send(Uint8Array.of(1))
        await stream.close().catch(() => {})
      } catch (e) {
        await print({ event: 'clip-error', error: e.message })
        stream.abort(e)
      }
    }, { maxInboundStreams: 64 })
  }
  const conn = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(10000) })
  await print({ connected: true })
  const controls = new Map()
  const running = []
  for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    const m = line.trim().match(/^(\S+)\s+(\S+)\s*(.*)$/)
    if (!m) continue
    const [, cmd, id, rest] = m
    if (cmd === 'send') {
      running.push(sendClip(node, conn.remotePeer, id, JSON.parse(rest), controls)
        .catch((e) => ({ event: 'sent', id, outcome: 'error', error: e.message }))
        .then(print))
    } else if (cmd === 'end' || cmd === 'abort') {
      controls.get(id)?.(cmd)
      controls.delete(id)
    } else {
      await offerCommand(offers, cmd, id, rest)
    }
  }
  await Promise.all(running)
  await node.stop().catch(() => {})
  process.exit(0)
}

const sha = (b) => createHash('sha256').update(b).digest('hex')
const digestOf = (b) => ({ len: b.length, sha256: sha(b) })

// Reads one clipboard frame, gathering the pieces once: a 64 MiB body is not
// copied piece by piece. onHalf runs once half of the body has come.
export async function readClipFrame (stream, onHalf) {
  const it = stream[Symbol.asyncIterator]()
  const parts = []
  let have = 0
  let want = null
  let halfDone = false
  for (;;) {
    if (want == null && have >= 4) want = Buffer.concat(parts).readUInt32BE(0)
    if (want != null && !halfDone && onHalf != null && have - 4 >= want / 2) {
      halfDone = true
      if (await onHalf()) return null
    }
    if (want != null && have >= 4 + want) break
    const { value, done } = await it.next()
    if (done) throw new Error(have === 0 ? 'EOF' : 'unexpected EOF')
    const b = Buffer.from(value.subarray())
    parts.push(b)
    have += b.length
  }
  const all = Buffer.concat(parts)
  return { frame: want, body: all.subarray(4, 4 + want) }
}

// The item as Node's JSON and base64 read it, its keys in their order.
export function describeClip (frame, body) {
  const item = JSON.parse(body.toString('utf8'))
  const files = item.files ?? []
  return {
    event: 'clip',
    frame,
    keys: Object.keys(item),
    fileKeys: files.map((f) => Object.keys(f)),
    kind: item.kind,
    from: item.from ?? '',
    cid: item.cid ?? '',
    unix: item.unix ?? 0,
    text: digestOf(Buffer.from(item.text ?? '', 'utf8')),
    data: digestOf(unb64(item.data)),
    files: files.map((f) => ({ name: f.name, isDir: f.isDir, id: f.id ?? '', size: f.size ?? 0, ...digestOf(unb64(f.data)) }))
  }
}

async function receive (target, opts) {
  const node = await startNode(opts)
  const st = { paused: false, version: opts.version, product: opts.product, caps: opts.caps ? opts.caps.split(',').filter(Boolean) : [] }
  await handleHeartbeats(node, st, () => {})
  let answer = 'receipt'
  const scratch = mkdtempSync(path.join(tmpdir(), 'mac-pull-'))
  await node.handle(CLIPBOARD, async (stream, connection) => {
    const how = answer
    try {
      if (how === 'stop') {
        // Nothing read: no window updates go out, and the sender's window fills.
        stream.pause()
        await new Promise((resolve) => stream.addEventListener('close', resolve))
        return
      }
      const got = await readClipFrame(stream, how === 'reset-half'
        ? async () => { stream.abort(new Error('the receiver gave up halfway')); return true }
        : null)
      if (got == null) return
      const desc = describeClip(got.frame, got.body)
      await print(desc)
      if (how === 'reset') {
        stream.abort(new Error('the receiver refused it'))
        return
      }
      if (how === 'receipt' || how === 'byte') stream.send(Uint8Array.of(how === 'receipt' ? 1 : 2))
      await stream.close().catch(() => {})
      for (const f of desc.files) {
        if (f.id === '' || f.len > 0) continue
        const out = path.join(scratch, `pull-${f.id}`)
        const r = await fetchOffer(node, connection.remotePeer, desc.cid, f.id, 0, out)
          .catch((e) => ({ outcome: 'error', error: e.message }))
        const bytes = r.outcome === 'ok' ? readFileSync(out) : Buffer.alloc(0)
        rmSync(out, { force: true })
        await print({ event: 'pulled', cid: desc.cid, name: f.name, total: r.total, outcome: r.outcome, error: r.error, ...digestOf(bytes) })
      }
    } catch (e) {
      await print({ event: 'clip-error', error: e.message })
      stream.abort(e)
    }
  }, { maxInboundStreams: 64 })
  await node.dial(multiaddr(target), { signal: AbortSignal.timeout(10000) })
  await print({ connected: true })
  for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    const [cmd, arg] = line.trim().split(/\s+/)
    if (cmd === 'answer') {
      answer = arg
      await print({ event: 'answer', answer })
    } else if (cmd === 'caps') {
      st.caps = (arg ?? '').split(',').filter(Boolean)
      await print({ event: 'caps' })
    }
  }
  rmSync(scratch, { recursive: true, force: true })
  await node.stop().catch(() => {})
  process.exit(0)
}

// An exact-count reader over a js-libp2p stream, and what is left of it.
function reader (stream) {
  const it = stream[Symbol.asyncIterator]()
  let buf = Buffer.alloc(0)
  return {
    async take (n) {
      while (buf.length < n) {
        const { value, done } = await it.next()
        if (done) throw new Error(buf.length === 0 ? 'EOF' : 'unexpected EOF')
        buf = Buffer.concat([buf, Buffer.from(value.subarray())])
      }
      const out = buf.subarray(0, n)
      buf = buf.subarray(n)
      return out
    },
    async rest (onChunk) {
      if (buf.length > 0) onChunk(buf)
      buf = Buffer.alloc(0)
      for (;;) {
        const { value, done } = await it.next()
        if (done) return
        onChunk(Buffer.from(value.subarray()))
      }
    }
  }
}

const be64 = (n) => { const b = Buffer.alloc(8); b.writeBigInt64BE(BigInt(n)); return b }
const be32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b }

// What an offer's fetch serves: the file, or a fresh "zip -r" of the folder.
function offeredBytes (o) {
  if (!o.dir) return readFileSync(o.path)
  const tmp = mkdtempSync(path.join(tmpdir(), 'mac-zip-'))
  try {
    const out = path.join(tmp, 'f.zip')
    execFileSync('zip', ['-r', '-q', out, path.basename(o.path)], { cwd: path.dirname(o.path) })
    return readFileSync(out)
  } finally { rmSync(tmp, { recursive: true, force: true }) }
}

async function serveFetch (offers, stream) {
  const r = reader(stream)
  try {
    const len = (await r.take(4)).readUInt32BE(0)
    if (len > 65536) throw new Error('id too long')
    const id = (await r.take(len)).toString('utf8')
    const offset = Number((await r.take(8)).readBigInt64BE(0))
    await print({ event: 'served', id, offset })
    const o = offers.get(id)
    if (o == null) throw new Error('unknown offer')
    const b = o.behave ?? {}
    if (b.reset === 'before') throw new Error('told to reset')
    const data = offeredBytes(o)
    const from = o.dir ? 0 : offset
    if (b.total == null && (from < 0 || from > data.length)) throw new Error('bad offset')
    const end = b.stopAfter ?? data.length
    if (!(await sendAll(stream, be64(b.total ?? data.length)))) return
    let at = from
    if (b.holdAt != null && at < Math.min(b.holdAt, end)) {
      // Part of it, then nothing until the line "release ID".
      if (!(await sendAll(stream, data.subarray(at, Math.min(b.holdAt, end))))) return
      at = Math.min(b.holdAt, end)
      const released = new Promise((resolve) => { o.release = resolve })
      await print({ event: 'holding', id, at })
      await released
    }
    if (at < end && !(await sendAll(stream, data.subarray(at, end)))) return
    if (b.extra) await sendAll(stream, randomBytes(b.extra))
    if (b.reset === 'after') {
      if (stream.writableNeedsDrain) await stream.onDrain().catch(() => {})
      throw new Error('told to reset')
    }
    await stream.close().catch(() => {})
  } catch (e) {
    stream.abort(e)
  }
}

async function fetchOffer (node, peer, req, offer, offset, out) {
  const res = { event: 'fetched', req, total: null, got: 0 }
  writeFileSync(out, '')
  const stream = await node.dialProtocol(peer, FILEFETCH)
  const id = Buffer.from(offer, 'utf8')
  await sendAll(stream, Buffer.concat([be32(id.length), id, be64(offset)]))
  const r = reader(stream)
  try {
    res.total = Number((await r.take(8)).readBigInt64BE(0))
    const parts = []
    await r.rest((b) => { parts.push(b); res.got += b.length })
    writeFileSync(out, Buffer.concat(parts))
    res.outcome = 'ok'
    await stream.close().catch(() => {})
  } catch (e) {
    res.outcome = e.name === 'StreamResetError' || /reset/i.test(e.message) ? 'reset' : 'error'
    res.error = `${e.name}: ${e.message}`
  }
  return res
}

// The offer lines of the files and clip commands: "offer ID PATH [dir]",
// "behave ID JSON" and "release ID".
async function offerCommand (offers, cmd, id, rest) {
  const w = rest.trim().split(/\s+/)
  if (cmd === 'offer') {
    offers.set(id, { path: w[0], dir: w[1] === 'dir' })
    await print({ event: 'offered', id, size: w[1] === 'dir' ? null : statSync(w[0]).size })
  } else if (cmd === 'behave') {
    const o = offers.get(id)
    if (o) o.behave = JSON.parse(rest)
    await print({ event: 'behave', id })
  } else if (cmd === 'release') {
    const o = offers.get(id)
    o?.release?.()
    if (o) delete o.release
    await print({ event: 'released', id })
  }
}

async function files (target, opts) {
  const node = await startNode(opts)
  const offers = new Map()
  await node.handle(FILEFETCH, (stream) => serveFetch(offers, stream))
  const conn = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(10000) })
  await print({ connected: true })
  for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    const w = line.trim().split(/\s+/)
    if (w[0] === 'offer' || w[0] === 'behave' || w[0] === 'release') {
      await offerCommand(offers, w[0], w[1], w.slice(2).join(' '))
    } else if (w[0] === 'fetch') {
      const offer = w[5] != null ? 'a'.repeat(Number(w[5])) : w[2]
      await print(await fetchOffer(node, conn.remotePeer, w[1], offer, Number(w[3]), w[4])
        .catch((e) => ({ event: 'fetched', req: w[1], outcome: 'error', error: e.message })))
    }
  }
  await node.stop().catch(() => {})
  process.exit(0)
}

// One exchange on a sync or update stream of its own: the steps in order
// (a frame, n raw bytes of push content, or a frame whose body is given as
// {"pieces": [[TEXT, TIMES], …]}, each text repeated), then every reply frame until
// the stream ends. Prints the replies' kinds and how the stream ended.
async function exchange (node, peer, id, spec) {
  const stream = await node.dialProtocol(peer, spec.proto === 'update' ? UPDATE : SYNC)
  let closeErr
  const ended = new Promise((resolve) => {
    stream.addEventListener('close', (evt) => { closeErr = evt.error; resolve() })
    if (stream.status === 'reset') {
      closeErr = Object.assign(new Error('the stream was reset'), { name: 'StreamResetError' })
      resolve()
    } else if (stream.status === 'aborted' || stream.status === 'closed') resolve()
  })
  const f = framed(stream)
  const replies = []
  let readErr
  try {
    for (const step of spec.steps) {
      if (step.frame != null) f.write(step.frame)
      else if (step.raw != null) await sendAll(stream, Buffer.alloc(step.raw, 0x78))
      else if (step.pieces != null) {
        // A frame whose body is each text repeated, one after the other.
        const body = Buffer.concat(step.pieces.map(([text, times]) => Buffer.from(text.repeat(times), 'utf8')))
        const len = Buffer.alloc(4)
        len.writeUInt32BE(body.length)
        await sendAll(stream, Buffer.concat([len, body]))
      }
    }
  } catch (e) {
    readErr = e  // refused before all was written: how the stream ended tells why
  }
  while (readErr == null) {
    try {
      replies.push((await f.read()).t)
    } catch (e) {
      readErr = e
      break
    }
  }
  // Our half goes too once theirs has ended, so that the stream closes.
  if (readErr.message === 'EOF') await stream.close().catch(() => {})
  await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5000))])
  if (closeErr == null && stream.status === 'reset') closeErr = Object.assign(new Error('the stream was reset'), { name: 'StreamResetError' })
  const err = closeErr ?? (readErr.message === 'EOF' ? undefined : readErr)
  const outcome = err == null ? 'closed' : err.name === 'StreamResetError' || /reset/i.test(err.message) ? 'reset' : 'error'
  return { event: 'exchanged', id, replies, outcome, ...(err != null ? { error: `${err.name}: ${err.message}` } : {}) }
}

// Sync and update streams to the target: "run ID SPEC" lines on standard
// input, SPEC being {"proto":"sync"|"update","steps":[{"frame":{…}}|{"raw":N}…]}.
async function syncClient (target, opts) {
  const node = await startNode(opts)
  const conn = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(10000) })
  await print({ connected: true })
  const running = []
  for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    const m = line.trim().match(/^run\s+(\S+)\s+(.*)$/)
    if (!m) continue
    const [, id, rest] = m
    running.push(exchange(node, conn.remotePeer, id, JSON.parse(rest))
      .catch((e) => ({ event: 'exchanged', id, outcome: 'error', error: e.message }))
      .then(print))
  }
  await Promise.all(running)
  await node.stop().catch(() => {})
  process.exit(0)
}

// A direct link read with Node's base64url and JSON; each address as
// @multiformats/multiaddr reads it, with the peer of its last "/p2p/".
function decodeLink (link) {
  if (!link.startsWith('qxt1:')) throw new Error('not a direct link')
  const json = Buffer.from(link.slice(5), 'base64url').toString('utf8')
  const payload = JSON.parse(json)
  const addrs = payload.addrs.map((text) => {
    const m = multiaddr(text)
    const last = m.getComponents().findLast((c) => c.name === 'p2p')
    return { text: m.toString(), peer: last == null ? null : peerIdFromString(last.value).toString(), quic: m.getComponents().some((c) => c.name === 'quic-v1') }
  })
  return { payload, keys: Object.keys(payload), addrs, padded: link.includes('=') }
}

async function main () {
  const { values: v, positionals: [cmd, a1, a2] } = parseArgs({
    allowPositionals: true,
    options: {
      listen: { type: 'string', multiple: true },
      key: { type: 'string' },
      code: { type: 'string' },
      product: { type: 'string', default: 'orvane' },
      name: { type: 'string', default: 'Test Mac' },
      guess: { type: 'boolean', default: false },
      stall: { type: 'boolean', default: false },
      holding: { type: 'boolean', default: false },
      caps: { type: 'string' },
      version: { type: 'string', default: '26.1' },
      closed: { type: 'boolean', default: false },
      rendezvous: { type: 'string' },
      'rendezvous-code': { type: 'string' },
      ca: { type: 'string' }
    }
  })
  const opts = { ...v, listen: v.listen ?? [], rendezvousCode: v['rendezvous-code'] }
  if (cmd === 'initiate') {
    const r = await initiate(a1, a2, opts)
    process.exit(r.ok ? 0 : 1)
  }
  if (cmd === 'respond') return respond(opts)
  if (cmd === 'decode-link') return print(decodeLink(a1))
  if (cmd === 'connect') return connect(a1, opts)
  if (cmd === 'beat') return beat(a1, opts)
  if (cmd === 'clip') return clip(a1, opts)
  if (cmd === 'files') return files(a1, opts)
  if (cmd === 'receive') return receive(a1, opts)
  if (cmd === 'sync') return syncClient(a1, opts)
  throw new Error(`unknown command ${cmd ?? '(none)'}`)
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main().catch(async (err) => {
    await print({ error: err.message })
    process.exit(1)
  })
}

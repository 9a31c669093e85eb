// The Mac's side of pairing through a circuit relay: js/mac.mjs's initiator
// (same frames, proofs and hello) on a node that also has the circuit relay
// transport and DCUtR, which js/node_modules lacks. One JSON line on stdout.
//
//   node pair_relay.mjs initiate MA CODE [--listen MA]... [--name N] [--product P]
//       Dials MA (typically RELAY/p2p-circuit/p2p/TARGET), opens the pair
//       stream on the limited connection and pairs by CODE. Prints {"peerId",
//       "ok","name"?,"error"?,"confirm","limited","addr"}; then keeps the
//       connection until stdin ends (exit 0 when it paired, 1 otherwise).
//       Meanwhile it plays the Mac's heartbeat (js/mac.mjs's) on limited
//       connections too: heartbeats it receives print
//       {"event":"heartbeat","heartbeat"}, and "send" on stdin sends its own
//       and prints {"event":"reply","reply"|"error"}. Clipboard items that
//       arrive, limited connections included, are read as js/mac.mjs reads
//       them, printed as its {"event":"clip",…} line and answered 0x01.

import { randomBytes, timingSafeEqual } from 'node:crypto'
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { identify } from '@libp2p/identify'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { CLIPBOARD, PAIR, confirmCode, describeClip, framed, handleHeartbeats, normalizeCode, proof, readClipFrame, sendHeartbeat } from '../js/mac.mjs'

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))
const b64 = (b) => Buffer.from(b).toString('base64')
const unb64 = (s) => Buffer.from(s ?? '', 'base64')
const same = (a, b) => a.length === b.length && timingSafeEqual(a, b)

async function initiate (target, code, opts) {
  const node = await createLibp2p({
    addresses: { listen: opts.listen.length > 0 ? opts.listen : ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping(), dcutr: dcutr() }
  })
  const st = { paused: false, version: '26.1', product: opts.product, caps: ['clip_receipt', 'collab_sync'], holding: false }
  await handleHeartbeats(node, st, (hb) => print({ event: 'heartbeat', heartbeat: hb }), { runOnLimitedConnection: true })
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
  }, { runOnLimitedConnection: true })
  const ma = multiaddr(target)
  const remote = peerIdFromString(ma.getComponents().findLast((c) => c.name === 'p2p').value)
  const out = { peerId: node.peerId.toString(), ok: false, confirm: confirmCode(node.peerId, remote) }
  try {
    const conn = await node.dial(ma, { signal: AbortSignal.timeout(20000) })
    out.limited = conn.limits != null
    out.addr = conn.remoteAddr.toString()
    const stream = await conn.newStream(PAIR, { runOnLimitedConnection: true })
    const f = framed(stream)
    const key = normalizeCode(code)
    const nonce = randomBytes(24)
    f.write({
      Nonce: b64(nonce),
      Name: opts.name,
      Version: '26.1',
      Product: opts.product,
      AppID: 'mac-test-app-id-0001',
      Caps: ['clip_receipt', 'collab_sync']
    })
    const resp = await f.read()
    if (!same(unb64(resp.Proof), proof(key, nonce, remote, node.peerId))) throw new Error('wrong connecting code')
    f.write({ Proof: b64(proof(key, unb64(resp.Nonce), node.peerId, remote)) })
    const result = await f.read()
    if (!result.OK) throw new Error('the other device rejected the connecting code')
    out.ok = true
    out.name = result.Name ?? resp.Name ?? ''
    await stream.close().catch(() => {})
  } catch (e) {
    out.error = e.message
  }
  await print(out)
  const stop = async () => {
    await node.stop().catch(() => {})
    process.exit(out.ok ? 0 : 1)
  }
  process.on('SIGTERM', stop)
  process.stdin.on('end', stop)
  for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
    if (line.trim() !== 'send') continue
    try {
      await print({ event: 'reply', ...await sendHeartbeat(node, remote, st, { runOnLimitedConnection: true }) })
    } catch (e) {
      await print({ event: 'reply', error: e.message })
    }
  }
}

async function main () {
  const { values: v, positionals: [cmd, target, code] } = parseArgs({
    allowPositionals: true,
    options: {
      listen: { type: 'string', multiple: true },
      product: { type: 'string', default: 'orvane' },
      name: { type: 'string', default: 'Test Mac' }
    }
  })
  if (cmd !== 'initiate' || target == null || code == null) throw new Error('usage: pair_relay.mjs initiate MA CODE')
  return initiate(target, code, { ...v, listen: v.listen ?? [] })
}

main().catch(async (err) => {
  await print({ error: err.message })
  process.exit(1)
})

// A js Mac on the local network: a js-libp2p node announcing itself with
// @libp2p/mdns that shows a code (js/mac.mjs's pairing responder) and answers
// heartbeats and clipboard items (each with its receipt, printing
// {"event":"clip","kind","text"}), for the network-namespace tests of
// connect by code.
//   node mac_mdns.mjs --code CODE [--key FILE] [--listen MA]... [--closed] [--dial MA]
// Prints {"peerId","addrs"} once listening. --closed answers as a Mac whose
// pairing window is closed (each pair stream closed unread:
// {"event":"closed-window","peer"}); --dial dials MA and holds the
// connection, printing {"connected":true,"id"} and then
// {"event":"closed","id","direction","remoteAddr"} for each connection that closes. Pairings print {"event":"paired"|"refused"|
// "error",…}. Runs until stdin ends or SIGTERM.
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { CLIPBOARD, handleHeartbeats, handlePair, loadKey, readClipFrame } from '../js/mac.mjs'

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))

const { values } = parseArgs({
  options: {
    code: { type: 'string' },
    key: { type: 'string' },
    listen: { type: 'string', multiple: true, default: ['/ip4/0.0.0.0/tcp/0'] },
    closed: { type: 'boolean', default: false },
    dial: { type: 'string' }
  }
})
if (!values.code) throw new Error('usage: mac_mdns.mjs --code CODE [--key FILE] [--listen MA]... [--closed] [--dial MA]')

const node = await createLibp2p({
  privateKey: values.key == null ? undefined : loadKey(values.key),
  addresses: { listen: values.listen },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag: 'orvane-tarnel.local', interval: 1000 })]
})
await handlePair(node, values.code, { closed: values.closed })
await handleHeartbeats(node, { paused: false, caps: ['clip_receipt'] }, () => {})
// Clipboard items: one frame per stream, answered with the receipt 0x01.
await node.handle(CLIPBOARD, async (stream) => {
  try {
    const r = await readClipFrame(stream)
    const item = JSON.parse(r.body.toString('utf8'))
    stream.send(Uint8Array.of(1))
    await stream.close().catch(() => {})
    await print({ event: 'clip', kind: item.kind, text: item.text })
  } catch (e) {
    stream.abort(e)
  }
})
await print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

const stop = async () => {
  await node.stop().catch(() => {})
  process.exit(0)
}
process.on('SIGTERM', stop)
process.stdin.on('end', stop)
process.stdin.resume()

if (values.dial) {
  node.addEventListener('connection:close', (evt) => {
    const c = evt.detail
    print({ event: 'closed', id: c.id, direction: c.direction, remoteAddr: c.remoteAddr.toString() })
  })
  const ac = new AbortController()
  const timer = setTimeout(() => ac.abort(), 10000)
  try {
    const conn = await node.dial(multiaddr(values.dial), { signal: ac.signal })
    clearTimeout(timer)
    await new Promise((resolve) => setTimeout(resolve, 300))
    if (conn.status !== 'open') throw new Error(`connection ${conn.status}`)
    await print({ connected: true, id: conn.id })
  } catch (e) {
    await print({ connected: false, error: e.message })
  }
}

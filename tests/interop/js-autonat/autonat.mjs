// A js-libp2p node that serves AutoNAT v1 ("/libp2p/autonat/1.0.0") with
// @libp2p/autonat, so that a peer of ours can ask it to dial back.
//   node autonat.mjs [--listen MA]... [--seconds N]
// Prints {"event":"started","peerId","addrs"} once listening, then one
// {"event":"connection","peerId","remoteAddr","direction"} line per new
// connection. Stops after --seconds (default 60) or on SIGTERM.
//
// Like every js-libp2p AutoNAT server it refuses to dial private addresses
// (10/8, 192.168/16 and the documentation ranges among them) and dials only
// addresses at the IP the request came from. Its dial-backs are made fresh
// connections (see below).
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { autoNAT } from '@libp2p/autonat'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))

const { values } = parseArgs({
  options: {
    listen: { type: 'string', multiple: true, default: ['/ip4/0.0.0.0/tcp/0'] },
    seconds: { type: 'string', default: '60' }
  }
})

const node = await createLibp2p({
  addresses: { listen: values.listen },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), autonat: autoNAT() }
})

// @libp2p/autonat 3.0.28 dials back through connectionManager.openConnection,
// which hands out the connection the request came on (the client is always
// connected already) and then closes it, so the answer is never delivered.
// The server here gets a connection manager whose dials are always fresh
// connections: a real dial-back to the address under test, which the
// server closes again as before.
const service = node.services.autonat
const manager = service.components.connectionManager
const freshDials = new Proxy(manager, {
  get: (target, key) => {
    if (key === 'openConnection') return (to, options = {}) => target.openConnection(to, { ...options, force: true })
    const v = target[key]
    return typeof v === 'function' ? v.bind(target) : v
  }
})
service.components = new Proxy(service.components, {
  get: (target, key) => (key === 'connectionManager' ? freshDials : target[key])
})

node.addEventListener('connection:open', (evt) => {
  const c = evt.detail
  void print({ event: 'connection', peerId: c.remotePeer.toString(), remoteAddr: c.remoteAddr.toString(), direction: c.direction })
})

await print({ event: 'started', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

let stopping = false
const stop = async () => {
  if (stopping) return
  stopping = true
  await node.stop()
  process.exit(0)
}
setTimeout(stop, Number(values.seconds) * 1000)
process.on('SIGTERM', stop)
process.on('SIGINT', stop)

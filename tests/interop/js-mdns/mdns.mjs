// A js-libp2p node that discovers peers with @libp2p/mdns and prints them.
//   node mdns.mjs [--listen MA]... [--service TAG] [--interval MS] [--seconds N] [--key FILE]
// Prints {"event":"started","peerId","addrs"} once listening, then one
// {"event":"peer","peerId","addrs"} line per mDNS discovery. Stops after
// --seconds (default 30) or on SIGTERM.
//
// --key takes the node's identity from FILE (a protobuf private key, as
// js/peer.mjs keygen writes it), so that a peer restarted on a new port keeps
// its peer id; without it every start has a new one.
//
// The service tag is the whole DNS name that is queried: a peer of ours with
// the service name "orvane-tarnel" queries and answers "orvane-tarnel.local".
import { parseArgs } from 'node:util'
import { readFileSync } from 'node:fs'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { mdns } from '@libp2p/mdns'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))

const { values } = parseArgs({
  options: {
    listen: { type: 'string', multiple: true, default: ['/ip4/0.0.0.0/tcp/0'] },
    service: { type: 'string', default: 'orvane-tarnel.local' },
    interval: { type: 'string', default: '1000' },
    seconds: { type: 'string', default: '30' },
    key: { type: 'string' }
  }
})

const node = await createLibp2p({
  privateKey: values.key == null ? undefined : privateKeyFromProtobuf(readFileSync(values.key)),
  addresses: { listen: values.listen },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag: values.service, interval: Number(values.interval) })]
})

node.addEventListener('peer:discovery', (evt) => {
  void print({ event: 'peer', peerId: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map(String) })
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

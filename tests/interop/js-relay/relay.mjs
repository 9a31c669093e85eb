// js-libp2p peers for the circuit relay v2 and DCUtR tests: a relay server,
// a peer that dials through a relay, and a peer that listens through a
// reservation. TCP, Noise, yamux, identify, ping and DCUtR on every node
// (unless --no-dcutr). Every
// result is one JSON line on stdout; a failure is {"error", "errorName"} (the
// error's message and name) and exit status 1. A stream or connection that
// closes with an error is reported on stderr, as ../js/peer.mjs does.
//
//   node relay.mjs server [--listen MA]... [--announce MA]... [--ttl MS] [--key FILE]
//     A circuit relay v2 server with the default limits (2 min, 128 KiB per
//     direction) and reservations of --ttl milliseconds (default: the
//     library's 2 h). Prints {"peerId","addrs"}, then {"event":"conn","peer",
//     "limited","addr","dir"} for each connection. Runs until stdin ends.
//   node relay.mjs dial MA [--listen MA]... [--announce MA]... [--echo BYTES] [--wait-direct S]
//     Dials MA (typically RELAY/p2p-circuit/p2p/TARGET), echoes BYTES on a
//     stream that allows the limited connection, waits up to S seconds for
//     DCUtR to give a direct connection and echoes over it too. Prints
//     {"peerId","limited","addr","echo","direct","echoDirect"}.
//   node relay.mjs listen --relay MA [--listen MA]... [--announce MA]... [--no-dcutr] [--mdns TAG]
//     Listens through a reservation on the relay. Prints {"peerId","addrs"}
//     once a relay address is among its addresses, then {"event":"conn",
//     "peer","limited","addr","dir"} for each connection and
//     {"event":"echo","peer","limited"} for each echo stream served. Runs until
//     stdin ends.
//
// --announce addresses are added to what the node announces (appendAnnounce):
// js announces public addresses only once something has confirmed them.
// --no-dcutr leaves DCUtR out, so only the other side can make a relayed link
// direct. --mdns TAG adds multicast-DNS discovery with that service tag (the
// whole name queried, e.g. "orvane-tarnel.local"). `server` and `listen` also
// print {"event":"closed","peer","limited","addr","dir"} for each connection
// that closes.
// Every node serves /tarnel-test/echo/1.0.0, on limited connections too.

import { randomFillSync } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { dcutr } from '@libp2p/dcutr'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { errorFields, handleEcho, reportCloseError, reportCloseErrors } from '../js/streams.mjs'

const ECHO = '/tarnel-test/echo/1.0.0'

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))
const isCircuit = (ma) => ma.toString().includes('/p2p-circuit')

async function startNode ({ listen, announce, key, server, ttl, noDcutr, mdnsTag }) {
  const services = { identify: identify(), ping: ping() }
  if (!noDcutr) services.dcutr = dcutr()
  if (server) {
    services.relay = circuitRelayServer({ reservations: ttl > 0 ? { reservationTtl: ttl } : {} })
  }
  const node = await createLibp2p({
    privateKey: key == null ? undefined : privateKeyFromProtobuf(readFileSync(key)),
    addresses: { listen, appendAnnounce: announce },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services,
    peerDiscovery: mdnsTag == null ? [] : [mdns({ serviceTag: mdnsTag, interval: 1000 })]
  })
  reportCloseErrors(node)
  await node.handle(ECHO, (stream, conn) => {
    const peer = conn?.remotePeer?.toString() ?? null
    print({ event: 'echo', peer, limited: conn?.limits != null })
    reportCloseError(stream, 'stream', { protocol: ECHO, peer })
    return handleEcho(stream)
  }, { runOnLimitedConnection: true })
  return node
}

async function echoOnce (conn, bytes) {
  const data = new Uint8Array(bytes)
  randomFillSync(data)
  const stream = await conn.newStream(ECHO, { runOnLimitedConnection: true })
  reportCloseError(stream, 'stream', { protocol: ECHO, peer: conn.remotePeer.toString() })
  const reading = (async () => {
    const got = []
    for await (const chunk of stream) got.push(Buffer.from(chunk.subarray()))
    return Buffer.concat(got).equals(Buffer.from(data))
  })()
  if (!stream.send(data)) await stream.onDrain()
  await stream.close()
  return reading
}

function connJson (conn) {
  return {
    peer: conn.remotePeer.toString(),
    limited: conn.limits != null,
    addr: conn.remoteAddr.toString(),
    dir: conn.direction
  }
}

function printConns (node) {
  node.addEventListener('connection:open', (evt) => print({ event: 'conn', ...connJson(evt.detail) }))
  node.addEventListener('connection:close', (evt) => print({ event: 'closed', ...connJson(evt.detail) }))
}

function untilStdinEnds (node) {
  const stop = async () => {
    await node.stop().catch(() => {})
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  process.stdin.on('end', stop)
  process.stdin.resume()
}

async function server (opts) {
  const node = await startNode({ ...opts, server: true })
  printConns(node)
  await print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  untilStdinEnds(node)
}

async function listen (opts) {
  if (opts.relay == null) throw new Error('listen: missing --relay')
  const node = await startNode({ ...opts, listen: [...opts.listen, `${opts.relay}/p2p-circuit`] })
  printConns(node)
  for (let i = 0; i < 300 && !node.getMultiaddrs().some(isCircuit); i++) await new Promise((resolve) => setTimeout(resolve, 100))
  if (!node.getMultiaddrs().some(isCircuit)) throw new Error('no relay address after 30 s')
  await print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  untilStdinEnds(node)
}

async function dial (target, opts) {
  setTimeout(async () => { await print({ error: 'timed out' }); process.exit(1) }, (opts.waitDirect + 60) * 1000).unref()
  const node = await startNode(opts)
  const conn = await node.dial(multiaddr(target))
  const remote = conn.remotePeer
  const out = { peerId: node.peerId.toString(), limited: conn.limits != null, addr: conn.remoteAddr.toString() }
  out.echo = await echoOnce(conn, opts.echo)
  let direct = null
  for (let i = 0; i < opts.waitDirect * 10 && direct == null; i++) {
    direct = node.getConnections(remote).find((c) => !isCircuit(c.remoteAddr) && c.status === 'open') ?? null
    if (direct == null) await new Promise((resolve) => setTimeout(resolve, 100))
  }
  out.direct = direct?.remoteAddr.toString() ?? null
  if (direct != null) out.echoDirect = await echoOnce(direct, opts.echo)
  await print(out)
  await node.stop()
  process.exit(0)
}

async function main () {
  const { values: v, positionals: [cmd, arg] } = parseArgs({
    allowPositionals: true,
    options: {
      listen: { type: 'string', multiple: true },
      announce: { type: 'string', multiple: true },
      relay: { type: 'string' },
      key: { type: 'string' },
      ttl: { type: 'string', default: '0' },
      echo: { type: 'string', default: '1000' },
      'wait-direct': { type: 'string', default: '0' },
      'no-dcutr': { type: 'boolean', default: false },
      mdns: { type: 'string' }
    }
  })
  const opts = {
    listen: v.listen ?? [],
    announce: v.announce ?? [],
    relay: v.relay,
    key: v.key,
    ttl: Number(v.ttl),
    echo: Number(v.echo),
    waitDirect: Number(v['wait-direct']),
    noDcutr: v['no-dcutr'],
    mdnsTag: v.mdns
  }
  if (opts.listen.length === 0 && cmd !== 'listen') opts.listen = ['/ip4/127.0.0.1/tcp/0']
  switch (cmd) {
    case 'server': return server(opts)
    case 'listen': return listen(opts)
    case 'dial':
      if (arg == null) throw new Error('dial: missing multiaddr')
      return dial(arg, opts)
    default: throw new Error(`unknown command ${cmd ?? '(none)'}`)
  }
}

main().catch(async (err) => {
  const { name, message } = errorFields(err)
  await print({ error: message, errorName: name })
  process.exit(1)
})

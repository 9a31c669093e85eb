// A js-libp2p Kademlia DHT network on loopback for the interoperability tests:
// N nodes running @libp2p/kad-dht in server mode on 127.0.0.1 (or on the
// --listen addresses, for a network namespace's own), all connected
// to each other, with private and loopback addresses kept in the DHT's peer
// records (passthroughMapper). Every result is one JSON line on stdout; a
// failure is {"error": ...} and exit status 1.
//
//   node dht.mjs key NS              the routing-discovery key of a namespace:
//                                    CIDv1 (raw) of the SHA-256 multihash of NS
//   node dht.mjs network [--nodes N] [--listen MA]...
//                                    (default 8 nodes) prints {"nodes":[{peerId,addrs}]}
//        once the routing tables are filled, then runs commands from stdin,
//        one a line, each answered by one {"event": <command>, ...} line:
//     provide I NS          node I provides the namespace's key
//     find-providers NS     a js client node (client mode, connected to
//                           nodes 0 and 1) looks up the providers and pings
//                           the first one at the addresses found
//     find-peer ID          the js client looks up a peer's addresses
//     peer-info I ID        node I runs identify on its connection to a peer
//                           and tells the protocols listed and whether the
//                           peer is in its routing table
//     join [KEYFILE]        one more server node, connected only to the last
//                           one (with the identity in KEYFILE, a protobuf
//                           private key as js/peer.mjs keygen writes it: a
//                           device found by its peer id); answers with its
//                           {peerId, addrs} once that node has it in its
//                           routing table
//     leave ID              stops the server node with that peer id (one
//                           that joined, to be joined again on a new port)
//   It runs until stdin ends or SIGTERM.

import { readFileSync } from 'node:fs'
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const QUERY_TIMEOUT = 20000

async function namespaceCid (ns) {
  return CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode(ns)))
}

let listenAddrs = ['/ip4/127.0.0.1/tcp/0']

function startNode (clientMode, keyFile) {
  return createLibp2p({
    privateKey: keyFile == null ? undefined : privateKeyFromProtobuf(readFileSync(keyFile)),
    addresses: { listen: listenAddrs },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    // Every peer dials from 127.0.0.1: lift the per-host inbound rate limit.
    connectionManager: { inboundConnectionThreshold: 10000, maxIncomingPendingConnections: 1000 },
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({
        clientMode,
        peerInfoMapper: passthroughMapper,
        // Start answering at once on a fresh network.
        initialQuerySelfInterval: 200,
        allowQueryWithZeroPeers: true
      })
    }
  })
}

const info = (node) => ({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
const peerJson = (p) => ({ peerId: p.id.toString(), addrs: p.multiaddrs.map((a) => a.toString()) })

async function waitFor (what, fn, ms = 15000) {
  const until = Date.now() + ms
  while (!(await fn())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

async function network (n) {
  const nodes = await Promise.all(Array.from({ length: n }, () => startNode(false)))
  for (let i = 0; i < n; i++) {
    for (let j = 0; j < i; j++) await nodes[i].dial(nodes[j].getMultiaddrs()[0])
  }
  // Every server adds the others once identify has told it they speak the DHT.
  await waitFor('routing tables', () => nodes.every((x) => x.services.dht.routingTable.size >= n - 1))
  await print({ nodes: nodes.map(info) })

  let client
  const getClient = async () => {
    if (client != null) return client
    client = await startNode(true)
    for (const s of nodes.slice(0, 2)) await client.dial(s.getMultiaddrs()[0])
    await waitFor('client routing table', () => client.services.dht.routingTable.size >= 2)
    return client
  }

  const commands = {
    async join ([keyFile]) {
      const node = await startNode(false, keyFile)
      const last = nodes[nodes.length - 1]
      await node.dial(last.getMultiaddrs()[0])
      await waitFor('the new node in the routing table', async () => (await last.services.dht.routingTable.find(node.peerId)) != null)
      nodes.push(node)
      return info(node)
    },
    async leave ([id]) {
      const i = nodes.findIndex((x) => x.peerId.toString() === id)
      if (i < 0) throw new Error(`no node ${id}`)
      const [node] = nodes.splice(i, 1)
      await node.stop()
      return { ok: true }
    },
    async provide ([i, ns]) {
      await nodes[Number(i)].contentRouting.provide(await namespaceCid(ns), { signal: AbortSignal.timeout(QUERY_TIMEOUT) })
      return { ok: true }
    },
    async 'find-providers' ([ns]) {
      const c = await getClient()
      const providers = []
      for await (const p of c.contentRouting.findProviders(await namespaceCid(ns), { signal: AbortSignal.timeout(QUERY_TIMEOUT) })) {
        providers.push(peerJson(p))
        break
      }
      let pinged = false
      if (providers.length > 0) {
        // Dial the provider at the addresses its record carries, nothing else.
        const p = providers[0]
        const addr = multiaddr(p.addrs[0] + '/p2p/' + p.peerId)
        await c.services.ping.ping(addr, { signal: AbortSignal.timeout(QUERY_TIMEOUT) })
        pinged = true
      }
      return { providers, pinged }
    },
    async 'find-peer' ([id]) {
      const c = await getClient()
      const p = await c.peerRouting.findPeer(peerIdFromString(id), { signal: AbortSignal.timeout(QUERY_TIMEOUT) })
      return { peer: peerJson(p) }
    },
    async 'peer-info' ([i, id]) {
      const node = nodes[Number(i)]
      const pid = peerIdFromString(id)
      // Asked afresh: the peer store also lists every protocol the peer
      // merely opened a stream for.
      const conn = node.getConnections(pid)[0]
      const identified = conn == null ? null : await node.services.identify.identify(conn, { signal: AbortSignal.timeout(QUERY_TIMEOUT) })
      const inTable = (await node.services.dht.routingTable.find(pid)) != null
      return { connected: conn != null, protocols: identified?.protocols ?? [], inTable }
    }
  }

  const stop = async () => {
    await Promise.all([...nodes, ...(client ? [client] : [])].map((x) => x.stop().catch(() => {})))
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  const rl = createInterface({ input: process.stdin })
  rl.on('close', stop)
  // One command at a time, in order.
  let queue = Promise.resolve()
  rl.on('line', (line) => {
    const [cmd, ...args] = line.trim().split(/\s+/)
    if (!cmd) return
    queue = queue.then(async () => {
      const fn = commands[cmd]
      if (fn == null) return print({ event: cmd, error: `unknown command ${cmd}` })
      try {
        await print({ event: cmd, ...(await fn(args)) })
      } catch (e) {
        await print({ event: cmd, error: String(e?.stack ?? e) })
      }
    })
  })
}

async function main () {
  const { positionals, values } = parseArgs({
    allowPositionals: true,
    options: { nodes: { type: 'string', default: '8' }, listen: { type: 'string', multiple: true } }
  })
  if (values.listen?.length) listenAddrs = values.listen
  const [cmd, arg] = positionals
  if (cmd === 'key') {
    const cid = await namespaceCid(arg ?? '')
    await print({ namespace: arg, cid: cid.toString(), hex: Buffer.from(cid.bytes).toString('hex') })
    process.exit(0)
  }
  if (cmd === 'network') return network(Number(values.nodes))
  throw new Error('usage: dht.mjs key NS | network [--nodes N] [--listen MA]...')
}

main().catch(async (e) => {
  await print({ error: String(e?.stack ?? e) })
  process.exit(1)
})

// The Mac's DHT side of finding a device by its connecting code: a js-libp2p
// node with @libp2p/kad-dht (client mode, loopback addresses kept in its
// records) that shows a code (js/mac.mjs's pairing responder) and computes
// the code namespaces itself: "qxtarnel1-" and the unpadded base32 of the
// first 16 bytes of SHA-256("orvane-tarnel/v1/" + the normalised code),
// keyed on the DHT by the CIDv1 (raw) of the namespace's SHA-256 multihash.
//
//   node mac.mjs --code CODE --bootstrap MA [--bootstrap MA]...
//       prints {"peerId","addrs"} once its routing table holds a server, then
//       runs commands from stdin, each answered by one {"event": <command>, ...}
//       line ("error" when it failed); pairings print {"event":"paired",...}:
//     provide        provides the record of its own code: {"namespace"}
//     find CODE      the providers of that code's record:
//                    {"namespace","providers":[{"peerId","addrs"}]}
//   Runs until stdin ends or SIGTERM.
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { base32upper } from 'multiformats/bases/base32'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'
import { handlePair, normalizeCode } from '../js/mac.mjs'

const print = (obj) => new Promise((resolve) => process.stdout.write(JSON.stringify(obj) + '\n', resolve))
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const QUERY_TIMEOUT = 20000

const codeNamespace = (code) => 'qxtarnel1-' + base32upper.baseEncode(
  createHash('sha256').update('orvane-tarnel/v1/').update(normalizeCode(code)).digest().subarray(0, 16))
const keyOf = async (ns) => CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode(ns)))

async function main () {
  const { values } = parseArgs({ options: { code: { type: 'string' }, bootstrap: { type: 'string', multiple: true } } })
  if (!values.code || !values.bootstrap?.length) throw new Error('usage: mac.mjs --code CODE --bootstrap MA...')
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionManager: { inboundConnectionThreshold: 10000 },
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({ clientMode: true, peerInfoMapper: passthroughMapper, allowQueryWithZeroPeers: true })
    }
  })
  await handlePair(node, values.code)
  for (const b of values.bootstrap) await node.dial(multiaddr(b))
  for (let i = 0; node.services.dht.routingTable.size === 0; i++) {
    if (i > 300) throw new Error('no DHT server in the routing table')
    await sleep(50)
  }
  await print({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

  const commands = {
    async provide () {
      const ns = codeNamespace(values.code)
      await node.contentRouting.provide(await keyOf(ns), { signal: AbortSignal.timeout(QUERY_TIMEOUT) })
      return { namespace: ns }
    },
    async find ([code]) {
      const ns = codeNamespace(code)
      const providers = []
      for await (const p of node.contentRouting.findProviders(await keyOf(ns), { signal: AbortSignal.timeout(QUERY_TIMEOUT) })) {
        providers.push({ peerId: p.id.toString(), addrs: p.multiaddrs.map(String) })
        break
      }
      return { namespace: ns, providers }
    }
  }
  const stop = async () => {
    await node.stop().catch(() => {})
    process.exit(0)
  }
  process.on('SIGTERM', stop)
  const rl = createInterface({ input: process.stdin })
  rl.on('close', stop)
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

main().catch(async (e) => {
  await print({ error: String(e?.stack ?? e) })
  process.exit(1)
})

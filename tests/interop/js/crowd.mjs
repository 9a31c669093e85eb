// A crowd of strangers on js-libp2p for the interoperability tests: many
// nodes in this one process, each with an identity of its own, dial one
// address and hold their connection; a connection that closes, or a dial
// that fails, is dialled again after a pause, as peers trimmed by a
// connection manager come back. Loopback addresses only.
//
//   node crowd.mjs MA --peers N [--retry MS] [--seconds S]
//       prints {"peers":N} once every node is up (its ready line), then
//       dials. Lines on stdin: "status" prints {"event":"status","open",
//       "dials","refused","closed"}: connections open now, dials started,
//       dials that failed, connections that closed. Ends when stdin ends or
//       after S seconds (default 120).
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const print = (o) => new Promise((resolve) => process.stdout.write(JSON.stringify(o) + '\n', resolve))

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: {
    peers: { type: 'string', default: '100' },
    retry: { type: 'string', default: '500' },
    seconds: { type: 'string', default: '120' }
  }
})
const target = multiaddr(positionals[0])
const host = target.getComponents().find((c) => c.name === 'ip4' || c.name === 'ip6')?.value
if (host !== '127.0.0.1' && host !== '::1') throw new Error(`not a loopback address: ${positionals[0]}`)
const count = Number(values.peers)
const retry = Number(values.retry)

const nodes = []
for (let i = 0; i < count; i++) {
  nodes.push(await createLibp2p({
    addresses: { listen: [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()]
  }))
}

const st = { open: 0, dials: 0, refused: 0, closed: 0 }
let stopping = false
const stop = async () => {
  if (stopping) return
  stopping = true
  await Promise.allSettled(nodes.map((n) => n.stop()))
  process.exit(0)
}
setTimeout(stop, Number(values.seconds) * 1000).unref()
process.stdin.on('end', stop)
createInterface({ input: process.stdin }).on('line', (l) => {
  if (l.trim() === 'status') print({ event: 'status', ...st })
})

async function hold (node) {
  while (!stopping) {
    st.dials++
    let conn
    try {
      conn = await node.dial(target, { signal: AbortSignal.timeout(10000) })
    } catch {
      st.refused++
      await new Promise((resolve) => setTimeout(resolve, retry))
      continue
    }
    st.open++
    await new Promise((resolve) => {
      const check = () => {
        if (conn.status === 'open') return
        node.removeEventListener('connection:close', check)
        resolve()
      }
      node.addEventListener('connection:close', check)
      check()
    })
    st.open--
    st.closed++
    await new Promise((resolve) => setTimeout(resolve, retry))
  }
}

await print({ peers: nodes.length })
for (const n of nodes) hold(n)

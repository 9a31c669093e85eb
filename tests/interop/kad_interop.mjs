// Our Kademlia DHT client against a js-libp2p DHT network on loopback
// (tests/interop/js-kad: 8 @libp2p/kad-dht servers): ours bootstraps from two
// of them, finds a js peer that joined later by its id, finds the provider
// that a js node advertised under a namespace, and advertises a namespace of
// its own that a js client then finds (and pings at the addresses found).
// Ours stays out of the js routing tables: identify does not list the protocol.
//   node kad_interop.mjs PATH/TO/p2p-peer
import { execFileSync, spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import path from 'node:path'
import assert from 'node:assert/strict'

const ours = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const KAD = '/ipfs/kad/1.0.0'
const JS_NS = 'tarnel-interop/js-provides'
const OUR_NS = 'tarnel-interop/ours-provides'

// A process answering one JSON line per command line; the first line it prints is its greeting.
function start (name, bin, args) {
  const p = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const waiting = []
  const lines = []
  let exited = null
  const wake = () => { while (waiting.length) waiting.shift()() }
  createInterface({ input: p.stdout }).on('line', (l) => { lines.push(JSON.parse(l)); wake() })
  p.once('exit', (c) => { exited = c; wake() })
  const next = async (ms) => {
    const until = Date.now() + ms
    while (lines.length === 0) {
      if (exited !== null) throw new Error(`${name} exited ${exited}`)
      if (Date.now() > until) throw new Error(`${name}: no answer within ${ms} ms`)
      await new Promise((resolve) => { waiting.push(resolve); setTimeout(resolve, 100) })
    }
    return lines.shift()
  }
  const ask = async (cmd, ms = 30000) => {
    p.stdin.write(cmd + '\n')
    const r = await next(ms)
    assert.equal(r.event, cmd.split(' ')[0])
    assert.equal(r.error, undefined, `${name} ${cmd}: ${r.error}`)
    return r
  }
  // Ends stdin and gives the process a moment to close by itself; its exit code, or null if it had to be killed.
  const stop = async (ms = 5000) => {
    p.stdin.end()
    const until = Date.now() + ms
    while (exited === null && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 50))
    if (exited === null) p.kill('SIGTERM')
    return exited
  }
  return { greeting: () => next(30000), ask, stop }
}

const bare = (a) => a.replace(/\/p2p\/[^/]+$/, '')
let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

const js = start('js network', process.execPath, [path.join(here, 'js-kad', 'dht.mjs'), 'network', '--nodes', '8'])
let me
try {
  const { nodes } = await js.greeting()
  // Eight js nodes providing among themselves: slow when every test starts at once.
  await js.ask(`provide 5 ${JS_NS}`, 90000)
  me = start('ours', ours, ['kad', '--bootstrap', nodes[0].addrs[0], '--bootstrap', nodes[1].addrs[0],
    '--query-timeout', '5000', '--lookup-timeout', '20000'])
  const hello = await me.greeting()

  await check('ours bootstraps from two js servers and fills its routing table', () => {
    assert.equal(hello.bootstrap.ok, true, hello.bootstrap.error)
    assert.ok(hello.bootstrap.table >= 2, `table of ${hello.bootstrap.table}`)
    assert.ok(!hello.protocols.includes(KAD), `we list ${hello.protocols}`)
  })

  await check('ours finds a js peer by its id through the DHT', async () => {
    // A node that joined after our bootstrap, known only to the js servers.
    const late = await js.ask('join')
    const r = await me.ask(`find-peer ${late.peerId}`)
    assert.equal(r.peer.peerId, late.peerId)
    assert.ok(r.peer.addrs.includes(bare(late.addrs[0])), `found ${r.peer.addrs}, want ${late.addrs[0]}`)
  })

  await check('ours finds the provider a js node advertised under a namespace', async () => {
    const r = await me.ask(`find-providers ${JS_NS} 1`)
    assert.equal(r.providers.length, 1)
    assert.equal(r.providers[0].peerId, nodes[5].peerId)
    assert.ok(r.providers[0].addrs.includes(bare(nodes[5].addrs[0])), `addresses ${r.providers[0].addrs}`)
    const none = await me.ask('find-providers tarnel-interop/nobody 1')
    assert.deepEqual(none.providers, [])
  })

  await check('a js client finds what ours advertised, and reaches us there', async () => {
    const a = await me.ask(`advertise ${OUR_NS}`)
    assert.equal(a.ttl, '3h0m0s')
    const r = await js.ask(`find-providers ${OUR_NS}`)
    assert.equal(r.providers.length, 1)
    assert.equal(r.providers[0].peerId, hello.peerId)
    assert.ok(r.providers[0].addrs.includes(bare(hello.addrs[0])), `addresses ${r.providers[0].addrs}`)
    assert.equal(r.pinged, true)
  })

  await check('js servers see us as a DHT client: identify does not list the protocol, and we are in no table', async () => {
    for (const i of [0, 1]) {
      const r = await js.ask(`peer-info ${i} ${hello.peerId}`)
      assert.equal(r.connected, true)
      assert.ok(r.protocols.includes('/ipfs/id/1.0.0'), `node ${i} saw ${r.protocols}`)
      assert.ok(!r.protocols.includes(KAD), `node ${i} saw ${r.protocols}`)
      assert.equal(r.inTable, false)
    }
  })

  await check('the namespace key is the one js computes', async () => {
    const r = await me.ask(`key ${OUR_NS}`)
    const j = JSON.parse(execFileSync(process.execPath, [path.join(here, 'js-kad', 'dht.mjs'), 'key', OUR_NS], { encoding: 'utf8' }))
    assert.equal(r.cid, j.cid)
  })
  await check('ours closes cleanly when its stdin ends', async () => {
    assert.equal(await me.stop(), 0)
  })
} catch (e) {
  failures++
  console.log(`FAIL setup\n${e.stack}`)
} finally {
  await me?.stop(0)
  await js.stop(0)
}
process.exit(failures ? 1 : 0)

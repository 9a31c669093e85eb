// Dials in batches from our node (tarnel-node) to a plain js-libp2p listener
// (js/peer.mjs listen) on loopback, at addresses given as they are: a good
// and a closed port connect; closed ports alone fail with a report whose
// causes are the host's own "connection refused", and the addresses the
// peerstore knows of the peer are not dialled; the third failed dial of an
// address drops it from the address book with one line.
//   node dial_interop.mjs PATH/TO/tarnel-node
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start, sleep } from './proc.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const peerJs = path.join(here, 'js', 'peer.mjs')
const scratch = mkdtempSync(path.join(tmpdir(), 'dial-interop-'))

// A loopback port that nothing listens on (bound, then let go).
function closedPort () {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(`/ip4/127.0.0.1/tcp/${port}`))
    })
  })
}

async function ask (proc, line, pred, what) {
  const seen = proc.events.length
  proc.p.stdin.write(line + '\n')
  return proc.waitFor((e) => proc.events.indexOf(e) >= seen && pred(e), what)
}
const dial = (n, id, addrs) => ask(n, `dial ${id} ${addrs.join(' ')}`, (e) => e.event === 'dial', 'a dial result')
const connsTo = async (n, id) => {
  const r = await ask(n, 'peers', (e) => e.event === 'peers', 'the peer list')
  return r.peers.find((p) => p.id === id)?.conns ?? 0
}

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

await check('batches against a js-libp2p listener: connect, refusals reported, only the given addresses dialled', async () => {
  const state = path.join(scratch, 'node')
  mkdirSync(state, { mode: 0o700 })
  const n = start(tarnelNode, ['--state', state, '--local-only', '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns', '--verbose'])
  const js = start(process.execPath, [peerJs, 'listen'])
  try {
    await n.ready
    const info = await js.ready
    const good = info.addrs.find((a) => a.startsWith('/ip4/127.0.0.1/tcp/')).replace(/\/p2p\/.*$/, '')
    assert.ok(good, `no loopback address in ${JSON.stringify(info.addrs)}`)
    const id = info.peerId
    const [closed1, closed2] = [await closedPort(), await closedPort()]

    // The closed port first: the good one still connects.
    let r = await dial(n, id, [closed1, good])
    assert.equal(r.ok, true, JSON.stringify(r))
    assert.equal(r.outcome, `CONNECTED via ${good} limited=false transport=TCP`)
    assert.equal(r.report, '')

    // Off again; our peerstore keeps the good address of the identified peer.
    await ask(n, `disconnect ${id}`, (e) => e.event === 'disconnect', 'disconnect')
    for (let i = 0; i < 100 && await connsTo(n, id) > 0; i++) await sleep(50)
    assert.equal(await connsTo(n, id), 0)
    await ask(n, `reconnect ${id}`, (e) => e.event === 'reconnect', 'reconnect allowed')

    // Closed ports only: each refused in the host's words, nothing else tried.
    r = await dial(n, id, [closed1, closed2])
    assert.equal(r.ok, false, JSON.stringify(r))
    const m = r.report.match(/^cause=- errors=\[(.*)\]$/)
    assert.ok(m, r.report)
    assert.deepEqual(m[1].split('; ').sort(), [`${closed1} → connection refused`, `${closed2} → connection refused`].sort())
    assert.equal(r.outcome, `FAILED ${r.report}`)
    assert.equal(await connsTo(n, id), 0, 'the peerstore\'s good address was dialled')

    // Two more failed dials of both: they leave the address book, one line for both.
    await dial(n, id, [closed1, closed2])
    assert.doesNotMatch(await n.log(), /stale address/)
    await dial(n, id, [closed2, closed1])
    const log = await n.log()
    const dropped = log.match(/reconnect: peer=\S+ dropped 2 stale address\(es\) after 3 failed dials each \(\[(\S+) (\S+)\]\)/)
    assert.ok(dropped, log)
    assert.deepEqual([dropped[1], dropped[2]].sort(), [closed1, closed2].sort())
    assert.equal((log.match(/stale address/g) ?? []).length, 1)
  } finally {
    n.stop()
    js.stop()
  }
})

rmSync(scratch, { recursive: true, force: true })
if (failures > 0) process.exit(1)

// Pairing between our node (tarnel-node) and a js-libp2p "Mac" (js/mac.mjs)
// on loopback: the Mac pairs by our connecting code and both sides store each
// other; a wrong code, guessing with lock-out, a stalled handshake, a second
// "tarnel"; our node pairing by the code the Mac shows; and the node's gater
// and link lines for a paired and an unpaired js peer.
//   node pair_interop.mjs PATH/TO/tarnel-node
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start, sleep } from './proc.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const mac = path.join(here, 'js', 'mac.mjs')
const peerJs = path.join(here, 'js', 'peer.mjs')
const CODE = 'K7M3-Q9TX-2HDA'
const scratch = mkdtempSync(path.join(tmpdir(), 'pair-interop-'))

let dirs = 0
function ourNode (extra = []) {
  const state = path.join(scratch, `node-${dirs++}`)
  const n = start(tarnelNode, ['--state', state, '--local-only', '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns', '--verbose',
    '--code', CODE, '--pairing-open', ...extra])
  n.state = state
  return n
}

function macInitiate (addr, code, extra = []) {
  try {
    return JSON.parse(execFileSync(process.execPath, [mac, 'initiate', addr, code, ...extra], { encoding: 'utf8', timeout: 60000 }).trim())
  } catch (e) {
    if (e.stdout) return JSON.parse(e.stdout.trim().split('\n').pop())
    throw e
  }
}
const readJSON = (f) => existsSync(f) ? JSON.parse(readFileSync(f, 'utf8')) : undefined
// The node stores a pairing just after it answers, and its metadata one field
// at a time: a file's content is checked until it matches, for up to 3 s.
async function fileHolds (f, want) {
  for (let i = 0; ; i++) {
    try { return assert.deepEqual(readJSON(f), want) } catch (e) { if (i >= 150) throw e }
    await sleep(20)
  }
}

// The paired devices, once there is one (the node stores a pairing just after it answers).
async function listPaired (n) {
  for (let i = 0; ; i++) {
    const seen = n.events.length
    n.p.stdin.write('paired\n')
    const l = await n.waitFor((e) => e.event === 'paired' && n.events.indexOf(e) >= seen, 'paired list')
    if (l.devices.length > 0 || i >= 60) return l
    await sleep(50)
  }
}
const listedId = (l) => { assert.equal(l.devices.length, 1, JSON.stringify(l)); return l.devices[0].id }

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

await check('the Mac pairs by our code; both sides store each other, in files only the user may change', async () => {
  const n = ourNode()
  try {
    const info = await n.ready
    const r = macInitiate(info.addrs[0], ' k7m3 q9tx\t2hda ')
    assert.equal(r.ok, true, JSON.stringify(r))
    assert.equal(r.result.Product, 'tarnel')
    assert.deepEqual(r.result.Caps, ['clip_receipt'])
    const listed = await listPaired(n)
    const macId = listedId(listed)
    assert.equal(listed.devices[0].name, 'Test Mac')
    await fileHolds(path.join(n.state, 'pinned.json'), [macId])
    await fileHolds(path.join(n.state, 'paired-names.json'), { [macId]: 'Test Mac' })
    await fileHolds(path.join(n.state, 'paired-meta.json'), {
      [macId]: { product: 'orvane', version: '26.1', appid: 'mac-test-app-id-0001', caps: ['clip_receipt', 'collab_sync'] }
    })
    // The state folder and every file in it are the user's own (on Windows
    // by their access lists).
    n.p.stdin.write('state-access\n')
    const access = await n.waitFor((e) => e.event === 'state-access', 'state access')
    const names = access.files.map((f) => f.name)
    for (const f of ['.', 'identity.key', 'pinned.json', 'paired-names.json', 'paired-meta.json']) assert.ok(names.includes(f), `${f} in ${names}`)
    for (const f of access.files) assert.ok(f.owned && !f.othersWrite, JSON.stringify(f))
    assert.match(await n.log(), /pair: responder self=\S+ peer=\S+ name="Test Mac" product=orvane version=26\.1 → PAIRED \(local network, trusted now\)/)
  } finally {
    n.stop()
  }
})

await check('wrong codes: refused; a guesser is locked out after five', async () => {
  const n = ourNode()
  const key = path.join(scratch, 'guesser.key')
  execFileSync(process.execPath, [peerJs, 'keygen', key])
  try {
    const info = await n.ready
    const honest = macInitiate(info.addrs[0], 'AAAA-BBBB-CCCC')
    assert.equal(honest.ok, false)
    assert.equal(honest.error, 'wrong connecting code', 'the Mac sees our proof fail')
    for (let i = 0; i < 5; i++) {
      const g = macInitiate(info.addrs[0], 'AAAA-BBBB-CCCC', ['--guess', '--key', key])
      assert.deepEqual(g.result, { OK: false }, `guess ${i + 1}: ${JSON.stringify(g)}`)
    }
    const locked = macInitiate(info.addrs[0], CODE, ['--key', key])
    assert.equal(locked.ok, false)
    assert.equal(locked.result, undefined, 'no reply while locked out')
    assert.match(await n.log(), /→ REFUSED \(wrong connecting code\)/)
    // Refusal lines of one peer are muted for 30 s, so the lock-out logs nothing more here.
    // Another device is not locked out.
    assert.equal(macInitiate(info.addrs[0], CODE).ok, true)
    await fileHolds(path.join(n.state, 'pinned.json'), [listedId(await listPaired(n))])
  } finally {
    n.stop()
  }
})

await check('a Mac that stalls mid-handshake is dropped by the deadline', async () => {
  const n = ourNode(['--pair-read-timeout-ms', '500'])
  try {
    const info = await n.ready
    const r = macInitiate(info.addrs[0], CODE, ['--stall'])
    assert.equal(r.dropped, true)
    assert.match(r.error, /EOF/)
    assert.match(await n.log(), /→ REFUSED \(malformed hello\)|ABANDONED/)
  } finally {
    n.stop()
  }
})

await check('a second "tarnel" gets the reply and then the end of the stream', async () => {
  const n = ourNode()
  try {
    const info = await n.ready
    const r = macInitiate(info.addrs[0], CODE, ['--product', 'tarnel', '--guess'])
    assert.equal(r.ok, false)
    assert.equal(r.replyProduct, 'tarnel')
    assert.match(r.error, /EOF/)
    assert.match(await n.log(), /→ REFUSED \(tarnel-to-tarnel is not allowed\)/)
  } finally {
    n.stop()
  }
})

await check('our node pairs by the code the Mac shows; a wrong code fails', async () => {
  const m = start(process.execPath, [mac, 'respond', '--code', CODE])
  const n = ourNode()
  try {
    const macInfo = await m.ready
    await n.ready
    n.p.stdin.write(`pair ${macInfo.addrs[0]} AAAA-BBBB-CCCC\n`)
    const bad = await n.waitFor((e) => e.event === 'pair', 'pair result')
    assert.equal(bad.ok, false)
    assert.equal(bad.error, 'wrong connecting code')
    n.p.stdin.write(`pair ${macInfo.addrs[0]} ${CODE.toLowerCase()}\n`)
    const good = await n.waitFor((e) => e.event === 'pair' && e.ok, 'second pair result')
    assert.equal(good.name, 'Test Mac')
    const paired = await m.waitFor((e) => e.event === 'paired', 'the Mac paired')
    assert.equal(paired.product, 'tarnel')
    await fileHolds(path.join(n.state, 'pinned.json'), [macInfo.peerId])
    assert.match(await n.log(), /pair: initiator self=\S+ peer=\S+ name="Test Mac" → PAIRED/)
  } finally {
    n.stop()
    m.stop()
  }
})

await check('the gater: an unpaired peer is refused once pairing is closed; a paired one is protected, and a disconnect keeps it out until reconnects are allowed', async () => {
  const n = ourNode()
  const key = path.join(scratch, 'paired-mac.key')
  const macId = JSON.parse(execFileSync(process.execPath, [peerJs, 'keygen', key], { encoding: 'utf8' })).peerId
  const connect = async (extra = []) => {
    const c = start(process.execPath, [mac, 'connect', addr, ...extra])
    const r = await c.ready
    return { c, r }
  }
  let addr
  const held = []
  try {
    addr = (await n.ready).addrs[0]
    assert.equal(macInitiate(addr, CODE, ['--key', key]).ok, true)
    await listPaired(n) // stored; a local pairing also closes the window

    const stranger = await connect()
    held.push(stranger.c)
    assert.equal(stranger.r.connected, false, 'an unpaired peer with pairing closed')

    const first = await connect(['--key', key])
    held.push(first.c)
    assert.equal(first.r.connected, true, JSON.stringify(first.r))
    const peers = async () => {
      const seen = n.events.length
      n.p.stdin.write('peers\n')
      return (await n.waitFor((e) => e.event === 'peers' && n.events.indexOf(e) >= seen, 'peers')).peers
    }
    const me = (await peers()).find((p) => p.id === macId)
    assert.deepEqual({ paired: me?.paired, protected: me?.protected }, { paired: true, protected: true })

    n.p.stdin.write(`disconnect ${macId}\n`)
    await first.c.waitFor((e) => e.event === 'closed', 'the connection closed by the disconnect')
    const refused = await connect(['--key', key])
    held.push(refused.c)
    assert.equal(refused.r.connected, false, 'kept out after the disconnect')

    n.p.stdin.write(`reconnect ${macId}\n`)
    await n.waitFor((e) => e.event === 'reconnect', 'reconnect')
    const again = await connect(['--key', key])
    held.push(again.c)
    assert.equal(again.r.connected, true, JSON.stringify(again.r))
    const log = await n.log()
    assert.match(log, /device: …\S+ state disconnected → connected\(direct\) reason=(paired|link-opened)/)
    assert.match(log, /device: …\S+ state connected\(direct\) → disconnected reason=\S*user-disconnect/)
  } finally {
    for (const c of held) c.stop()
    n.stop()
  }
})

rmSync(scratch, { recursive: true, force: true })
process.exit(failures ? 1 : 0)

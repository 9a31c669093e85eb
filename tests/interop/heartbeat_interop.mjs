// Heartbeats between our node (tarnel-node) and a js-libp2p "Mac"
// (js/mac.mjs beat) on loopback: rounds both ways and what our node stores
// of them, the metadata file written for changed caps only, a pause told in
// the next heartbeat, an unpaired peer's stream closed unread, and a Mac that
// holds the pairing for its user's confirmation (the awaiting mark, its line,
// and its ends by a recorded heartbeat and by 90 s on the node's clock).
//   node heartbeat_interop.mjs PATH/TO/tarnel-node
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start, sleep } from './proc.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const mac = path.join(here, 'js', 'mac.mjs')
const peerJs = path.join(here, 'js', 'peer.mjs')
const scratch = mkdtempSync(path.join(tmpdir(), 'heartbeat-interop-'))

let dirs = 0
// Our node; with a Mac key, its trust list holds that Mac before it starts.
function ourNode (pinned, extra = []) {
  const state = path.join(scratch, `node-${dirs++}`)
  mkdirSync(state, { mode: 0o700 })
  if (pinned) writeFileSync(path.join(state, 'pinned.json'), JSON.stringify([pinned]), { mode: 0o600 })
  const n = start(tarnelNode, ['--state', state, '--local-only', '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns', '--verbose', ...extra])
  n.state = state
  return n
}

function macKey () {
  const key = path.join(scratch, `mac-${dirs++}.key`)
  const { peerId } = JSON.parse(execFileSync(process.execPath, [peerJs, 'keygen', key], { encoding: 'utf8' }))
  return { key, id: peerId }
}

// Writes a command line and waits for the first event after it that matches.
async function ask (proc, line, pred, what) {
  const seen = proc.events.length
  proc.p.stdin.write(line + '\n')
  return proc.waitFor((e) => proc.events.indexOf(e) >= seen && pred(e), what)
}
const is = (name) => (e) => e.event === name
const readJSON = (f) => existsSync(f) ? JSON.parse(readFileSync(f, 'utf8')) : undefined
async function count (n, re, want) {
  for (let i = 0; i < 100; i++) {
    if (((await n.log()).match(re) ?? []).length >= want) return
  }
  throw new Error(`fewer than ${want} lines ${re}`)
}

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

await check('heartbeats both ways: stored, the metadata file on changed caps only, a pause told', async () => {
  const k = macKey()
  const n = ourNode(k.id)
  let m
  try {
    const info = await n.ready
    m = start(process.execPath, [mac, 'beat', info.addrs[0], '--key', k.key, '--caps', 'clip_receipt,collab_sync', '--product', 'orvane'])
    await m.ready
    const meta = path.join(n.state, 'paired-meta.json')

    // Ours to the Mac: the Mac hears our heartbeat, we store its reply.
    const seen = m.events.length
    const rec = await ask(n, 'heartbeats', (e) => e.event === 'heartbeat' && e.peer === k.id, 'our heartbeat record')
    assert.deepEqual(rec, { event: 'heartbeat', peer: k.id, paused: false, version: '26.1', product: 'orvane', caps: ['clip_receipt', 'collab_sync'] })
    const heard = await m.waitFor((e) => m.events.indexOf(e) >= seen && e.event === 'heartbeat', 'the Mac hearing us')
    assert.deepEqual(Object.keys(heard.heartbeat), ['paused', 'version', 'product', 'caps'])
    assert.equal(heard.heartbeat.paused, false)
    assert.equal(heard.heartbeat.product, 'tarnel')
    assert.deepEqual(heard.heartbeat.caps, ['clip_receipt'])
    assert.deepEqual(readJSON(meta)?.[k.id]?.caps, ['clip_receipt', 'collab_sync'])

    // The same caps again: no file written.
    rmSync(meta)
    await ask(n, 'heartbeats', (e) => e.event === 'heartbeat' && e.peer === k.id, 'a repeat record')
    await sleep(300)
    assert.equal(existsSync(meta), false, 'a repeat writes no metadata file')

    // The Mac's own heartbeat, with new caps: our answer, and the file once.
    await ask(m, 'caps clip_receipt', is('caps'), 'caps set')
    const reply = await ask(m, 'send', is('reply'), 'our reply')
    assert.equal(reply.error, undefined, JSON.stringify(reply))
    assert.deepEqual(Object.keys(reply.reply), ['paused', 'version', 'product', 'caps'])
    assert.equal(reply.reply.product, 'tarnel')
    await n.waitFor((e) => e.event === 'heartbeat' && e.caps.length === 1, 'the changed caps recorded')
    for (let i = 0; i < 50 && !existsSync(meta); i++) await sleep(20)
    assert.deepEqual(readJSON(meta)?.[k.id]?.caps, ['clip_receipt'])

    // Our pause reaches the Mac in the round that follows it.
    const before = m.events.length
    await ask(n, 'pause', is('pause'), 'pause')
    const paused = await m.waitFor((e) => m.events.indexOf(e) >= before && e.event === 'heartbeat', 'the heartbeat after pause')
    assert.equal(paused.heartbeat.paused, true)

    // The Mac's pause is what our node reports of it.
    await ask(m, 'pause', is('pause'), 'mac pause')
    await ask(m, 'send', is('reply'), 'reply')
    await n.waitFor((e) => e.event === 'heartbeat' && e.paused, 'the Mac paused recorded')
    const peer = await ask(n, `peer ${k.id}`, is('peer'), 'peer')
    assert.deepEqual(peer, { event: 'peer', peer: k.id, awaitingConfirm: false, peerPaused: true })
  } finally {
    m?.stop()
    n.stop()
  }
})

await check('an unpaired peer\'s heartbeat stream is closed unread', async () => {
  const k = macKey()
  const n = ourNode(null, ['--code', 'K7M3-Q9TX-2HDA', '--pairing-open'])
  let m
  try {
    const info = await n.ready
    m = start(process.execPath, [mac, 'beat', info.addrs[0], '--key', k.key])
    await m.ready
    const reply = await ask(m, 'send', is('reply'), 'the end of the stream')
    assert.equal(reply.reply, undefined, JSON.stringify(reply))
    assert.equal(reply.error, 'EOF')
    await sleep(300)
    assert.equal(n.events.some(is('heartbeat')), false)
  } finally {
    m?.stop()
    n.stop()
  }
})

await check('a Mac holding the pairing: the awaiting mark, its line, its ends', async () => {
  const k = macKey()
  const n = ourNode(k.id, ['--fake-clock'])
  let m
  try {
    const info = await n.ready
    m = start(process.execPath, [mac, 'beat', info.addrs[0], '--key', k.key, '--holding'])
    await m.ready
    const line = /pair: initiator self=\S+ peer=\S+ → reached, but it hasn't confirmed the Tunnel Code yet/g
    const awaiting = async () => (await ask(n, `peer ${k.id}`, is('peer'), 'peer')).awaitingConfirm

    await ask(n, 'heartbeats', is('heartbeats'), 'round')
    await count(n, line, 1)
    assert.equal(await awaiting(), true)
    assert.equal(n.events.some(is('heartbeat')), false, 'a held answer records nothing')
    await ask(n, 'advance 91', is('advance'), 'advance')
    assert.equal(await awaiting(), false, '90 s end it')

    await ask(n, 'heartbeats', is('heartbeats'), 'round')
    await count(n, line, 2)
    assert.equal(await awaiting(), true)
    // The Mac's user confirms; its own heartbeat, recorded later, ends it.
    await ask(n, 'advance 1', is('advance'), 'advance')
    await ask(m, 'release', is('release'), 'release')
    await ask(m, 'send', is('reply'), 'reply')
    await n.waitFor(is('heartbeat'), 'the Mac recorded')
    assert.equal(await awaiting(), false)
  } finally {
    m?.stop()
    n.stop()
  }
})

rmSync(scratch, { recursive: true, force: true })
process.exit(failures ? 1 : 0)

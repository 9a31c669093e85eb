// Sync frames and update notices from a js-libp2p "Mac" (js/mac.mjs sync) to
// our node (tarnel-node, no sync pair registered) on loopback: the
// responder frame by frame, lock and grant frames, unpaired devices, and
// update notices with and without a pause.
//   node sync_interop.mjs PATH/TO/tarnel-node
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start } from './proc.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const mac = path.join(here, 'js', 'mac.mjs')
const peerJs = path.join(here, 'js', 'peer.mjs')
process.env.TARNEL_DEBUG = '1'  // the responder's refusals are debug lines
const scratch = mkdtempSync(path.join(tmpdir(), 'sync-interop-'))

let dirs = 0
// Our node; its trust list holds the given Mac ids before it starts.
function ourNode (pinned, extra = []) {
  const state = path.join(scratch, `node-${dirs++}`)
  mkdirSync(state, { mode: 0o700 })
  if (pinned.length > 0) writeFileSync(path.join(state, 'pinned.json'), JSON.stringify(pinned), { mode: 0o600 })
  return start(tarnelNode, ['--state', state, '--local-only', '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns', '--verbose', ...extra])
}

function macKey () {
  const key = path.join(scratch, `mac-${dirs++}.key`)
  const { peerId } = JSON.parse(execFileSync(process.execPath, [peerJs, 'keygen', key], { encoding: 'utf8' }))
  return { key, id: peerId }
}

async function startMac (info, k) {
  const m = start(process.execPath, [mac, 'sync', info.addrs[0], '--key', k.key])
  await m.ready
  return m
}

let runs = 0
async function run (m, spec) {
  const id = `r${runs++}`
  m.p.stdin.write(`run ${id} ${JSON.stringify(spec)}\n`)
  return m.waitFor((e) => e.event === 'exchanged' && e.id === id, `the end of ${id}`)
}
const sync = (...steps) => ({ proto: 'sync', steps })
const frame = (f) => ({ frame: f })
async function logLine (n, re) {
  for (let i = 0; i < 100; i++) if (re.test(await n.log())) return
  throw new Error(`no line ${re}`)
}

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

await check('the responder with no pair registered, frame by frame', async () => {
  const k = macKey()
  const n = ourNode([k.id])
  let m
  try {
    const info = await n.ready
    m = await startMac(info, k)
    const lock = { pairId: 'p1', rel: 'a.txt', by: 'Anna' }
    const cases = [
      { what: 'manifest-req', spec: sync(frame({ t: 'manifest-req', root: '/Users/anna/Docs', clock: 1765890000 })), replies: [], outcome: 'reset' },
      {
        what: 'a push of 1000 bytes, then bye',
        spec: sync(frame({ t: 'push', root: '/Users/anna/Docs', rel: 'a.txt', size: 1000, mtime: 1765890000 }), { raw: 1000 }, frame({ t: 'bye' })),
        replies: ['done'],
        outcome: 'closed'
      },
      { what: 'delete, then bye', spec: sync(frame({ t: 'delete', root: '/Users/anna/Docs', rel: 'a.txt' }), frame({ t: 'bye' })), replies: ['done'], outcome: 'closed' },
      { what: 'an unknown kind', spec: sync(frame({ t: 'rename', root: '/x' })), replies: [], outcome: 'closed' },
      { what: 'lock-acquire for an unregistered pair', spec: sync(frame({ t: 'lock-acquire', payload: lock })), replies: ['share-ack'], outcome: 'closed' },
      { what: 'lock-release', spec: sync(frame({ t: 'lock-release', payload: lock })), replies: ['share-ack'], outcome: 'closed' },
      { what: 'lock without pairId', spec: sync(frame({ t: 'lock-acquire', payload: { rel: 'a.txt', by: 'Anna' } })), replies: ['share-ack'], outcome: 'closed' },
      {
        what: 'share-request with pairId',
        spec: sync(frame({ t: 'share-request', payload: { pairId: 'p1', fromName: 'Mac', sourceRoot: '/Users/anna/Docs', name: 'Docs', sizeBytes: 10, fileCount: 1, direction: 'both', excludes: null, propagateDeletes: false, createdUnix: 1765890000 } })),
        replies: ['share-ack'],
        outcome: 'closed'
      },
      { what: 'share-request without pairId', spec: sync(frame({ t: 'share-request', payload: { name: 'Docs' } })), replies: [], outcome: 'reset' },
      { what: 'share-result without pairId', spec: sync(frame({ t: 'share-result', payload: { granted: true } })), replies: [], outcome: 'reset' },
      // Nested as deep as the bound allows, then one level and 100,000 levels
      // deeper (a frame of 200,022 bytes): read as ever, and closed unread.
      ...[[128, ['done'], 'closed'], [129, [], 'closed'], [100001, [], 'closed']].map(([depth, replies, outcome]) => ({
        what: `a bye nested ${depth} deep`,
        spec: sync({ pieces: [['{"t":"bye","payload":', 1], ['[', depth - 1], [']', depth - 1], ['}', 1]] }),
        replies,
        outcome
      })),
      { what: 'bye after them all', spec: sync(frame({ t: 'bye' })), replies: ['done'], outcome: 'closed' }
    ]
    for (const c of cases) {
      const r = await run(m, c.spec)
      assert.deepEqual(r.replies, c.replies, `${c.what}: ${JSON.stringify(r)}`)
      assert.equal(r.outcome, c.outcome, `${c.what}: ${JSON.stringify(r)}`)
    }
    await logLine(n, /collabsync: refused manifest for unregistered root "\/Users\/anna\/Docs" from Device \S+/)
    await logLine(n, /collabsync: bad share-request from Device \S+: share-request missing pairId/)
    await logLine(n, /collabsync: bad share-result from Device \S+: share-result missing pairId/)
  } finally {
    m?.stop()
    n.stop()
  }
})

await check('update notices: only "latest", also while paused; an unpaired device is refused', async () => {
  const k = macKey()
  const stranger = macKey()
  // The pairing window lets the unpaired Mac connect at all.
  const n = ourNode([k.id], ['--code', 'K7M3-Q9TX-2HDA', '--pairing-open'])
  let m, s
  try {
    const info = await n.ready
    m = await startMac(info, k)
    const r = await run(m, { proto: 'update', steps: [frame({ latest: '5.0.1' })] })
    assert.deepEqual(r.replies, [])
    assert.equal(r.outcome, 'closed', JSON.stringify(r))
    const ev = await n.waitFor((e) => e.event === 'update-notice', 'the notice')
    assert.deepEqual(ev, { event: 'update-notice', latest: '5.0.1', current: '', notes: '', url: '' })

    n.p.stdin.write('pause\n')
    await n.waitFor((e) => e.event === 'pause', 'the pause')
    const seen = n.events.length
    const full = { latest: '5.0.2', current: '4.20.57', notes: 'Fixes', url: 'https://example.org/get' }
    const r2 = await run(m, { proto: 'update', steps: [frame(full)] })
    assert.equal(r2.outcome, 'closed', JSON.stringify(r2))
    const ev2 = await n.waitFor((e) => n.events.indexOf(e) >= seen && e.event === 'update-notice', 'the notice while paused')
    assert.deepEqual(ev2, { event: 'update-notice', ...full })
    // Sync itself is refused while paused.
    const r3 = await run(m, sync(frame({ t: 'bye' })))
    assert.equal(r3.outcome, 'reset', JSON.stringify(r3))

    s = await startMac(info, stranger)
    const before = n.events.filter((e) => e.event === 'update-notice').length
    const u = await run(s, { proto: 'update', steps: [frame({ latest: '9.9.9' })] })
    assert.equal(u.outcome, 'closed', `an unpaired device's notice is closed: ${JSON.stringify(u)}`)
    const b = await run(s, sync(frame({ t: 'bye' })))
    assert.equal(b.outcome, 'reset', `an unpaired device's sync stream is reset: ${JSON.stringify(b)}`)
    m.p.stdin.write(`run last ${JSON.stringify({ proto: 'update', steps: [frame({ latest: '5.0.3' })] })}\n`)
    await n.waitFor((e) => e.event === 'update-notice' && e.latest === '5.0.3', 'a later notice')
    assert.equal(n.events.filter((e) => e.event === 'update-notice').length, before + 1, 'nothing from the unpaired device')
  } finally {
    s?.stop()
    m?.stop()
    n.stop()
  }
})

rmSync(scratch, { recursive: true, force: true })
if (failures > 0) {
  console.log(`${failures} failed`)
  process.exit(1)
}

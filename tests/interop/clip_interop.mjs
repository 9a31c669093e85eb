// Clipboard items from a js-libp2p "Mac" (js/mac.mjs clip) to our node
// (tarnel-node) on loopback: each kind arriving whole (lengths and SHA-256
// digests of what Node's own base64 and JSON carried) with its receipt and
// its progress, the 64 MiB limit and one byte over it, frames that don't
// decode, frames that stop arriving or are reset halfway, the gates, and
// frames nested deep or holding millions of entries.
//   node clip_interop.mjs PATH/TO/tarnel-node
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start } from './proc.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const mac = path.join(here, 'js', 'mac.mjs')
const peerJs = path.join(here, 'js', 'peer.mjs')
const scratch = mkdtempSync(path.join(tmpdir(), 'clip-interop-'))
const MAX = 67108864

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
  const m = start(process.execPath, [mac, 'clip', info.addrs[0], '--key', k.key])
  await m.ready
  return m
}

let sends = 0
// Sends one item from the Mac and waits for the stream's end there.
// A loaded machine takes its time over 64 MiB at both ends.
async function send (m, spec, seconds = 30) {
  const id = `s${sends++}`
  m.p.stdin.write(`send ${id} ${JSON.stringify(spec)}\n`)
  return m.waitFor((e) => e.event === 'sent' && e.id === id, `the end of send ${id}`, seconds)
}
const after = (proc, seen, pred) => (e) => proc.events.indexOf(e) >= seen && pred(e)
const progressOf = (proc, seen) => proc.events.slice(seen).filter((e) => e.event === 'progress')
async function lineCount (n, re, want) {
  for (let i = 0; i < 100; i++) if (((await n.log()).match(re) ?? []).length >= want) return
  throw new Error(`fewer than ${want} lines ${re}`)
}
async function logLine (n, re) {
  for (let i = 0; i < 100; i++) if (re.test(await n.log())) return
  throw new Error(`no line ${re}`)
}

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

await check('each kind arrives whole, with its receipt and its progress', async () => {
  const k = macKey()
  const n = ourNode([k.id], ['--progress'])
  let m
  try {
    const info = await n.ready
    m = await startMac(info, k)
    const cases = [
      { what: 'text', spec: { item: { kind: 'text', text: { $text: 5000 }, from: 'Test Mac', cid: 'a1b2c3d4e5f6', unix: 1765890000 } } },
      { what: 'image', spec: { item: { kind: 'image', data: { $bytes: 100000 } } }, label: 'an image' },
      {
        what: 'inline files',
        spec: { item: { kind: 'files', files: [{ name: 'a.bin', isDir: false, data: { $bytes: 3000 } }, { name: 'folder', isDir: true, data: { $bytes: 500 } }] } },
        label: '2 items'
      },
      { what: 'a shadow reference', spec: { item: { kind: 'files', files: [{ name: 'big.iso', isDir: false, id: 'offer-1', size: 734003200 }] } }, label: 'big.iso' },
      { what: 'odd key case, unknown keys', spec: { item: { KIND: 'image', Data: { $bytes: 2000 }, CID: 'c1', Unix: -5, mystery: { a: [1, null] } } }, label: 'an image' }
    ]
    for (const c of cases) {
      const seen = n.events.length
      const sent = await send(m, c.spec)
      assert.equal(sent.outcome, 'receipt', `${c.what}: ${JSON.stringify(sent)}`)
      assert.equal(sent.byte, 1)
      const ev = await n.waitFor(after(n, seen, (e) => e.event === 'clipboard'), `${c.what} on our side`)
      const item = c.spec.item
      assert.equal(ev.kind, item.kind ?? item.KIND, c.what)
      assert.equal(ev.fromPeer, k.id)
      assert.equal(ev.from, item.from ?? '')
      assert.equal(ev.cid, item.cid ?? item.CID ?? '')
      assert.equal(ev.unix, item.unix ?? item.Unix ?? 0, '"unix" passed through')
      const none = { len: 0, sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' }
      assert.deepEqual(ev.text, sent.digests.text ?? none, c.what)
      assert.deepEqual(ev.data, sent.digests.data ?? sent.digests.Data ?? none, c.what)
      const files = item.files ?? []
      assert.deepEqual(ev.files, files.map((f, i) => ({
        name: f.name, isDir: f.isDir, id: f.id ?? '', size: f.size ?? 0, ...(sent.digests[`files.${i}.data`] ?? none)
      })), c.what)
      // Small items: the labelled end only, and nothing for a text.
      const progress = progressOf(n, seen)
      if (c.label == null) assert.deepEqual(progress, [], c.what)
      else {
        assert.deepEqual(progress, [{ event: 'progress', peer: k.id, name: c.label, dir: 'receive', sent: sent.frame, total: sent.frame, done: true, ok: true }], c.what)
        assert.equal(ev.label, c.label)
      }
    }
    await logLine(n, /clip: recv kind=files count=1 size=<1K id=- from=\S+ to=\S+/)
  } finally {
    m?.stop()
    n.stop()
  }
})

await check('64 MiB is read whole; one byte more is reset before its payload; length 0 and broken JSON are reset', async () => {
  const k = macKey()
  const n = ourNode([k.id], ['--progress'])
  let m
  try {
    const info = await n.ready
    m = await startMac(info, k)
    // {"kind":"image","data":"…"} is 26 bytes around the base64; blanks fill the rest.
    const bytes = Math.floor((MAX - 26) / 4) * 3
    let seen = n.events.length
    const full = await send(m, { item: { kind: 'image', data: { $bytes: bytes } }, length: MAX }, 120)
    assert.equal(full.outcome, 'receipt', JSON.stringify(full))
    const ev = await n.waitFor(after(n, seen, (e) => e.event === 'clipboard'), 'the 64 MiB image')
    assert.deepEqual(ev.data, full.digests.data)
    const progress = progressOf(n, seen)
    assert.deepEqual(progress[0], { event: 'progress', peer: k.id, name: 'incoming file', dir: 'receive', sent: 0, total: MAX, done: false, ok: false })
    assert.deepEqual(progress.at(-1), { event: 'progress', peer: k.id, name: 'an image', dir: 'receive', sent: MAX, total: MAX, done: true, ok: true })
    const flight = progress.slice(1, -1)
    assert.ok(flight.length >= 1 && flight.every((p) => p.name === 'incoming file' && !p.done), JSON.stringify(flight))
    assert.equal(flight.at(-1).sent, MAX)

    seen = n.events.length
    const over = await send(m, { raw: '{}', length: MAX + 1 }, 120)
    assert.equal(over.outcome, 'reset', JSON.stringify(over))
    await logLine(n, /clip: recv FAILED from=\S+ to=\S+: clipboard frame too large/)

    const invalid = /clip: recv FAILED from=\S+ to=\S+: invalid JSON/g
    let want = 0
    for (const [what, raw] of [['length 0', ''], ['broken JSON', '{"kind":"te']]) {
      const r = await send(m, { raw })
      assert.equal(r.outcome, 'reset', `${what}: ${JSON.stringify(r)}`)
      await lineCount(n, invalid, ++want)
    }
    assert.equal(n.events.slice(seen).some((e) => e.event === 'clipboard'), false)
    assert.deepEqual(progressOf(n, seen), [], 'no progress for frames refused or small')
  } finally {
    m?.stop()
    n.stop()
  }
})

await check('a frame that stops arriving holds only its own stream; ended or reset halfway it ends with a failed event', async () => {
  const k = macKey()
  const n = ourNode([k.id], ['--progress'])
  let m
  try {
    const info = await n.ready
    m = await startMac(info, k)
    const spec = { item: { kind: 'image', data: { $bytes: 3000000 } }, cut: 2000000 }
    for (const how of ['end', 'abort']) {
      const seen = n.events.length
      const id = `s${sends++}`
      m.p.stdin.write(`send ${id} ${JSON.stringify({ ...spec, then: 'stall' })}\n`)
      await n.waitFor(after(n, seen, (e) => e.event === 'progress' && e.sent > 0 && !e.done), 'the stalled frame under way')
      // Another item meanwhile is taken on its own stream.
      const other = await send(m, { item: { kind: 'text', text: 'meanwhile' } })
      assert.equal(other.outcome, 'receipt')
      m.p.stdin.write(`${how} ${id}\n`)
      const r = await m.waitFor((e) => e.event === 'sent' && e.id === id, 'the stalled stream\'s end')
      assert.equal(r.outcome, how === 'end' ? 'reset' : 'aborted', JSON.stringify(r))
      const last = await n.waitFor(after(n, seen, (e) => e.event === 'progress' && e.done), 'the final event')
      // Ended, everything sent is read first; a reset may cut what was in flight.
      const { sent, ...rest } = last
      assert.deepEqual(rest, { event: 'progress', peer: k.id, name: 'incoming file', dir: 'receive', total: r.frame, done: true, ok: false })
      if (how === 'end') assert.equal(sent, 2000000)
      else assert.ok(sent > 0 && sent <= 2000000, `${sent}`)
      assert.equal(n.events.slice(seen).filter((e) => e.event === 'clipboard').length, 1, 'only the other item')
    }
    await logLine(n, /clip: recv FAILED from=\S+ to=\S+: unexpected EOF/)
  } finally {
    m?.stop()
    n.stop()
  }
})

await check('gates: clipboard sharing paused refuses paired and unpaired peers apart; no callback means no receipt', async () => {
  const paired = macKey()
  const stranger = macKey()
  // The pairing window lets the unpaired Mac connect at all.
  const n = ourNode([paired.id], ['--code', 'K7M3-Q9TX-2HDA', '--pairing-open'])
  let m1, m2
  try {
    const info = await n.ready
    m1 = await startMac(info, paired)
    m2 = await startMac(info, stranger)
    const text = { item: { kind: 'text', text: 'hi' } }
    const pause = async (on) => {
      const seen = n.events.length
      n.p.stdin.write(`clip-pause ${on ? 'on' : 'off'}\n`)
      const e = await n.waitFor(after(n, seen, (e) => e.event === 'clip-pause'), 'clip-pause')
      assert.equal(e.paused, on)
    }
    await pause(true)
    assert.equal((await send(m1, text)).outcome, 'reset')
    await logLine(n, /clip: recv REFUSED from=\S+ to=\S+ reason=paused \(clipboard sharing paused on this device\)/)
    assert.equal((await send(m2, text)).outcome, 'reset')
    await logLine(n, /clip: recv REFUSED from=\S+ to=\S+ reason=not-paired/)
    await pause(false)
    assert.equal((await send(m1, text)).outcome, 'receipt')
    assert.equal((await send(m2, text)).outcome, 'reset')
  } finally {
    m1?.stop()
    m2?.stop()
    n.stop()
  }

  const k = macKey()
  const quiet = ourNode([k.id], ['--no-clip-callback'])
  let m
  try {
    const info = await quiet.ready
    m = await startMac(info, k)
    const r = await send(m, { item: { kind: 'text', text: 'hi' } })
    assert.equal(r.outcome, 'closed', JSON.stringify(r))
    await logLine(quiet, /clip: recv kind=text size=<1K id=- from=\S+ to=\S+/)
    assert.equal(quiet.events.some((e) => e.event === 'clipboard'), false)
  } finally {
    m?.stop()
    quiet.stop()
  }
})

await check('deep and heavy frames are refused with a reset and their line, cost little, and the next item arrives', async () => {
  const k = macKey()
  const n = ourNode([k.id])
  let m
  try {
    const info = await n.ready
    m = await startMac(info, k)
    const files = (count) => [['{"kind":"files","files":[', 1], ['{},', count - 1], ['{}]}', 1]]
    const cases = [
      // An unknown key holding arrays nested 30 million deep: 60,000,034 bytes.
      { what: 'nested 30 million deep', pieces: [['{"kind":"text","text":"hi","mystery":', 1], ['[', 30000000], [']', 30000000], ['}', 1]], outcome: 'reset', line: /clip: recv FAILED from=\S+ to=\S+: invalid JSON: nested deeper than 128 levels/ },
      // About 22 million empty entries, inside the 64 MiB limit.
      { what: '22 million empty entries', pieces: files(22369600), outcome: 'reset', line: /clip: recv FAILED from=\S+ to=\S+: clipboard frame holds more files than its length allows/ },
      // The same with a blank in front, which takes them through the parser.
      { what: '22 million empty entries, parsed', pieces: [[' ', 1], ...files(22369600)], outcome: 'reset', line: /clip: recv FAILED .*: clipboard frame holds more files than its length allows/ },
      // An unknown key holding 22 million empty objects is read past, unbuilt.
      { what: 'an unknown key of 22 million objects', pieces: [['{"kind":"text","text":"hi","mystery":[', 1], ['{},', 22369500], ['{}]}', 1]], outcome: 'receipt' }
    ]
    for (const c of cases) {
      const seen = n.events.length
      const sent = await send(m, { pieces: c.pieces }, 120)
      assert.ok(sent.frame <= MAX && sent.frame > 60000000, `${c.what}: ${sent.frame}`)
      assert.equal(sent.outcome, c.outcome, `${c.what}: ${JSON.stringify(sent)}`)
      if (c.line) await logLine(n, c.line)
      else await n.waitFor(after(n, seen, (e) => e.event === 'clipboard' && e.kind === 'text'), c.what)
    }
    // The node lives on and takes the next item as ever.
    const seen = n.events.length
    const sent = await send(m, { item: { kind: 'text', text: 'after', from: 'Test Mac' } })
    assert.equal(sent.outcome, 'receipt', JSON.stringify(sent))
    const ev = await n.waitFor(after(n, seen, (e) => e.event === 'clipboard'), 'the item after')
    assert.equal(ev.from, 'Test Mac')
    // Reading them never took the node past a small multiple of one frame
    // (it took gigabytes before).
    const hwm = readFileSync(`/proc/${n.p.pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/)
    if (hwm) assert.ok(Number(hwm[1]) * 1024 < 1024 * 1024 * 1024, `peak resident ${hwm[1]} kB`)
  } finally {
    m?.stop()
    n.stop()
  }
})

rmSync(scratch, { recursive: true, force: true })
process.exit(failures ? 1 : 0)

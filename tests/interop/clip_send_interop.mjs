// Clipboard items from our node (tarnel-node send-clip) to a js-libp2p "Mac"
// (js/mac.mjs receive) on loopback: each way the Mac can answer and the
// outcome and error text it gives (js-libp2p's yamux filling the window of a
// Mac that stopped reading), our items as Node's JSON and base64 read them,
// and shadows: the inline bound at its edge, an image too large for it and
// two same-named files fetched byte-exact over the file-fetch stream.
//   node clip_send_interop.mjs PATH/TO/tarnel-node
import { execFileSync } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start } from './proc.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const mac = path.join(here, 'js', 'mac.mjs')
const peerJs = path.join(here, 'js', 'peer.mjs')
const scratch = mkdtempSync(path.join(tmpdir(), 'clip-send-interop-'))

let n = 0
function macKey () {
  const key = path.join(scratch, `mac-${n++}.key`)
  const { peerId } = JSON.parse(execFileSync(process.execPath, [peerJs, 'keygen', key], { encoding: 'utf8' }))
  return { key, id: peerId }
}
function ourNode (pinned, extra = []) {
  const state = path.join(scratch, `node-${n++}`)
  mkdirSync(state, { mode: 0o700 })
  writeFileSync(path.join(state, 'pinned.json'), JSON.stringify(pinned), { mode: 0o600 })
  return start(tarnelNode, ['--state', state, '--local-only', '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns', '--verbose', ...extra])
}
function file (name, bytes) {
  const dir = path.join(scratch, `f-${n++}`)
  mkdirSync(dir)
  const p = path.join(dir, name)
  writeFileSync(p, bytes)
  return p
}
const digest = (b) => ({ len: b.length, sha256: createHash('sha256').update(b).digest('hex') })
const after = (proc, seen, pred) => (e) => proc.events.indexOf(e) >= seen && pred(e)
async function ask (proc, line, pred, what, seconds = 60) {
  const seen = proc.events.length
  proc.p.stdin.write(line + '\n')
  return proc.waitFor(after(proc, seen, pred), what, seconds)
}
const sendClip = (node, peer, args, seconds = 120) =>
  ask(node, `send-clip ${peer} ${args}`, (e) => e.event === 'send-clip', `send-clip ${args}`, seconds)

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

await check('each answer of the Mac gives its outcome and its error text', async () => {
  const withCap = macKey()
  const without = macKey()
  const node = ourNode([withCap.id, without.id], ['--clip-stall-ms', '1500', '--clip-receipt-ms', '3000'])
  const macs = []
  try {
    const info = await node.ready
    const a = start(process.execPath, [mac, 'receive', info.addrs[0], '--key', withCap.key, '--caps', 'clip_receipt'])
    const b = start(process.execPath, [mac, 'receive', info.addrs[0], '--key', without.key])
    macs.push(a, b)
    await a.ready
    await b.ready
    // Our heartbeats bring back what each Mac announces.
    node.p.stdin.write('heartbeats\n')
    const beat = await node.waitFor((e) => e.event === 'heartbeat' && e.peer === withCap.id, 'the heartbeat of the Mac with receipts')
    assert.deepEqual(beat.caps, ['clip_receipt'])

    const text = file('note.txt', 'hello from the PC — ünïcode, "quotes"\n')
    const small = file('small.png', randomBytes(50000))
    const mid = file('mid.png', randomBytes(3000000))
    // Far more than js-libp2p's largest stream window (16 MiB) is left when the Mac resets halfway.
    const large = file('large.png', randomBytes(40000000))
    const R = { [withCap.id]: a, [without.id]: b }
    const cases = [
      { what: '0x01', to: withCap, answer: 'receipt', args: `text ${text}`, delivery: 1 },
      { what: 'closed, no receipts announced', to: without, answer: 'close', args: `image ${small}`, delivery: 0 },
      { what: 'closed, receipts announced', to: withCap, answer: 'close', args: `image ${small}`, delivery: 3, error: /^the other device didn't confirm it arrived$/ },
      { what: 'another byte', to: without, answer: 'byte', args: `text ${text}`, delivery: 0 },
      { what: 'another byte, receipts announced', to: withCap, answer: 'byte', args: `text ${text}`, delivery: 3, error: /^the other device didn't confirm it arrived$/ },
      { what: 'reset at once', to: without, answer: 'reset', args: `text ${text}`, delivery: 0, error: /^the other device didn't accept it: stream reset$/ },
      { what: 'reset halfway', to: without, answer: 'reset-half', args: `image ${large}`, delivery: 0, error: /^the connection was interrupted while sending: stream reset$/, noClip: true },
      { what: 'stops reading', to: without, answer: 'stop', args: `image ${mid}`, delivery: 0, error: /^the other device stopped receiving \(nothing moved for 1m0s\): i\/o deadline reached$/, noClip: true }
    ]
    for (const c of cases) {
      const m = R[c.to.id]
      await ask(m, `answer ${c.answer}`, (e) => e.event === 'answer', 'the answer set')
      const seen = m.events.length
      const r = await sendClip(node, c.to.id, c.args)
      assert.equal(r.delivery, c.delivery, `${c.what}: ${JSON.stringify(r)}`)
      if (c.error == null) {
        assert.deepEqual(r, { event: 'send-clip', ok: true, delivery: c.delivery, shadowed: false }, c.what)
      } else {
        assert.equal(r.ok, false, c.what)
        assert.match(r.error, c.error, c.what)
      }
      if (!c.noClip) {
        const got = await m.waitFor(after(m, seen, (e) => e.event === 'clip'), `${c.what}: the item at the Mac`)
        assert.equal(got.kind, c.args.split(' ')[0], c.what)
      }
    }
    // The refusals and outcomes as the log tells them.
    const log = await node.log()
    for (const re of [/clip: send kind=text size=<1K id=\w{12} from=\S+ to=\S+ → DELIVERED/,
      /→ WRITTEN \(no receipt — the other device's Tarnel predates it\)/,
      /→ UNCONFIRMED \(written in full; the other device sends receipts and sent none in 3s\)/,
      /→ REFUSED by the receiver after \d+ bytes: stream reset/,
      /→ FAILED writing after \d+\/\d+ bytes: the other device stopped receiving/]) assert.match(log, re)
  } finally {
    for (const m of macs) m.stop()
    node.stop()
  }
})

await check('our items read by Node\'s JSON and base64: the keys in order, the bytes exact', async () => {
  const k = macKey()
  const node = ourNode([k.id])
  let m
  try {
    const info = await node.ready
    m = start(process.execPath, [mac, 'receive', info.addrs[0], '--key', k.key])
    await m.ready
    const text = 'a line\nanother\t"quoted" \u00e9\u4e2d\u{1F600}'
    const img = randomBytes(7000)
    const one = randomBytes(1234)
    const folder = path.join(scratch, `dir-${n++}`)
    mkdirSync(path.join(folder, 'sub'), { recursive: true })
    writeFileSync(path.join(folder, 'sub', 'in.txt'), 'inside')
    const cases = [
      { args: `text ${file('t.txt', text)}`, keys: ['kind', 'text', 'from', 'cid'], text: digest(Buffer.from(text)) },
      { args: `image ${file('i.png', img)}`, keys: ['kind', 'data', 'from', 'cid'], data: digest(img) },
      { args: `files ${file('one.bin', one)} ${folder}`, keys: ['kind', 'files', 'from', 'cid'], fileKeys: [['name', 'isDir', 'data'], ['name', 'isDir', 'data']] }
    ]
    const none = digest(Buffer.alloc(0))
    for (const c of cases) {
      const seen = m.events.length
      const r = await sendClip(node, k.id, c.args)
      assert.deepEqual(r, { event: 'send-clip', ok: true, delivery: 1, shadowed: false })
      const got = await m.waitFor(after(m, seen, (e) => e.event === 'clip'), 'the item at the Mac')
      assert.deepEqual(got.keys, c.keys)
      assert.deepEqual(got.fileKeys, c.fileKeys ?? [])
      assert.ok(got.from.length > 0, 'our device name')
      assert.match(got.cid, /^[0-9a-f]{12}$/)
      assert.deepEqual(got.text, c.text ?? none)
      assert.deepEqual(got.data, c.data ?? none)
      if (c.fileKeys) {
        assert.deepEqual(got.files.map((f) => [f.name, f.isDir]), [['one.bin', false], [path.basename(folder), true]])
        assert.deepEqual({ len: got.files[0].len, sha256: got.files[0].sha256 }, digest(one))
        assert.ok(got.files[1].len > 0, 'the folder\'s archive')
      }
    }
  } finally {
    m?.stop()
    node.stop()
  }
})

await check('shadows: the inline bound at its edge, one byte over it, and two same-named files, fetched byte-exact', async () => {
  const k = macKey()
  const node = ourNode([k.id])
  let m
  try {
    const info = await node.ready
    m = start(process.execPath, [mac, 'receive', info.addrs[0], '--key', k.key, '--caps', 'clip_receipt'])
    await m.ready
    // 4·⌈n/3⌉ + 256 = 66,060,288 exactly.
    const edge = randomBytes(49545024)
    const cases = [
      { what: 'at the bound', args: `image ${file('edge.png', edge)}`, shadowed: false, kind: 'image', data: digest(edge) },
      { what: 'one byte over', args: `image ${file('over.png', Buffer.concat([edge, Buffer.of(7)]))}`, shadowed: true, pulled: [[/^Image \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png$/, digest(Buffer.concat([edge, Buffer.of(7)]))]] }
    ]
    const first = randomBytes(25000000)
    const second = randomBytes(25000001)
    cases.push({
      what: 'same-named files from two folders',
      args: `files ${file('report.bin', first)} ${file('report.bin', second)}`,
      shadowed: true,
      pulled: [['report.bin', digest(first)], ['report.bin', digest(second)]]
    })
    for (const c of cases) {
      const seen = m.events.length
      const r = await sendClip(node, k.id, c.args)
      assert.deepEqual(r, { event: 'send-clip', ok: true, delivery: 1, shadowed: c.shadowed }, c.what)
      const got = await m.waitFor(after(m, seen, (e) => e.event === 'clip'), `${c.what}: the item at the Mac`)
      if (!c.shadowed) {
        assert.equal(got.kind, c.kind)
        assert.deepEqual(got.data, c.data, c.what)
        continue
      }
      assert.equal(got.kind, 'files', c.what)
      assert.deepEqual(got.fileKeys, c.pulled.map(() => ['name', 'isDir', 'id', 'size']), c.what)
      const pulled = []
      for (let i = 0; i < c.pulled.length; i++) {
        pulled.push(await m.waitFor(after(m, seen, (e) => e.event === 'pulled' && !pulled.includes(e)), `${c.what}: fetch ${i}`, 120))
      }
      // Fetched one after the other, in the order of the item.
      c.pulled.forEach(([name, d], i) => {
        const p = pulled[i]
        assert.equal(p.outcome, 'ok', JSON.stringify(p))
        if (name instanceof RegExp) assert.match(p.name, name)
        else assert.equal(p.name, name)
        assert.equal(got.files[i].size, d.len)
        assert.deepEqual({ len: p.len, sha256: p.sha256 }, d, `${c.what}: entry ${i}`)
      })
    }
    assert.match(await node.log(), /clip: send kind=files count=2 size=>=1M id=\w{12} from=\S+ → too big to send inline \(63 MB encoded bound\) — offered as a shadow instead \(2 item\(s\)\)/)
  } finally {
    m?.stop()
    node.stop()
  }
})

rmSync(scratch, { recursive: true, force: true })
process.exit(failures ? 1 : 0)

// Connect by code and direct links of our node (tarnel-node) against js Macs
// on loopback: the Mac found through a js-libp2p Kademlia network (js-kad:
// @libp2p/kad-dht servers, js-kad/mac.mjs providing its code's record) and
// through the rendezvous stand-in (js/mac.mjs posting its entry over Node's
// https); a stale record whose Mac shows another code gives the wrong-code
// sentence, a code no one shows the no-device one. Direct links: ours,
// decoded by the js Mac with Node's base64url and @multiformats/multiaddr,
// names our device; the js Mac's link, parsed by ours, dials and pairs; our
// own link is refused, and so is a dial of an unpaired device's address.
//   node connect_interop.mjs PATH/TO/tarnel-node
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start } from './proc.mjs'
import { makeCert, startStub } from './rendezvous_stub.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const macJs = path.join(here, 'js', 'mac.mjs')
const scratch = mkdtempSync(path.join(tmpdir(), 'connect-interop-'))
// Stands in for a public interface address: offered in links, never dialled.
const IFACE = '/ip4/1.2.3.4/tcp/4001'

const WRONG_CODE = "wrong connecting code — re-check it's typed exactly as shown on the other device (the code changes if it's rotated or the app restarts)"
const NO_DEVICE = "no device found — make sure Tarnel / Orvane is open on the other device, both are on the same Wi-Fi (or 'Find each other automatically' is on for both), and Local Network access is granted"

let dirs = 0
async function ourNode (extra) {
  const state = path.join(scratch, `node-${dirs++}`)
  mkdirSync(state, { mode: 0o700 })
  const n = start(tarnelNode, ['--state', state, '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns', '--no-nat',
    '--no-report-loop', '--verbose', ...extra])
  n.hello = await n.ready
  return n
}
async function ask (proc, line, seconds = 60) {
  const seen = proc.events.length
  const name = line.split(' ')[0]
  proc.p.stdin.write(line + '\n')
  return proc.waitFor((e) => proc.events.indexOf(e) >= seen && (e.event === name || e.event === 'error'), `${name} answer`, seconds)
}
const decode = (link) => JSON.parse(execFileSync(process.execPath, [macJs, 'decode-link', link], { encoding: 'utf8' }))

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

const procs = []
const run = (bin, args) => { const p = start(bin, args); procs.push(p); return p }
const trusted = makeCert(scratch, 'trusted')
const stub = await startStub(trusted)
try {
  await check('through the DHT: the Mac providing its code\'s record is found and paired', async () => {
    const CODE = 'WXYZ-2345-6789'
    const js = run(process.execPath, [path.join(here, 'js-kad', 'dht.mjs'), 'network', '--nodes', '6'])
    const { nodes } = await js.ready
    const mac = run(process.execPath, [path.join(here, 'js-kad', 'mac.mjs'), '--code', CODE,
      '--bootstrap', nodes[2].addrs[0], '--bootstrap', nodes[3].addrs[0]])
    const m = await mac.ready
    const p = await ask(mac, 'provide')
    assert.equal(p.error, undefined, p.error)
    const ours = await ourNode(['--bootstrap', nodes[0].addrs[0], '--bootstrap', nodes[1].addrs[0]])
    procs.push(ours)
    // Searches until our routing table is filled and the record found; the
    // connect's own search then finds it too.
    let found = false
    for (let i = 0; i < 10 && !found; i++) {
      const f = await ask(ours, `find-code ${CODE} 20000`)
      found = f.peers.some((x) => x.id === m.peerId)
      if (!found) await ask(mac, 'provide')
    }
    assert.ok(found, 'the record was never found')
    const r = await ask(ours, `connect-code ${CODE.toLowerCase()} 40000`)
    assert.deepEqual([r.ok, r.peer, r.name, r.reason, r.error], [true, m.peerId, 'Test Mac', '', undefined])
    await mac.waitFor((e) => e.event === 'paired' && e.peer === ours.hello.peerId, 'the Mac\'s pairing')
    const log = await ours.log()
    assert.match(log, /connect-by-code: DHT found \S+ \S+ advertising the code — addrs \[\d+: lan=\d+ public=0 circuit=0\]/)
    assert.match(log, /connect-by-code: SUCCESS with \S+ \S+ \("Test Mac"\)/)
  })

  process.env.TARNEL_RENDEZVOUS_URL = stub.url
  const broker = ['--bootstrap', 'none', '--autodetect', '--https-ca', trusted.cert]
  await check('through the rendezvous service: found and paired; a stale record gives the wrong code; no one gives no device', async () => {
    const CODE = 'QRST-UVWX-YZ23'
    const mac = run(process.execPath, [macJs, 'respond', '--code', CODE, '--rendezvous', stub.url, '--ca', trusted.cert])
    const m = await mac.ready
    const ours = await ourNode(broker)
    procs.push(ours)
    const r = await ask(ours, `connect-code ${CODE} 20000`)
    assert.deepEqual([r.ok, r.peer, r.name, r.reason], [true, m.peerId, 'Test Mac', ''])
    assert.match(await ours.log(), /connect-by-code: rendezvous broker found \S+ \S+ — addrs \[1: lan=1 public=0 circuit=0\]/)

    // A record left under a code the Mac no longer shows.
    const STALE = 'ABCD-EFGH-JKMN'
    const other = run(process.execPath, [macJs, 'respond', '--code', 'HJKM-NPQR-STUV', '--rendezvous', stub.url,
      '--ca', trusted.cert, '--rendezvous-code', STALE])
    await other.ready
    const w = await ask(ours, `connect-code ${STALE} 3000`)
    assert.deepEqual([w.ok, w.peer, w.name, w.reason, w.error], [false, '', '', 'wrong-code', WRONG_CODE])

    const none = await ask(ours, 'connect-code 2345-6789-ABCD 1500')
    assert.deepEqual([none.ok, none.reason, none.error], [false, '', NO_DEVICE])
    // One job at a time: a second start while one runs is refused.
    ours.p.stdin.write('connect-code 2345-6789-ABCD 1500\n')
    const busy = await ask(ours, 'connect-code 2345-6789-ABCD 1500')
    assert.deepEqual([busy.ok, busy.error], [false, 'a connect is already running'])
    await ours.waitFor((e) => e.event === 'connect-code' && e.reason === '' && e.error === NO_DEVICE && ours.events.indexOf(e) > ours.events.indexOf(busy), 'the running job\'s end')
  })

  await check('direct links: ours names our device; the Mac\'s dials and pairs; our own and an unpaired address are refused', async () => {
    const ours = await ourNode(['--bootstrap', 'none', '--iface-addr', IFACE])
    procs.push(ours)
    const id = ours.hello.peerId
    const l = await ask(ours, 'direct-link')
    assert.equal(l.ok, true)
    const d = decode(l.link)
    assert.equal(d.padded, false)
    assert.deepEqual(d.keys, ['id', 'name', 'addrs'])
    assert.equal(d.payload.id, id)
    assert.ok(d.payload.name.length > 0)
    assert.deepEqual(d.payload.addrs, [`${IFACE}/p2p/${id}`])
    assert.deepEqual(d.addrs.map((a) => [a.text, a.peer]), [[`${IFACE}/p2p/${id}`, id]])

    const own = await ask(ours, `dial-pair ${l.link} ABCD-EFGH-JKMN`)
    assert.deepEqual([own.ok, own.error], [false, 'that link points back at this device'])

    const CODE = 'MNPQ-RSTU-VWXY'
    const mac = run(process.execPath, [macJs, 'respond', '--code', CODE])
    const m = await mac.ready
    const early = await ask(ours, `dial-addr ${m.addrs[0]}`)
    assert.deepEqual([early.ok, early.error],
      [false, "that address is for a device you haven't paired yet — use Pair / Connect by address first"])
    const wrong = await ask(ours, `dial-pair ${m.link} ABCD-EFGH-JKMN`)
    assert.deepEqual([wrong.ok, wrong.error], [false, 'wrong connecting code'])
    const r = await ask(ours, `dial-pair   ${m.link}   ${CODE}`)
    assert.deepEqual([r.ok, r.peer, r.name, r.error], [true, m.peerId, 'Test Mac', undefined])
    await mac.waitFor((e) => e.event === 'paired' && e.peer === id, 'the Mac\'s pairing')
    const again = await ask(ours, `dial-addr ${m.link}`)
    assert.deepEqual([again.ok, again.peer], [true, m.peerId])
  })
} catch (e) {
  failures++
  console.log(`FAIL setup\n${e.stack}`)
} finally {
  for (const p of procs) p.stop()
  stub.close()
  rmSync(scratch, { recursive: true, force: true })
}
process.exit(failures ? 1 : 0)

// The checks of connect_netns_test.sh, which made the namespaces: ours
// (tarnel-node) in NSA, js Macs (js-mdns/mac_mdns.mjs) in NSB, each found
// only by multicast DNS.
//   - a Mac that rejects the code is tried once, and alone gives the
//     "couldn't reach the device with that code" sentence;
//   - while we connect by code to a Mac that shows it, a paired Mac (on our
//     trust list, sighted, holding a connection) whose pairing window is
//     closed keeps its connection: it sees pair streams closed by itself,
//     never its connection closed by us, and a clipboard item sent to it
//     meanwhile arrives;
//   - our direct link, decoded by the js Mac with Node's base64url and
//     @multiformats/multiaddr: our id and name, four public addresses, QUIC first.
//   node connect_netns.mjs TARNEL_NODE NSA NSB INTEROP_DIR
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start, sleep } from '../interop/proc.mjs'

const [tarnelNode, nsa, nsb, interop] = process.argv.slice(2)
const macJs = path.join(interop, 'js', 'mac.mjs')
const macMdns = path.join(interop, 'js-mdns', 'mac_mdns.mjs')
const scratch = mkdtempSync(path.join(tmpdir(), 'connect-netns-'))
const procs = []
const inNs = (ns, bin, args) => { const p = start('ip', ['netns', 'exec', ns, bin, ...args]); procs.push(p); return p }
const mac = (args) => inNs(nsb, process.execPath, [macMdns, '--listen', '/ip4/10.77.0.2/tcp/0', ...args])
async function ask (proc, line, seconds = 60) {
  const seen = proc.events.length
  const name = line.split(' ')[0]
  proc.p.stdin.write(line + '\n')
  return proc.waitFor((e) => proc.events.indexOf(e) >= seen && (e.event === name || e.event === 'error'), `${name} answer`, seconds)
}
const shortPeer = (id) => id.length <= 8 ? id : 'Device ' + id.slice(-6)
const count = (text, s) => text.split(s).length - 1
const NOT_REACHED = "couldn't reach the device with that code — make sure both are on the same Wi-Fi (no VPN, guest network, or AP/client isolation), the other device is still showing this exact code, then try again"

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

try {
  // Mac A's identity, on our trust list before our node starts.
  const keyA = path.join(scratch, 'mac-a.key')
  const idA = JSON.parse(execFileSync(process.execPath, [path.join(interop, 'js', 'peer.mjs'), 'keygen', keyA], { encoding: 'utf8' })).peerId
  const state = path.join(scratch, 'node')
  mkdirSync(state, { mode: 0o700 })
  writeFileSync(path.join(state, 'pinned.json'), JSON.stringify([idA]), { mode: 0o600 })
  process.env.TARNEL_DEBUG = '1'
  const ours = inNs(nsa, tarnelNode, ['--state', state, '--listen', '/ip4/0.0.0.0/tcp/0', '--listen', '/ip4/0.0.0.0/udp/0/quic-v1',
    '--no-nat', '--bootstrap', 'none', '--no-report-loop', '--verbose'])
  const hello = await ours.ready
  const ourTcp = hello.addrs.find((a) => a.startsWith('/ip4/10.77.0.1/tcp/'))
  assert.ok(ourTcp, `our addresses: ${hello.addrs}`)

  await check('a sighted Mac that rejects the code is tried once and gives the couldn\'t-reach sentence', async () => {
    const b = mac(['--code', 'ABCD-EFGH-JKMN'])
    const mb = await b.ready
    const r = await ask(ours, 'connect-code ABCD-EFGH-JKMP 6000')
    assert.deepEqual([r.ok, r.reason, r.error], [false, '', NOT_REACHED + ' (the connection reported: wrong connecting code)'])
    const log = await ours.log()
    assert.equal(count(log, `connect-by-code: ${shortPeer(mb.peerId)} pair error (viaDHT=false): wrong connecting code`), 1, log)
    b.stop()
  })

  await check('connecting by code to a sighted Mac leaves a paired Mac\'s connection alone', async () => {
    const a = mac(['--code', 'HJKM-NPQR-STUV', '--key', keyA, '--closed', '--dial', ourTcp])
    await a.ready
    await a.waitFor((e) => e.connected !== undefined, 'Mac A\'s connection')
    const held = a.events.find((e) => e.connected === true)
    assert.ok(held, JSON.stringify(a.events))
    const CODE = 'WXYZ-2345-6789'
    const seen = ours.events.length
    ours.p.stdin.write(`connect-code ${CODE} 40000\n`)
    // Tried in two passes: with its link torn down after the first, the
    // second would have found it closed.
    for (let i = 0; i < 600 && a.events.filter((e) => e.event === 'closed-window').length < 2; i++) await sleep(50)
    assert.ok(a.events.filter((e) => e.event === 'closed-window').length >= 2, 'Mac A was not tried twice')
    // A clipboard item sent to Mac A meanwhile arrives, with its receipt.
    const clipFile = path.join(scratch, 'clip.txt')
    writeFileSync(clipFile, 'sent while connecting by code')
    const sent = await ask(ours, `send-clip ${idA} text ${clipFile}`)
    assert.equal(sent.ok, true, JSON.stringify(sent))
    await a.waitFor((e) => e.event === 'clip' && e.text === 'sent while connecting by code', 'the item at Mac A')
    const c = mac(['--code', CODE])
    const mc = await c.ready
    const r = await ours.waitFor((e) => e.event === 'connect-code' && ours.events.indexOf(e) >= seen, 'the connect\'s end', 45)
    assert.deepEqual([r.ok, r.peer, r.name, r.reason], [true, mc.peerId, 'Test Mac', ''])
    await sleep(300)
    assert.deepEqual(a.events.filter((e) => e.event === 'closed' && e.id === held.id), [], 'Mac A\'s connection was closed')
    const peers = await ask(ours, 'peers')
    const pa = peers.peers.find((p) => p.id === idA)
    assert.ok(pa && pa.conns >= 1 && pa.paired, JSON.stringify(peers))
    assert.match(await ours.log(), /pair: code pairing with \S+ ended on a link in use \(.*\) — not retried/)
  })

  await check('our direct link: our id and name, at most four public addresses, QUIC first', async () => {
    const l = await ask(ours, 'direct-link')
    assert.equal(l.ok, true)
    const d = JSON.parse(execFileSync(process.execPath, [macJs, 'decode-link', l.link], { encoding: 'utf8' }))
    assert.deepEqual(d.keys, ['id', 'name', 'addrs'])
    assert.equal(d.padded, false)
    assert.equal(d.payload.id, hello.peerId)
    assert.ok(d.payload.name.length > 0)
    assert.equal(d.addrs.length, 4, JSON.stringify(d.addrs))
    const quic = d.addrs.map((a) => a.quic)
    assert.ok(quic[0] && !quic[3], `QUIC first: ${JSON.stringify(d.addrs)}`)
    assert.deepEqual(quic, [...quic].sort((x, y) => y - x), `QUIC first: ${JSON.stringify(d.addrs)}`)
    for (const a of d.addrs) {
      assert.equal(a.peer, hello.peerId)
      assert.match(a.text, /^\/ip4\/11\.(78|79|80)\.0\.1\//)
    }
  })
} catch (e) {
  failures++
  console.log(`FAIL setup\n${e.stack}`)
} finally {
  for (const p of procs) p.stop()
  await sleep(200)
  rmSync(scratch, { recursive: true, force: true })
}
process.exit(failures ? 1 : 0)

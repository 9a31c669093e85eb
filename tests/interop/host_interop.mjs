// Our host against js-libp2p on loopback, both directions, over TCP (js-libp2p 3)
// and QUIC v1 (@chainsafe/libp2p-quic on js-libp2p 2, when installed): identify
// each way, ping, a 64 MiB echo on several concurrent streams, identity keys
// read by the other side, and multiaddr text/binary agreement on a table.
//   node host_interop.mjs PATH/TO/p2p-peer [--echo-mib N]
// (N MiB per echo stream, 64 unless given: the Windows build under wine passes
// less, since wine's sockets are slower.)
import { spawn, execFileSync } from 'node:child_process'
import { createInterface } from 'node:readline'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'

const ours = path.resolve(process.argv[2])
const echoArg = process.argv.indexOf('--echo-mib')
const ECHO_MIB = echoArg > 0 ? Number(process.argv[echoArg + 1]) : 64
const here = path.dirname(new URL(import.meta.url).pathname)
// 'js' is the TCP peer, 'jsq' the QUIC one.
const jsPeers = { js: path.join(here, 'js', 'peer.mjs'), jsq: path.join(here, 'js-quic', 'peer.mjs') }
const haveQuic = existsSync(path.join(here, 'js-quic', 'node_modules'))
const command = (who, args) => who === 'ours' ? [ours, args] : [process.execPath, [jsPeers[who], ...args]]
// Ours listens on TCP and QUIC at once, so each js peer dials the same listener.
const OURS_LISTEN = ['--listen', '/ip4/127.0.0.1/tcp/0', '--listen', '/ip4/127.0.0.1/udp/0/quic-v1']
const run = (who, args, input) => {
  const [bin, a] = command(who, args)
  try {
    return execFileSync(bin, a, { encoding: 'utf8', input, timeout: 180000, maxBuffer: 1 << 24 })
  } catch (e) {
    // What the peer said is the useful part of a failure.
    e.message += `\nstdout: ${e.stdout ?? ''}\nstderr: ${e.stderr ?? ''}`
    throw e
  }
}
const lines = (out) => out.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l))

function listen (who, extra = []) {
  const [bin, a] = command(who, ['listen', ...(who === 'ours' ? OURS_LISTEN : []), ...extra])
  const p = spawn(bin, a, { stdio: ['pipe', 'pipe', 'inherit'] })
  const events = []
  let first
  const ready = new Promise((resolve, reject) => {
    p.once('exit', (c) => reject(new Error(`${who} listener exited ${c}`)))
    createInterface({ input: p.stdout }).on('line', (l) => {
      const j = JSON.parse(l)
      if (first === undefined) { first = j; resolve(j) } else events.push(j)
    })
  })
  // Sends a command line and waits for the next event of that name.
  const ask = async (cmd, event) => {
    const seen = events.length
    p.stdin.write(cmd + '\n')
    for (let i = 0; i < 100; i++) {
      const e = events.slice(seen).find((x) => x.event === event)
      if (e) return e
      await sleep(50)
    }
    throw new Error(`no ${event} event after ${cmd}`)
  }
  return { p, ready, events, ask, stop: () => { p.stdin.end(); p.kill('SIGTERM') } }
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const runFails = (who, args) => {
  try { run(who, args); return null } catch (e) { return e }
}

const ECHO = '/tarnel-test/echo/1.0.0'
let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

const pairs = [['ours', 'js', 'tcp'], ['js', 'ours', 'tcp']]
if (haveQuic) pairs.push(['ours', 'jsq', 'quic-v1'], ['jsq', 'ours', 'quic-v1'])
else console.log('skip QUIC against js: tests/interop/js-quic is not installed (scripts/setup)')
for (const [dialer, listener, transport] of pairs) {
  await check(`${dialer} dials ${listener} over ${transport}: identify both ways, ping, 4 × ${ECHO_MIB} MiB echo`, async () => {
    const l = listen(listener)
    try {
      const info = await l.ready
      const prefix = transport === 'tcp' ? '/ip4/127.0.0.1/tcp/' : '/ip4/127.0.0.1/udp/'
      const addr = info.addrs.find((a) => a.startsWith(prefix) && (transport === 'tcp' || a.includes('/quic-v1')))
      assert.ok(addr, `no loopback address in ${JSON.stringify(info.addrs)}`)
      const [r] = lines(run(dialer, ['dial', addr, '--echo', String(ECHO_MIB << 20), '--streams', '4']))
      assert.equal(r.remotePeer, info.peerId)
      // js reports whole milliseconds, so a loopback ping may read 0.
      assert.ok(typeof r.rttMs === 'number' && r.rttMs >= 0, 'ping rtt')
      assert.ok(r.identify.protocols.includes(ECHO), `dialer saw protocols ${r.identify.protocols}`)
      assert.ok(r.identify.protocols.includes('/ipfs/ping/1.0.0'))
      assert.ok(r.identify.listenAddrs.length > 0, 'dialer saw listen addresses')
      assert.equal(r.match, true)
      assert.equal(r.echoed, 4 * (ECHO_MIB << 20))
      // The listener identified the dialer as well.
      for (let i = 0; i < 100 && !l.events.some((e) => e.event === 'identify' && e.peer === r.peerId); i++) {
        await new Promise((resolve) => setTimeout(resolve, 50))
      }
      const ev = l.events.find((e) => e.event === 'identify' && e.peer === r.peerId)
      assert.ok(ev, 'listener saw identify of the dialer')
      assert.ok(ev.protocols.includes('/ipfs/id/1.0.0'), `listener saw protocols ${ev.protocols}`)
    } finally {
      l.stop()
    }
  })
}

await check('a js peer refused by our gater after the handshake fails its dial and leaves no connection', async () => {
  const l = listen('ours', ['--refuse-inbound'])
  try {
    const info = await l.ready
    const err = runFails('js', ['dial', info.addrs.find((a) => a.includes('/tcp/')), '--timeout', '20'])
    assert.ok(err, 'the js dial should fail')
    await sleep(300) // the listener's lines are read once the event loop runs again
    const refused = l.events.find((e) => e.event === 'refused')
    assert.ok(refused, 'our gater was asked at the secured stage')
    const stats = await l.ask('stats', 'stats')
    assert.equal(stats.conns, 0)
  } finally {
    l.stop()
  }
})

await check('bandwidth counted for a 64 MiB echo from js matches the bytes moved', async () => {
  const l = listen('ours')
  try {
    const info = await l.ready
    const n = 64 << 20
    const [r] = lines(run('js', ['dial', info.addrs.find((a) => a.includes('/tcp/')), '--echo', String(n)]))
    assert.equal(r.match, true)
    const stats = await l.ask('stats', 'stats')
    assert.equal(stats.echoIn, n)
    assert.equal(stats.echoOut, n)
    // Everything else on the connection (identify, ping, negotiation) is small.
    assert.ok(stats.in >= n && stats.in < n + 64 * 1024, `in ${stats.in}`)
    assert.ok(stats.out >= n && stats.out < n + 64 * 1024, `out ${stats.out}`)
  } finally {
    l.stop()
  }
})

await check('identity keys: each side reads the other\'s "identity.key"', () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'keys-'))
  try {
    for (const [writer, reader] of [['ours', 'js'], ['js', 'ours']]) {
      const f = path.join(dir, `${writer}.key`)
      const [w] = lines(run(writer, ['keygen', f]))
      const [r] = lines(run(reader, ['keyid', f]))
      assert.match(w.peerId, /^12D3KooW/)
      assert.equal(r.peerId, w.peerId, `${reader} read ${writer}'s key`)
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

await check('multiaddr text and bytes agree with @multiformats/multiaddr', () => {
  const table = [
    '/ip4/127.0.0.1/tcp/4001',
    '/ip4/0.0.0.0/udp/0/quic-v1',
    '/ip6/::/tcp/0',
    '/ip6/2001:db8::1/udp/443/quic',
    '/ip6zone/eth0/ip6/fe80::1/tcp/22',
    '/dns/example.com/tcp/443',
    '/dns4/a.example/tcp/1',
    '/dns6/b.example/udp/2/quic-v1',
    '/dnsaddr/bootstrap.libp2p.io',
    '/ip4/1.2.3.4/tcp/5/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA',
    '/ip4/1.2.3.4/tcp/5/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC',
    '/ip4/1.2.3.4/udp/5/webrtc-direct/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g',
    '/ip4/1.2.3.4/tcp/443/tls/sni/a.example/ws',
    '/ip4/1.2.3.4/tcp/80/wss'
  ].join('\n') + '\n'
  const a = lines(run('ours', ['maddr'], table))
  const b = lines(run('js', ['maddr'], table))
  assert.equal(a.length, b.length)
  for (let i = 0; i < a.length; i++) {
    assert.equal(a[i].error, undefined, `ours failed on ${a[i].text}: ${a[i].error}`)
    assert.equal(a[i].bytes, b[i].bytes, `bytes of ${a[i].text}`)
    assert.equal(a[i].back, b[i].back, `text of ${a[i].text}`)
  }
  const hex = b.map((x) => x.bytes).join('\n') + '\n'
  const fromHex = lines(run('ours', ['maddr-bytes'], hex))
  fromHex.forEach((x, i) => assert.equal(x.text, b[i].back))
})

process.exit(failures ? 1 : 0)

// Our node (tarnel-node) against a rendezvous service stand-in
// (rendezvous_stub.mjs: Node's https module on 127.0.0.1, certificates made
// here by openssl), reached through libcurl: the namespaces agree with
// coreutils' sha256sum and base32; the exact requests; nothing posted with
// automatic detection off; the code namespace posted while pairing is open;
// look-ups that drop our own entry and an entry with an address lacking
// "/p2p/"; a served relay list written to "relays.txt", a 404 or a foreign
// body leaving it alone; a silent service cut at the request limit; an
// untrusted certificate refused.
//   node rendezvous_interop.mjs PATH/TO/tarnel-node
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start } from './proc.mjs'
import { makeCert, startStub } from './rendezvous_stub.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const peerJs = path.join(here, 'js', 'peer.mjs')
const scratch = mkdtempSync(path.join(tmpdir(), 'rendezvous-interop-'))
const CODE = 'ABCD-EFGH-JKMN'
// Stands in for a public interface address: listed in entries, never dialled.
const IFACE = '/ip4/1.2.3.4/tcp/4001'

// "qxtarnel1-" and base32 of the first 16 bytes of SHA-256(label + text), by coreutils.
function namespace (label, text) {
  const hex = execFileSync('sha256sum', { input: label + text, encoding: 'utf8' }).slice(0, 32)
  const b32 = execFileSync('base32', { input: Buffer.from(hex, 'hex'), encoding: 'utf8' })
  return 'qxtarnel1-' + b32.trim().replace(/=+$/, '')
}
const codeNs = (code) => namespace('orvane-tarnel/v1/', code.replace(/[-\s]/g, '').toUpperCase())
const peerNs = (id) => namespace('orvane-tarnel/peer/v1/', id)

let dirs = 0
async function ourNode (url, extra = []) {
  const state = path.join(scratch, `node-${dirs++}`)
  mkdirSync(state, { mode: 0o700 })
  process.env.TARNEL_RENDEZVOUS_URL = url
  process.env.TARNEL_DEBUG = '1'
  const n = start(tarnelNode, ['--state', state, '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns', '--no-nat',
    '--bootstrap', 'none', '--no-report-loop', '--iface-addr', IFACE, '--https-ca', trusted.cert, '--verbose', ...extra])
  n.state = state
  n.hello = await n.ready
  return n
}
async function ask (proc, line) {
  const seen = proc.events.length
  const name = line.split(' ')[0]
  proc.p.stdin.write(line + '\n')
  return proc.waitFor((e) => proc.events.indexOf(e) >= seen && (e.event === name || e.event === 'error'), `${name} answer`)
}
const relaysTxt = (n) => existsSync(path.join(n.state, 'relays.txt')) ? readFileSync(path.join(n.state, 'relays.txt'), 'utf8') : undefined
const jsId = () => JSON.parse(execFileSync(process.execPath, [peerJs, 'keygen', path.join(scratch, `k${dirs++}`)], { encoding: 'utf8' })).peerId

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

const trusted = makeCert(scratch, 'trusted')
const stub = await startStub(trusted)
const nodes = []
try {
  await check('namespaces agree with sha256sum and base32', async () => {
    assert.equal(codeNs('abcd-efgh-jkmn'), 'qxtarnel1-GXTNCGN7VKD4VDQIGVGWAQWF4I')
    const n = await ourNode(stub.url)
    nodes.push(n)
    stub.take()
    await ask(n, 'report')
    assert.deepEqual(stub.take(), [], 'posted with automatic detection off')
    const r = await ask(n, `lookup-code ${CODE}`)
    assert.deepEqual(r.peers, [])
    assert.deepEqual(stub.take().map((q) => [q.method, q.key]), [['GET', codeNs(CODE)]])
  })

  let node
  await check('with automatic detection: the exact request, under the code namespace too while pairing is open', async () => {
    node = await ourNode(stub.url, ['--autodetect', '--code', CODE, '--pairing-open'])
    nodes.push(node)
    stub.take()
    await ask(node, 'report')
    const reqs = stub.take()
    assert.deepEqual(reqs.map((r) => [r.method, r.key]), [['POST', peerNs(node.hello.peerId)], ['POST', codeNs(CODE)]])
    const id = node.hello.peerId
    const entry = JSON.parse(reqs[0].body)
    assert.deepEqual(Object.keys(entry), ['peer', 'addrs', 'appid', 'name', 'product', 'version', 'os'])
    assert.equal(reqs[0].body, JSON.stringify({
      peer: id,
      addrs: [`${IFACE}/p2p/${id}`],
      appid: readFileSync(path.join(node.state, 'appid'), 'utf8').trim(),
      name: entry.name,
      product: 'tarnel',
      version: entry.version,
      os: 'windows'
    }))
    assert.ok(entry.name.length > 0 && /^\d+\.\d+\.\d+$/.test(entry.version), reqs[0].body)
    const port = stub.url.split(':').pop()
    assert.equal(reqs[0].url, `/api/tarnel/rendezvous?key=${peerNs(id)}`)
    assert.deepEqual(reqs[0].rawHeaders, ['Host', `127.0.0.1:${port}`, 'Accept', '*/*',
      'Content-Type', 'application/json', 'Content-Length', String(Buffer.byteLength(reqs[0].body))])
    assert.equal(reqs[1].body, reqs[0].body)

    const closed = await ask(node, 'pairing close')
    assert.deepEqual([closed.open, closed.advertising], [false, false])
    await ask(node, 'report')
    assert.deepEqual(stub.take().map((r) => r.key), [peerNs(id)])
  })

  await check('look-ups: our own entry and an entry with an address lacking /p2p/ yield nothing; the relay list is written', async () => {
    const mac = jsId()
    const odd = jsId()
    const relay = jsId()
    // Ours is already stored under the code namespace by the report above.
    assert.ok(stub.entries.get(codeNs(CODE)).some((e) => e.peer === node.hello.peerId))
    stub.entries.get(codeNs(CODE)).push(
      { peer: mac, addrs: [`/ip4/127.0.0.1/tcp/4101/p2p/${mac}`, `/ip4/127.0.0.1/udp/4101/quic-v1/p2p/${mac}`], t: 1 },
      { peer: odd, addrs: [`/ip4/127.0.0.1/tcp/4102/p2p/${odd}`, '/ip4/127.0.0.1/tcp/4103'], t: 1 })
    stub.relays = `/ip4/127.0.0.1/tcp/4200/p2p/${relay}`
    const r = await ask(node, `lookup-code ${CODE.toLowerCase()}`)
    assert.deepEqual(r.peers, [{ id: mac, addrs: ['/ip4/127.0.0.1/tcp/4101', '/ip4/127.0.0.1/udp/4101/quic-v1'] }])
    assert.equal(relaysTxt(node), stub.relays)

    const before = relaysTxt(node)
    stub.relays = `/ip4/127.0.0.1/tcp/4300/p2p/${relay}`
    for (const mode of ['404', 'foreign']) {
      stub.mode = mode
      const r = await ask(node, `lookup-code ${CODE}`)
      assert.deepEqual(r.peers, [], mode)
      assert.equal(relaysTxt(node), before, mode)
    }
    stub.mode = 'ok'
    stub.relays = ''
    await ask(node, `lookup-code ${CODE}`)
    assert.equal(relaysTxt(node), before, 'an empty served list keeps the one in effect')
    // What a look-up returned is in the address book.
    const book = await ask(node, `addrs ${mac}`)
    assert.ok(book.addrs.includes('/ip4/127.0.0.1/tcp/4101'), `address book: ${book.addrs}`)
  })

  await check('an empty served list still marks the served list applied; 404 and foreign bodies do not', async () => {
    const n = await ourNode(stub.url)
    nodes.push(n)
    for (const mode of ['404', 'foreign']) {
      stub.mode = mode
      await ask(n, `lookup-code ${CODE}`)
    }
    stub.mode = 'ok'
    assert.deepEqual(await ask(n, 'relays'), { event: 'relays', raw: '', applied: false })
    stub.relays = ''
    await ask(n, `lookup-code ${CODE}`)
    assert.deepEqual(await ask(n, 'relays'), { event: 'relays', raw: '', applied: true })
    assert.equal(relaysTxt(n), undefined)
  })

  await check('a silent service is cut at the request limit', async () => {
    const n = await ourNode(stub.url, ['--rendezvous-timeout-ms', '1500'])
    nodes.push(n)
    stub.mode = 'never'
    const r = await ask(n, `lookup-code ${CODE}`)
    stub.mode = 'ok'
    assert.deepEqual(r.peers, [])
  })

  await check('an untrusted certificate is refused', async () => {
    const other = await startStub(makeCert(scratch, 'untrusted'))
    try {
      const n = await ourNode(other.url, ['--autodetect'])
      nodes.push(n)
      await ask(n, 'report')
      const r = await ask(n, `lookup-code ${CODE}`)
      assert.deepEqual(r.peers, [])
      assert.deepEqual(other.take(), [], 'a request passed the TLS handshake')
    } finally {
      other.close()
    }
  })
} catch (e) {
  failures++
  console.log(`FAIL setup\n${e.stack}`)
} finally {
  for (const n of nodes) n.stop()
  stub.close()
  rmSync(scratch, { recursive: true, force: true })
}
process.exit(failures ? 1 : 0)

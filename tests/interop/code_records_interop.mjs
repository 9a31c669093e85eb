// Code records of our node (tarnel-node) on a js-libp2p Kademlia network on
// loopback (js-kad/dht.mjs: @libp2p/kad-dht servers): with a code and
// pairing open, a js client finds our record under the key it computes from
// the code's namespace and reaches us at the addresses found; a js Mac
// (js-kad/mac.mjs, js/mac.mjs's pairing responder) provides the record of
// the code it shows, which ours finds (never itself), keeps the addresses of
// and pairs with, and finds our record by the namespace it computes itself;
// ours finds a js peer by its id; closing pairing stops the advertisement.
//   node code_records_interop.mjs PATH/TO/tarnel-node
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start, sleep } from './proc.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const scratch = mkdtempSync(path.join(tmpdir(), 'code-records-interop-'))
const OUR_CODE = 'ABCD-EFGH-JKMN'
const MAC_CODE = 'WXYZ-2345-6789'

// "qxtarnel1-" and base32 of the first 16 bytes of SHA-256, by coreutils.
function codeNs (code) {
  const text = 'orvane-tarnel/v1/' + code.replace(/[-\s]/g, '').toUpperCase()
  const hex = execFileSync('sha256sum', { input: text, encoding: 'utf8' }).slice(0, 32)
  return 'qxtarnel1-' + execFileSync('base32', { input: Buffer.from(hex, 'hex'), encoding: 'utf8' }).trim().replace(/=+$/, '')
}
const bare = (a) => a.replace(/\/p2p\/[^/]+$/, '')
async function ask (proc, line) {
  const seen = proc.events.length
  const name = line.split(' ')[0]
  proc.p.stdin.write(line + '\n')
  return proc.waitFor((e) => proc.events.indexOf(e) >= seen && (e.event === name || e.event === 'error'), `${name} answer`)
}
const count = (text, s) => text.split(s).length - 1

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

const js = start(process.execPath, [path.join(here, 'js-kad', 'dht.mjs'), 'network', '--nodes', '6'])
let ours, mac
try {
  const { nodes } = await js.ready
  const jsAsk = async (line) => {
    const r = await ask(js, line)
    assert.equal(r.error, undefined, `js ${line}: ${r.error}`)
    return r
  }
  const state = path.join(scratch, 'node')
  mkdirSync(state, { mode: 0o700 })
  process.env.TARNEL_DEBUG = '1'
  ours = start(tarnelNode, ['--state', state, '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns', '--no-nat',
    '--no-report-loop', '--bootstrap', nodes[0].addrs[0], '--bootstrap', nodes[1].addrs[0], '--code', OUR_CODE, '--verbose'])
  const hello = await ours.ready

  await check('with pairing open, a js client finds our record under its own key and reaches us', async () => {
    // A record provided before the bootstrap has filled the routing table
    // fails and waits 2 minutes: open the window again until one is provided.
    let provided = false
    for (let i = 0; i < 40 && !provided; i++) {
      const log = await ours.log()
      const before = count(log, 'advert: code record not provided')
      const r = await ask(ours, 'pairing open')
      assert.deepEqual([r.open, r.advertising], [true, true])
      for (let j = 0; j < 100; j++) {
        const now = await ours.log()
        if (now.includes('advert: code record provided')) { provided = true; break }
        if (count(now, 'advert: code record not provided') > before) break
      }
      if (!provided) await ask(ours, 'pairing close')
      await sleep(200)
    }
    assert.ok(provided, 'no record provided: ' + (await ours.log()).split('\n').filter((l) => l.includes('advert')).join('\n'))
    const r = await jsAsk(`find-providers ${codeNs(OUR_CODE)}`)
    assert.equal(r.providers.length, 1)
    assert.equal(r.providers[0].peerId, hello.peerId)
    assert.ok(r.providers[0].addrs.includes(bare(hello.addrs[0])), `addresses ${r.providers[0].addrs}`)
    assert.equal(r.pinged, true)
  })

  await check('ours finds the Mac by the code it shows, keeps its addresses and pairs with it there', async () => {
    mac = start(process.execPath, [path.join(here, 'js-kad', 'mac.mjs'), '--code', MAC_CODE,
      '--bootstrap', nodes[2].addrs[0], '--bootstrap', nodes[3].addrs[0]])
    const m = await mac.ready
    const p = await ask(mac, 'provide')
    assert.equal(p.error, undefined, p.error)
    assert.equal(p.namespace, codeNs(MAC_CODE))
    const r = await ask(ours, `find-code ${MAC_CODE.toLowerCase()} 30000`)
    assert.deepEqual(r.peers.map((x) => x.id), [m.peerId])
    assert.ok(r.peers[0].addrs.includes(bare(m.addrs[0])), `addresses ${r.peers[0].addrs}`)
    const book = await ask(ours, `addrs ${m.peerId}`)
    assert.ok(book.addrs.includes(bare(m.addrs[0])), `address book: ${book.addrs}`)
    const paired = await ask(ours, `pair ${r.peers[0].addrs[0]}/p2p/${m.peerId} ${MAC_CODE}`)
    assert.deepEqual([paired.ok, paired.name, paired.error], [true, 'Test Mac', undefined])
    await mac.waitFor((e) => e.event === 'paired' && e.peer === hello.peerId, 'the Mac\'s pairing')
    // The pairing closed the window, and with it our advertisement.
    const after = await ask(ours, 'pairing')
    assert.deepEqual([after.open, after.advertising], [false, false])
    // Our own code's search finds only us, whom it skips.
    const self = await ask(ours, `find-code ${OUR_CODE} 30000`)
    assert.deepEqual(self.peers, [])
  })

  await check('the Mac finds our record under the key it computes itself', async () => {
    const r = await ask(mac, `find ${OUR_CODE}`)
    assert.equal(r.error, undefined, r.error)
    assert.deepEqual(r.providers.map((x) => x.peerId), [hello.peerId])
    assert.ok(r.providers[0].addrs.includes(bare(hello.addrs[0])), `addresses ${r.providers[0].addrs}`)
  })

  await check('ours finds a js peer by its id', async () => {
    const late = await jsAsk('join')
    const r = await ask(ours, `find-peer ${late.peerId}`)
    assert.equal(r.error, undefined, r.error)
    assert.ok(r.addrs.includes(bare(late.addrs[0])), `found ${r.addrs}, want ${late.addrs[0]}`)
  })

  await check('closing pairing stops the advertisement', async () => {
    const o = await ask(ours, 'pairing open')
    assert.deepEqual([o.open, o.advertising], [true, true])
    const r = await ask(ours, 'pairing close')
    assert.deepEqual([r.open, r.advertising], [false, false])
  })
} catch (e) {
  failures++
  console.log(`FAIL setup\n${e.stack}`)
} finally {
  ours?.stop()
  mac?.stop()
  js.stop()
  rmSync(scratch, { recursive: true, force: true })
}
process.exit(failures ? 1 : 0)

// A crowd of strangers while our node's pairing window is open, on loopback:
// 300 js-libp2p nodes (js/crowd.mjs, each its own identity) dial our node
// (tarnel-node) and hold their connections, dialling again whenever one is
// refused or closed, more than its whole inbound budget; a paired js "Mac"
// (js/mac.mjs connect) still connects at its first dial, again and again,
// while the crowd keeps at it.
//   node crowd_interop.mjs PATH/TO/tarnel-node
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start, sleep } from './proc.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const mac = path.join(here, 'js', 'mac.mjs')
const crowdJs = path.join(here, 'js', 'crowd.mjs')
const peerJs = path.join(here, 'js', 'peer.mjs')
const scratch = mkdtempSync(path.join(tmpdir(), 'crowd-interop-'))
const strangers = 300

let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}

// Asks the crowd for its figures.
async function status (crowd) {
  const seen = crowd.events.length
  crowd.p.stdin.write('status\n')
  return crowd.waitFor((e) => crowd.events.indexOf(e) >= seen && e.event === 'status', 'the crowd\'s status')
}

await check('a paired Mac connects at once while strangers take every inbound slot they can', async () => {
  const key = path.join(scratch, 'mac.key')
  const { peerId } = JSON.parse(execFileSync(process.execPath, [peerJs, 'keygen', key], { encoding: 'utf8' }))
  const state = path.join(scratch, 'node')
  mkdirSync(state, { mode: 0o700 })
  writeFileSync(path.join(state, 'pinned.json'), JSON.stringify([peerId]), { mode: 0o600 })
  const n = start(tarnelNode, ['--state', state, '--local-only', '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns',
    '--code', 'K7M3-Q9TX-2HDA', '--pairing-open'])
  let crowd
  try {
    const info = await n.ready
    const addr = info.addrs[0]
    crowd = start(process.execPath, [crowdJs, addr, '--peers', String(strangers), '--retry', '300', '--seconds', '150'])
    await crowd.ready

    // The crowd is at our node's limit once dials are refused and the open
    // connections, a hundred or more there, stop growing (on a loaded
    // machine the first refusals come while every handshake is still under
    // way, and the open ones grow in fits as waiting dials get their turn).
    let last = -1
    let st
    for (let i = 0; i < 120; i++) {
      await sleep(500)
      st = await status(crowd)
      if (st.refused + st.closed > 0 && st.open >= 100 && st.open === last) break
      last = st.open
    }
    console.log(`the crowd at the limit: ${JSON.stringify(st)}`)
    assert.ok(st.refused + st.closed > 0, `the crowd never met a limit: ${JSON.stringify(st)}`)
    assert.ok(st.open >= 100, `few strangers got in: ${JSON.stringify(st)}`)

    for (let round = 0; round < 3; round++) {
      const m = start(process.execPath, [mac, 'connect', addr, '--key', key])
      try {
        const r = await m.ready
        assert.deepEqual(r, { connected: true }, `round ${round}: ${JSON.stringify(r)}`)
      } finally {
        m.stop()
      }
      await sleep(500)
    }

    // The strangers were still at it throughout.
    const after = await status(crowd)
    console.log(`the crowd after: ${JSON.stringify(after)}`)
    assert.ok(after.open >= 100, `the crowd went away: ${JSON.stringify(after)}`)
    assert.ok(after.dials > st.dials, `the crowd stopped dialling: ${JSON.stringify(after)}`)
  } finally {
    crowd?.stop()
    n.stop()
  }
})

rmSync(scratch, { recursive: true, force: true })
process.exit(failures ? 1 : 0)

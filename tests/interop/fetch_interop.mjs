// File offers between our node (tarnel-node) and a js-libp2p "Mac"
// (js/mac.mjs files) on loopback, both ways: files whole and resumed, an
// offset equal to and above T, folders (ours checked with Info-ZIP's unzip
// and zipinfo; the Mac's made by "zip -r", folder entries and all), servers
// that cut, overrun, shrink or reset, and the id's length limit.
//   node fetch_interop.mjs PATH/TO/tarnel-node
import { execFileSync, spawnSync } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { start } from './proc.mjs'

const tarnelNode = path.resolve(process.argv[2])
const here = path.dirname(new URL(import.meta.url).pathname)
const mac = path.join(here, 'js', 'mac.mjs')
const peerJs = path.join(here, 'js', 'peer.mjs')
const scratch = mkdtempSync(path.join(tmpdir(), 'fetch-interop-'))
const sha = (b) => createHash('sha256').update(b).digest('hex')

// Every entry under dir, relative, folders ending in "/".
function tree (dir, rel = '') {
  const out = []
  for (const e of readdirSync(path.join(dir, rel), { withFileTypes: true }).sort((a, b) => a.name < b.name ? -1 : 1)) {
    const r = rel ? `${rel}/${e.name}` : e.name
    if (e.isDirectory()) out.push(`${r}/`, ...tree(dir, r))
    else out.push(r)
  }
  return out
}

// What is offered: a file of a few chunks, a folder with a non-ASCII name
// and an empty subfolder, an empty folder.
const src = path.join(scratch, 'src')
const fileData = randomBytes(3 * 262144 + 4321)
mkdirSync(path.join(src, 'Album', 'Sommer', 'leer'), { recursive: true })
mkdirSync(path.join(src, 'Nothing'), { recursive: true })
writeFileSync(path.join(src, 'movie.bin'), fileData)
writeFileSync(path.join(src, 'Album', 'notes.txt'), 'notes\n')
writeFileSync(path.join(src, 'Album', 'Sommer', 'Grüße.txt'), randomBytes(100000))

const key = path.join(scratch, 'mac.key')
const macId = JSON.parse(execFileSync(process.execPath, [peerJs, 'keygen', key], { encoding: 'utf8' })).peerId
const state = path.join(scratch, 'node')
mkdirSync(state, { mode: 0o700 })
writeFileSync(path.join(state, 'pinned.json'), JSON.stringify([macId]), { mode: 0o600 })
const n = start(tarnelNode, ['--state', state, '--local-only', '--listen', '/ip4/127.0.0.1/tcp/0', '--no-mdns', '--verbose',
  '--offer', path.join(src, 'movie.bin'), '--offer', path.join(src, 'Album'), '--offer', path.join(src, 'Nothing')])
let m
let failures = 0
async function check (name, fn) {
  try { await fn(); console.log(`ok   ${name}`) } catch (e) { failures++; console.log(`FAIL ${name}\n${e.stack}`) }
}
async function logLine (re, want = 1) {
  for (let i = 0; i < 100; i++) if (((await n.log()).match(re) ?? []).length >= want) return
  throw new Error(`fewer than ${want} lines ${re}`)
}

let reqs = 0
async function macFetch (offer, offset, idLen) {
  const req = `r${reqs++}`
  const out = path.join(scratch, `${req}.out`)
  m.p.stdin.write(`fetch ${req} ${offer} ${offset} ${out}${idLen != null ? ` ${idLen}` : ''}\n`)
  const r = await m.waitFor((e) => e.event === 'fetched' && e.req === req, `fetch ${req}`)
  return { ...r, bytes: existsSync(out) ? readFileSync(out) : Buffer.alloc(0), out }
}
let cmds = 0
async function ours (line, event) {
  const seen = n.events.length
  n.p.stdin.write(line + '\n')
  cmds++
  return n.waitFor((e) => n.events.indexOf(e) >= seen && e.event === event, line.slice(0, 80), 60)
}
const macOffer = async (id, p, dir = false) => {
  m.p.stdin.write(`offer ${id} ${p}${dir ? ' dir' : ''}\n`)
  await m.waitFor((e) => e.event === 'offered' && e.id === id, `offer ${id}`)
}
const behave = async (id, b) => {
  const seen = m.events.length
  m.p.stdin.write(`behave ${id} ${JSON.stringify(b)}\n`)
  await m.waitFor((e) => m.events.indexOf(e) >= seen && e.event === 'behave', `behave ${id}`)
}
const served = (id) => m.events.filter((e) => e.event === 'served' && e.id === id).map((e) => e.offset)

try {
  const info = await n.ready
  const offered = {}
  for (let i = 0; i < 3; i++) {
    const o = await n.waitFor((e) => e.event === 'offer' && !Object.values(offered).includes(e), 'offer lines')
    offered[o.name] = o
  }
  m = start(process.execPath, [mac, 'files', info.addrs[0], '--key', key])
  await m.ready

  await check('the Mac fetches our file whole, resumed, at T; above T is refused', async () => {
    const o = offered['movie.bin']
    assert.equal(o.size, fileData.length)
    assert.equal(o.isDir, false)
    let r = await macFetch(o.id, 0)
    assert.equal(r.outcome, 'ok', JSON.stringify(r))
    assert.equal(r.total, fileData.length)
    assert.equal(sha(r.bytes), sha(fileData))
    r = await macFetch(o.id, 100000)
    assert.equal(r.outcome, 'ok')
    assert.equal(sha(r.bytes), sha(fileData.subarray(100000)))
    r = await macFetch(o.id, fileData.length)
    assert.equal(r.outcome, 'ok')
    assert.equal(r.total, fileData.length)
    assert.equal(r.got, 0)
    r = await macFetch(o.id, fileData.length + 1)
    assert.equal(r.outcome, 'reset', JSON.stringify(r))
    await logLine(new RegExp(`size=${fileData.length} sent=0 → REFUSED bad resume offset ${fileData.length + 1}`))
  })

  await check('our folder comes whole from byte 0 whatever the offset; Info-ZIP reads it', async () => {
    const o = offered.Album
    assert.equal(o.isDir, true)
    assert.equal(o.size, 6 + 100000)
    const r = await macFetch(o.id, 1000)
    assert.equal(r.outcome, 'ok', JSON.stringify(r))
    assert.equal(r.total, r.bytes.length)
    execFileSync('unzip', ['-tq', r.out])
    // Names and flags from the central directory (bit 11: the name is UTF-8).
    const central = [...r.bytes.toString('latin1').matchAll(/PK\x01\x02/g)].map((x) => ({
      utf8: (r.bytes.readUInt16LE(x.index + 8) & 0x800) !== 0,
      name: r.bytes.subarray(x.index + 46, x.index + 46 + r.bytes.readUInt16LE(x.index + 28)).toString('utf8')
    }))
    assert.deepEqual(central, [{ utf8: true, name: 'Album/Sommer/Grüße.txt' }, { utf8: false, name: 'Album/notes.txt' }])
    const listing = execFileSync('zipinfo', [r.out], { encoding: 'utf8' }).split('\n').filter((l) => / \d\d-\w{3}-\d\d \d\d:\d\d /.test(l))
    assert.equal(listing.length, 2, 'no folder entries')
    for (const l of listing) assert.match(l, / def[NXFS] 80-Jan-01 00:00 /, l)
    const unpacked = path.join(scratch, 'unpacked')
    execFileSync('unzip', ['-q', r.out, '-d', unpacked])
    assert.deepEqual(tree(unpacked), ['Album/', 'Album/Sommer/', 'Album/Sommer/Grüße.txt', 'Album/notes.txt'])
    const empty = await macFetch(offered.Nothing.id, 0)
    assert.equal(empty.outcome, 'ok')
    // An archive of no entries: Info-ZIP says so (its status 1 is a warning).
    const said = spawnSync('unzip', ['-l', empty.out], { encoding: 'utf8' })
    assert.equal(said.status, 1)
    assert.match(said.stdout + said.stderr, /zipfile is empty/)
  })

  await check('an id of 65,536 bytes is read, one of 65,537 is not', async () => {
    let r = await macFetch('-', 0, 65536)
    assert.equal(r.outcome, 'reset', JSON.stringify(r))
    await logLine(/reason=unknown-or-expired-offer/)
    const before = ((await n.log()).match(/reason=unknown-or-expired-offer/g) ?? []).length
    r = await macFetch('-', 0, 65537)
    assert.equal(r.outcome, 'reset')
    assert.equal(((await n.log()).match(/reason=unknown-or-expired-offer/g) ?? []).length, before)
  })

  const dest = path.join(scratch, 'dest')
  const ID = '0123456789abcdef0123456789abcdef'
  const part = path.join(dest, `movie.bin.${ID.slice(0, 16)}.part`)
  const fetch = (id, name, dir) => ours(`fetch ${macId} ${id} ${name} ${dir ? 1 : 0} ${dest}`, 'fetch')

  await check('we fetch the Mac\'s file whole, resumed from a part file, and a complete part file', async () => {
    await macOffer(ID, path.join(src, 'movie.bin'))
    let r = await fetch(ID, 'movie.bin')
    assert.equal(r.ok, true, JSON.stringify(r))
    assert.equal(r.path, path.join(dest, 'movie.bin'))
    assert.equal(sha(readFileSync(r.path)), sha(fileData))
    for (const have of [5000, fileData.length]) {
      rmSync(r.path)
      writeFileSync(part, fileData.subarray(0, have))
      r = await fetch(ID, 'movie.bin')
      assert.equal(r.ok, true, JSON.stringify(r))
      assert.equal(sha(readFileSync(r.path)), sha(fileData))
      assert.equal(served(ID).at(-1), have)
    }
    assert.deepEqual(tree(dest), ['movie.bin'])
  })

  await check('a part file longer than the Mac\'s file is asked again from 0', async () => {
    writeFileSync(part, Buffer.concat([fileData, Buffer.from('more')]))
    const r = await fetch(ID, 'movie.bin')
    assert.equal(r.ok, true, JSON.stringify(r))
    assert.deepEqual(served(ID).slice(-2), [fileData.length + 4, 0])
    assert.equal(sha(readFileSync(r.path)), sha(fileData))
    assert.deepEqual(tree(dest), ['movie.bin'])
  })

  await check('a cut after T keeps the part file, the next call completes', async () => {
    rmSync(path.join(dest, 'movie.bin'))
    await behave(ID, { stopAfter: 300000 })
    let r = await fetch(ID, 'movie.bin')
    assert.equal(r.ok, false)
    assert.equal(r.error, `interrupted at 300000/${fileData.length} bytes — will resume`)
    assert.deepEqual(tree(dest), [`movie.bin.${ID.slice(0, 16)}.part`])
    assert.equal(statSync(part).size, 300000)
    await behave(ID, { reset: 'after', stopAfter: 600000 })
    r = await fetch(ID, 'movie.bin')
    assert.equal(r.ok, false)
    // A reset may drop what was still on its way.
    const kept = statSync(part).size
    assert.ok(kept >= 300000 && kept <= 600000, `${kept}`)
    await behave(ID, {})
    r = await fetch(ID, 'movie.bin')
    assert.equal(r.ok, true, JSON.stringify(r))
    assert.equal(served(ID).at(-1), kept)
    assert.equal(sha(readFileSync(r.path)), sha(fileData))
  })

  await check('more than T fails and leaves exactly T bytes; T below the offset is a size mismatch', async () => {
    rmSync(path.join(dest, 'movie.bin'))
    await behave(ID, { extra: 1000 })
    let r = await fetch(ID, 'movie.bin')
    assert.equal(r.ok, false)
    assert.deepEqual(tree(dest), [`movie.bin.${ID.slice(0, 16)}.part`])
    assert.equal(statSync(part).size, fileData.length)
    await behave(ID, {})
    r = await fetch(ID, 'movie.bin')
    assert.equal(r.ok, true, JSON.stringify(r))
    rmSync(r.path)
    writeFileSync(part, fileData.subarray(0, 9000))
    await behave(ID, { total: 8000 })
    r = await fetch(ID, 'movie.bin')
    assert.equal(r.error, 'size mismatch — please retry')
    assert.deepEqual(tree(dest), [])
    await behave(ID, { reset: 'before' })
    writeFileSync(part, fileData.subarray(0, 9000))
    r = await fetch(ID, 'movie.bin')
    assert.equal(r.ok, false)
    assert.deepEqual(served(ID).slice(-2), [9000, 0], 'asked once more from 0')
    assert.equal(statSync(part).size, 9000, 'refused again: the part file kept')
    rmSync(part)
    await behave(ID, {})
  })

  await check('the Mac\'s "zip -r" folder unpacks into fresh folders, leaving what was there', async () => {
    const FID = 'fedcba9876543210fedcba9876543210'
    await macOffer(FID, path.join(src, 'Album'), true)
    writeFileSync(path.join(dest, 'Album'), 'an earlier file named Album')
    let r = await fetch(FID, 'Album', true)
    assert.equal(r.ok, true, JSON.stringify(r))
    assert.equal(r.path, path.join(dest, 'Album (2)'))
    r = await fetch(FID, 'Album', true)
    assert.equal(r.path, path.join(dest, 'Album (3)'))
    assert.equal(served(FID).length, 2)
    assert.deepEqual(tree(dest), ['Album', 'Album (2)/', 'Album (2)/Sommer/', 'Album (2)/Sommer/Grüße.txt',
      'Album (2)/Sommer/leer/', 'Album (2)/notes.txt', 'Album (3)/', 'Album (3)/Sommer/', 'Album (3)/Sommer/Grüße.txt',
      'Album (3)/Sommer/leer/', 'Album (3)/notes.txt'])
    assert.equal(readFileSync(path.join(dest, 'Album'), 'utf8'), 'an earlier file named Album')
  })

  await check('names that name nothing, and an id of 65,537 bytes, fail before anything is written', async () => {
    const before = m.events.filter((e) => e.event === 'served').length
    rmSync(dest, { recursive: true, force: true })
    for (const name of ['..', '.', '///']) {
      const r = await fetch(ID, name)
      assert.equal(r.ok, false, name)
    }
    let r = await ours(`fetch ${macId} ${'a'.repeat(65537)} big.bin 0 ${dest}`, 'fetch')
    assert.equal(r.error, 'id too long')
    r = await ours(`fetch ${macId} ${'a'.repeat(65536)} big.bin 0 ${dest}`, 'fetch')
    assert.equal(r.ok, false)
    const after = m.events.filter((e) => e.event === 'served')
    assert.equal(after.length, before + 1)
    assert.equal(after.at(-1).id.length, 65536)
    assert.deepEqual(tree(dest), [])
  })
  await check('offer ids that are no safe piece of a file name are never asked for', async () => {
    // The Mac serves each; a fetch that asked would write its part file
    // where the id points ("movie.bin." as a folder lets "/../.." climb out).
    rmSync(dest, { recursive: true, force: true })
    mkdirSync(path.join(dest, 'movie.bin.'), { recursive: true })
    const outside = () => tree(scratch).filter((e) => !e.startsWith('node/'))
    const seen = outside()
    const hostile = ['/../../../pwned', '..\\..\\pwned', 'x:stream', 'a<b', 'a>b', 'a"b', 'a|b', 'what?', 'star*',
      'trailing.', 'ctl\x01id', 'CON']
    const before = m.events.filter((e) => e.event === 'served').length
    for (const id of hostile) {
      await macOffer(id, path.join(src, 'movie.bin'))
      for (const dir of [false, true]) {
        const r = await fetch(id, 'movie.bin', dir)
        assert.equal(r.ok, false, `${JSON.stringify(id)}: ${JSON.stringify(r)}`)
        assert.match(r.error, /^the offer id can't be used in a file name \(/, JSON.stringify(id))
      }
    }
    assert.equal(m.events.filter((e) => e.event === 'served').length, before, 'none was asked for')
    assert.deepEqual(outside(), seen, 'nothing written anywhere')
    // Ids of letters, digits and dashes, as a Mac makes them, still come.
    rmSync(dest, { recursive: true, force: true })
    for (const id of ['3F2504E0-4F89-11D3-9A0C-0305E82C3301', 'Fa9Zq0']) {
      await macOffer(id, path.join(src, 'movie.bin'))
      const r = await fetch(id, 'movie.bin')
      assert.equal(r.ok, true, JSON.stringify(r))
      assert.equal(sha(readFileSync(r.path)), sha(fileData))
      rmSync(r.path)
    }
  })
  await check('log lines name offers by their key, never by file names, paths or ids', async () => {
    const log = await n.log()
    assert.match(log, /xfer: recv id=[0-9a-f]{12} from=\S+ to=\S+ dir=false → START/)
    for (const secret of ['movie.bin', 'Album', 'Grüße', scratch, ID, offered['movie.bin'].id]) {
      assert.equal(log.includes(secret), false, `the log names ${secret}`)
    }
  })
} finally {
  m?.stop()
  n.stop()
  rmSync(scratch, { recursive: true, force: true })
}
process.exit(failures === 0 ? 0 : 1)

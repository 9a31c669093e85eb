// Throughput over loopback, TCP (Noise + yamux) and QUIC v1, side by side in one
// run: one stream for ours↔ours, ours↔js, js↔ours and js↔js with the connection
// set-up time (dial to first stream); then ours→ours with both directions at
// once, 8 streams on one connection, and 4 connections to 4 peers; the memory
// both sides gained during the one-stream transfer; libsodium's single-core
// ChaCha20-Poly1305 figure (best of a run before and one after) as the ceiling;
// ours→ours over one stream (TCP, QUIC) and both directions take the better of
// two runs too.
//   node bench/throughput.mjs BUILD_DIR [BYTES]
// BENCH_PROFILE=1 runs the ours→ours one-stream transfer under `perf record`
// and prints where each side's time went. BENCH_SUMMARY=FILE writes the
// one-stream figure there (bench/sftp.sh compares against it).
import { spawn, execFileSync } from 'node:child_process'
import { createInterface } from 'node:readline'
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..')
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'))
const bytes = Number(process.argv[3] ?? 2 ** 30)
const profile = process.env.BENCH_PROFILE === '1'
const ours = path.join(build, 'tools', 'p2p-peer')
// js-libp2p over TCP, and over QUIC (@chainsafe/libp2p-quic on js-libp2p 2).
const js = { tcp: path.join(root, 'tests', 'interop', 'js', 'peer.mjs'), quic: path.join(root, 'tests', 'interop', 'js-quic', 'peer.mjs') }
const cmd = (who, args, t = 'tcp') => (who === 'ours' ? [ours, args] : [process.execPath, [js[t], ...args]])
const tmp = mkdtempSync(path.join(os.tmpdir(), 'bench-'))
const perfArgs = (out) => ['record', '-q', '-e', 'cpu-clock', '-F', '999', '-g', '-o', out, '--']

function listen (who, addr = '/ip4/127.0.0.1/tcp/0', t = 'tcp', perfOut = null) {
  let [bin, args] = cmd(who, ['listen', '--listen', addr], t)
  if (perfOut) [bin, args] = ['perf', [...perfArgs(perfOut), bin, ...args]]
  const p = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: p.stdout })
    rl.once('line', (l) => resolve({ p, info: JSON.parse(l) }))
    p.once('exit', (c) => reject(new Error(`${who} listener exited ${c}`)))
  })
}

function stop (l) {
  const done = new Promise((resolve) => l.p.once('exit', resolve))
  l.p.stdin.end()
  l.p.kill('SIGINT')
  return done
}

// The listening p2p-peer's pid (under perf, its child).
function peerPid (l) {
  try {
    const kids = execFileSync('pgrep', ['-P', String(l.p.pid)], { encoding: 'utf8' }).trim().split('\n')
    if (kids[0]) return Number(kids[0])
  } catch {}
  return l.p.pid
}

function statusKiB (pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))
  return m ? Number(m[1]) : 0
}

function dial (who, addrs, t = 'tcp', extra = [], perfOut = null) {
  let [bin, args] = cmd(who, ['bench-dial', ...addrs, '--bytes', String(bytes), ...extra], t)
  if (perfOut) [bin, args] = ['perf', [...perfArgs(perfOut), bin, ...args]]
  return JSON.parse(execFileSync(bin, args, { encoding: 'utf8', maxBuffer: 1 << 20 }).trim().split('\n').pop())
}

const tcpAddr = (l) => l.info.addrs.find((a) => a.includes('/tcp/'))
const chachaRun = () => JSON.parse(execFileSync(path.join(build, 'bench', 'bench_chacha'), { encoding: 'utf8' })).mbps
const chacha = [chachaRun()]

// The figures the ratios compare take the better of two runs, as the cipher's
// does: a run that shared its cores with something else counts less.
function best (pair, r, again) {
  const runs = [r]
  if (again) runs.push(again())
  const top = runs.reduce((a, b) => (b.mbps > a.mbps ? b : a))
  return { pair, mbps: top.mbps, setupMs: r.setupMs, runs: runs.map((x) => x.mbps) }
}
const runsOf = (r) => (r.runs.length > 1 ? ` (best of ${r.runs.map((m) => m.toFixed(0)).join(', ')})` : '')

const rows = []
let mem = null
for (const [d, l] of [['ours', 'ours'], ['ours', 'js'], ['js', 'ours'], ['js', 'js']]) {
  const lis = await listen(l)
  try {
    const before = l === 'ours' ? statusKiB(peerPid(lis), 'VmRSS') : 0
    const r = dial(d, [tcpAddr(lis)])
    if (d === 'ours' && l === 'ours') {
      const pid = peerPid(lis)
      mem = { dialer: (r.rssPeakKiB - r.rssBeforeKiB) / 1024, listener: (statusKiB(pid, 'VmHWM') - before) / 1024 }
    }
    rows.push(best(`${d}→${l}`, r, d === 'ours' && l === 'ours' ? () => dial(d, [tcpAddr(lis)]) : null))
  } finally {
    await stop(lis)
  }
}
for (const [d, l] of [['ours', 'ours'], ['ours', 'js'], ['js', 'ours'], ['js', 'js']]) {
  const lis = await listen(l, '/ip4/127.0.0.1/udp/0/quic-v1', 'quic')
  try {
    const again = () => dial(d, [lis.info.addrs.find((a) => a.includes('/quic-v1'))], 'quic')
    rows.push(best(`${d}→${l} QUIC`, again(), d === 'ours' && l === 'ours' ? again : null))
  } finally {
    await stop(lis)
  }
}

// ours→ours over TCP: both directions at once, 8 streams, 4 peers.
const many = Math.max(1, Math.floor(bytes / 4))
const extra = {}
{
  const lis = await listen('ours')
  try {
    const duplex = () => dial('ours', [tcpAddr(lis)], 'tcp', ['--duplex'])
    extra.duplex = best('duplex', duplex(), duplex)
    const r = JSON.parse(execFileSync(ours, ['bench-dial', tcpAddr(lis), '--bytes', String(many), '--streams', '8'], { encoding: 'utf8' }).trim().split('\n').pop())
    extra.streams8 = r.mbps
  } finally {
    await stop(lis)
  }
  const four = []
  try {
    for (let i = 0; i < 4; ++i) four.push(await listen('ours'))
    const r = JSON.parse(execFileSync(ours, ['bench-dial', ...four.map(tcpAddr), '--bytes', String(many)], { encoding: 'utf8' }).trim().split('\n').pop())
    extra.conns4 = r.mbps
  } finally {
    for (const l of four) await stop(l)
  }
}
chacha.push(chachaRun())

let prof = null
if (profile) {
  const lis = await listen('ours', '/ip4/127.0.0.1/tcp/0', 'tcp', path.join(tmp, 'listener.data'))
  let r
  try {
    r = dial('ours', [tcpAddr(lis)], 'tcp', [], path.join(tmp, 'dialer.data'))
  } finally {
    await stop(lis)
  }
  // By library first (libsodium's symbols are stripped), then by symbol.
  const report = (file, sort, n) => execFileSync('perf', ['report', '-i', file, '--no-children', '--stdio', '--sort', sort, '-g', 'none'], { encoding: 'utf8', maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'ignore'] })
    .split('\n').filter((l) => /^\s+\d/.test(l)).slice(0, n)
  const top = (file) => [...report(file, 'dso', 5), ...report(file, 'dso,sym', 10).filter((l) => !l.includes('libsodium'))]
  prof = { mbps: r.mbps, dialer: top(path.join(tmp, 'dialer.data')), listener: top(path.join(tmp, 'listener.data')) }
}
rmSync(tmp, { recursive: true, force: true })

const cipher = Math.max(...chacha)
const by = Object.fromEntries(rows.map((r) => [r.pair, r]))
const one = by['ours→ours'].mbps
const cores = os.availableParallelism()
const ratio = (name, v, goal) => console.log(`  ${name.padEnd(44)} ${v.toFixed(2)}${goal ? ` (goal ${goal})` : ''}`)
console.log(`throughput, one stream, ${bytes} bytes over loopback: TCP (Noise, yamux) unless marked QUIC; load average ${os.loadavg()[0].toFixed(1)} on ${cores} cores`)
for (const r of rows) console.log(`  ${r.pair.padEnd(15)} ${r.mbps.toFixed(1).padStart(8)} MB/s   set-up ${r.setupMs.toFixed(1)} ms${runsOf(r)}`)
console.log(`  ours→ours, both directions at once: ${extra.duplex.mbps.toFixed(1)} MB/s each way${runsOf(extra.duplex)}`)
console.log(`  ours→ours, 8 streams of ${many} bytes on one connection: ${extra.streams8.toFixed(1)} MB/s in all`)
console.log(`  ours→ours, 4 connections to 4 peers, ${many} bytes each: ${extra.conns4.toFixed(1)} MB/s in all`)
console.log(`  libsodium ChaCha20-Poly1305, one core: ${cipher.toFixed(1)} MB/s (best of ${chacha.map((c) => c.toFixed(0)).join(', ')})`)
console.log(`  memory gained during the one-stream transfer: dialer ${mem.dialer.toFixed(1)} MiB, listener ${mem.listener.toFixed(1)} MiB (goal: a few MiB)`)
ratio('ratio ours→ours / ChaCha20-Poly1305:', one / cipher, '≥ 0.8')
ratio('ratio both directions, each / ChaCha20-Poly1305:', extra.duplex.mbps / cipher, '≥ 0.8')
ratio('ratio QUIC ours→ours / TCP ours→ours:', by['ours→ours QUIC'].mbps / one, '≥ 1')
ratio('ratio 8 streams / one stream:', extra.streams8 / one, '≥ 1')
ratio(`ratio 4 connections / one stream (${cores} cores):`, extra.conns4 / one, `scales with the cores: ${Math.min(4, cores)}`)
ratio('ratio ours→ours / js→js:', one / by['js→js'].mbps, '≥ 5')
ratio('ratio QUIC ours→ours / js→js:', by['ours→ours QUIC'].mbps / by['js→js QUIC'].mbps)
if (prof) {
  console.log(`profile of ours→ours, one stream (${prof.mbps.toFixed(1)} MB/s under perf), top entries by library and symbol:`)
  console.log('  dialer (sends):')
  for (const l of prof.dialer) console.log(`  ${l}`)
  console.log('  listener (receives):')
  for (const l of prof.listener) console.log(`  ${l}`)
}
if (process.env.BENCH_SUMMARY) writeFileSync(process.env.BENCH_SUMMARY, JSON.stringify({ oneStreamMbps: one }))

// Throughput of one stream over loopback, TCP (Noise + yamux) and QUIC v1, for ours↔ours,
// ours↔js, js↔ours and js↔js, side by side in one run, with the connection
// set-up time (dial to first stream) and libsodium's single-core ChaCha20-Poly1305
// figure as the ceiling.  node bench/throughput.mjs BUILD_DIR [BYTES]
import { spawn, execFileSync } from 'node:child_process'
import { createInterface } from 'node:readline'
import path from 'node:path'

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..')
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'))
const bytes = Number(process.argv[3] ?? 2 ** 30)
const ours = path.join(build, 'tools', 'p2p-peer')
// js-libp2p over TCP, and over QUIC (@chainsafe/libp2p-quic on js-libp2p 2).
const js = { tcp: path.join(root, 'tests', 'interop', 'js', 'peer.mjs'), quic: path.join(root, 'tests', 'interop', 'js-quic', 'peer.mjs') }
const cmd = (who, args, t = 'tcp') => (who === 'ours' ? [ours, args] : [process.execPath, [js[t], ...args]])

function listen (who, addr = '/ip4/127.0.0.1/tcp/0', t = 'tcp') {
  const [bin, args] = cmd(who, ['listen', '--listen', addr], t)
  const p = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: p.stdout })
    rl.once('line', (l) => resolve({ p, info: JSON.parse(l) }))
    p.once('exit', (c) => reject(new Error(`${who} listener exited ${c}`)))
  })
}

function dial (who, addr, t = 'tcp') {
  const [bin, args] = cmd(who, ['bench-dial', addr, '--bytes', String(bytes)], t)
  return JSON.parse(execFileSync(bin, args, { encoding: 'utf8', maxBuffer: 1 << 20 }).trim().split('\n').pop())
}

const rows = []
for (const [d, l] of [['ours', 'ours'], ['ours', 'js'], ['js', 'ours'], ['js', 'js']]) {
  const { p, info } = await listen(l)
  try {
    const r = dial(d, info.addrs.find((a) => a.includes('/tcp/')))
    rows.push({ pair: `${d}→${l}`, mbps: r.mbps, setupMs: r.setupMs })
  } finally {
    p.stdin.end()
    p.kill('SIGTERM')
  }
}
for (const [d, l] of [['ours', 'ours'], ['ours', 'js'], ['js', 'ours'], ['js', 'js']]) {
  const { p, info } = await listen(l, '/ip4/127.0.0.1/udp/0/quic-v1', 'quic')
  try {
    const r = dial(d, info.addrs.find((a) => a.includes('/quic-v1')), 'quic')
    rows.push({ pair: `${d}→${l} QUIC`, mbps: r.mbps, setupMs: r.setupMs })
  } finally {
    p.stdin.end()
    p.kill('SIGTERM')
  }
}
const chacha = JSON.parse(execFileSync(path.join(build, 'bench', 'bench_chacha'), { encoding: 'utf8' }))
const by = Object.fromEntries(rows.map((r) => [r.pair, r]))
console.log(`throughput, one stream, ${bytes} bytes over loopback: TCP (Noise, yamux) unless marked QUIC`)
for (const r of rows) console.log(`  ${r.pair.padEnd(15)} ${r.mbps.toFixed(1).padStart(8)} MB/s   set-up ${r.setupMs.toFixed(1)} ms`)
console.log(`  libsodium ChaCha20-Poly1305, one core: ${chacha.mbps.toFixed(1)} MB/s`)
console.log(`  ratio ours→ours / js→js: ${(by['ours→ours'].mbps / by['js→js'].mbps).toFixed(2)} (goal ≥ 5)`)
console.log(`  ratio ours→ours / ChaCha20-Poly1305: ${(by['ours→ours'].mbps / chacha.mbps).toFixed(2)} (goal ≥ 0.5)`)
console.log(`  ratio QUIC ours→ours / js→js: ${(by['ours→ours QUIC'].mbps / by['js→js QUIC'].mbps).toFixed(2)}`)

// A stand-in for the rendezvous service on Node's https module, on loopback:
// POST /api/tarnel/rendezvous?key=K stores the entry under K with a "t", GET
// answers {"peers":[…],"relays":…}. Every request is recorded with its exact
// head and body. `mode` makes GETs answer 404, a foreign body, or never.
import https from 'node:https'
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import fs from 'node:fs'
import path from 'node:path'

const PATH = '/api/tarnel/rendezvous'

// A self-signed certificate for 127.0.0.1 in dir: { cert, key } file names.
export function makeCert (dir, name) {
  const cert = path.join(dir, `${name}.pem`)
  const key = path.join(dir, `${name}-key.pem`)
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' })
  return { cert, key }
}

export async function startStub ({ cert, key }) {
  const stub = { requests: [], entries: new Map(), relays: '', mode: 'ok', url: '' }
  const held = []
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8')
      const u = new URL(req.url, 'https://127.0.0.1')
      const k = u.searchParams.get('key')
      stub.requests.push({ method: req.method, url: req.url, key: k, rawHeaders: req.rawHeaders, body })
      if (u.pathname !== PATH || !k) { res.writeHead(404).end(); return }
      if (req.method === 'POST') {
        const e = JSON.parse(body)
        const list = (stub.entries.get(k) ?? []).filter((x) => x.peer !== e.peer)
        list.push({ ...e, t: Math.floor(Date.now() / 1000) })
        stub.entries.set(k, list)
        res.writeHead(204).end()
        return
      }
      if (stub.mode === 'never') { held.push(res); return }
      if (stub.mode === '404') { res.writeHead(404, { 'Content-Type': 'text/plain' }).end('404 page not found\n'); return }
      if (stub.mode === 'foreign') {
        res.writeHead(200, { 'Content-Type': 'text/html' }).end('<html><body>Down for maintenance</body></html>')
        return
      }
      res.writeHead(200, { 'Content-Type': 'application/json' })
        .end(JSON.stringify({ peers: stub.entries.get(k) ?? [], relays: stub.relays }))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  stub.url = `https://127.0.0.1:${server.address().port}`
  stub.take = () => stub.requests.splice(0)
  stub.close = () => {
    for (const r of held) r.destroy()
    server.closeAllConnections?.()
    server.close()
  }
  return stub
}

// The key a device's own entry is posted under: "qxtarnel1-" and the unpadded
// base32 of the first 16 bytes of SHA-256("orvane-tarnel/peer/v1/" + id).
export function peerKey (id) {
  const raw = createHash('sha256').update('orvane-tarnel/peer/v1/' + id).digest().subarray(0, 16)
  const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'
  let bits = 0
  let acc = 0
  let out = ''
  for (const b of raw) {
    acc = (acc << 8) | b
    bits += 8
    while (bits >= 5) {
      out += abc[(acc >> (bits - 5)) & 31]
      bits -= 5
    }
  }
  if (bits > 0) out += abc[(acc << (5 - bits)) & 31]
  return 'qxtarnel1-' + out
}

// As a program, for tests that run outside Node (network namespaces):
//   node rendezvous_stub.mjs DIR
// makes its certificate in DIR, prints {"url","cert"} and then takes lines on
// stdin until they end, each answered by one {"event": <command>} line:
//   post PEER ADDR...   stores PEER's own entry with these addresses (each
//                       given "/p2p/PEER"), as the device's report would
if (process.argv[1] && path.resolve(process.argv[1]) === new URL(import.meta.url).pathname) {
  const dir = process.argv[2]
  const cert = makeCert(dir, 'rendezvous')
  const stub = await startStub(cert)
  const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
  say({ url: stub.url, cert: cert.cert })
  const rl = createInterface({ input: process.stdin })
  rl.on('line', (line) => {
    const [cmd, peer, ...addrs] = line.trim().split(/\s+/)
    if (cmd === 'post' && peer) {
      const entry = { peer, addrs: addrs.map((a) => `${a}/p2p/${peer}`), appid: 'mac-app', name: 'Mac', product: 'Orvane', version: '1.0', os: 'macos', t: Math.floor(Date.now() / 1000) }
      stub.entries.set(peerKey(peer), [entry])
    } else if (cmd) {
      return say({ event: cmd, error: `unknown command ${cmd}` })
    }
    say({ event: cmd })
  })
  rl.on('close', () => { stub.close(); process.exit(0) })
}

// A stand-in for the rendezvous service on Node's https module, on loopback:
// POST /api/tarnel/rendezvous?key=K stores the entry under K with a "t", GET
// answers {"peers":[…],"relays":…}. Every request is recorded with its exact
// head and body. `mode` makes GETs answer 404, a foreign body, or never.
import https from 'node:https'
import { execFileSync } from 'node:child_process'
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

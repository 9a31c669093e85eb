// A stand-in for the vendor's web service on Node's https module, on
// loopback, for the update tests: it serves what it is told, path by path,
// signs bodies with an Ed25519 key of its own (Node's crypto.sign over the
// domain label followed by the body) and records the paths asked for.
//   node update_stub.mjs DIR LABEL
// makes two certificates in DIR (rendezvous_stub.mjs's makeCert) and prints
// {"url","port","cert","other","key","kid"}: the certificate it serves with,
// another one it does not use, its public key as standard base64 of the raw
// 32 bytes, and that key's id. Then it takes one JSON command per line on
// stdin, each answered by one line, until stdin ends:
//   {"route":PATH,"status":N,"body":BASE64,"headers":{…},"sign":NAME,"repeat":N}
//       serves PATH so from now on, the body N times over (once when not
//       given); with "sign", the header NAME carries
//       "ed25519; kid=KID; sig=SIG" for the body          -> {"ok":true}
//   {"requests":true}  once every answer has ended, the paths asked for
//       since the last time and those whose client hung up before the
//       whole body was sent                 -> {"requests":[…],"cut":[…]}
import https from 'node:https'
import { createHash, generateKeyPairSync, sign } from 'node:crypto'
import { createInterface } from 'node:readline'
import fs from 'node:fs'
import { makeCert } from './rendezvous_stub.mjs'

const [dir, label] = process.argv.slice(2)
const cert = makeCert(dir, 'update')
const other = makeCert(dir, 'other')
const { publicKey, privateKey } = generateKeyPairSync('ed25519')
const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url')
const kid = createHash('sha256').update(raw).digest('base64url').slice(0, 16)

const routes = new Map()
let asked = []
let settled = () => {}
const server = https.createServer({ cert: fs.readFileSync(cert.cert), key: fs.readFileSync(cert.key) }, (req, res) => {
  const entry = { path: req.url, finished: undefined }
  asked.push(entry)
  res.on('close', () => { entry.finished = res.writableFinished; settled() })
  const r = routes.get(req.url)
  if (!r) { res.writeHead(404).end(); return }
  res.writeHead(r.status, r.headers)
  let left = r.repeat
  const more = () => {
    while (left > 0) {
      left--
      if (!res.write(r.body)) { res.once('drain', more); return }
    }
    res.end()
  }
  more()
})
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
const port = server.address().port
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
say({ url: `https://127.0.0.1:${port}`, port, cert: cert.cert, other: other.cert, key: raw.toString('base64'), kid })

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity })
rl.on('line', (line) => {
  const cmd = JSON.parse(line)
  if (cmd.requests) {
    settled = () => {
      if (asked.some((e) => e.finished === undefined)) return
      settled = () => {}
      say({ requests: asked.map((e) => e.path), cut: asked.filter((e) => !e.finished).map((e) => e.path) })
      asked = []
    }
    settled()
    return
  }
  const body = Buffer.from(cmd.body ?? '', 'base64')
  const headers = { ...(cmd.headers ?? {}) }
  if (cmd.sign) {
    const sig = sign(null, Buffer.concat([Buffer.from(label, 'utf8'), body]), privateKey).toString('base64url')
    headers[cmd.sign] = `ed25519; kid=${kid}; sig=${sig}`
  }
  routes.set(cmd.route, { status: cmd.status ?? 200, headers, body, repeat: cmd.repeat ?? 1 })
  say({ ok: true })
})
rl.on('close', () => {
  server.closeAllConnections?.()
  server.close()
  process.exit(0)
})

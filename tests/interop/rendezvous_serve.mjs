// The rendezvous stand-in (rendezvous_stub.mjs) as a process of its own, for
// the network-namespace scripts: it listens on 127.0.0.1 (of the namespace it
// runs in) with a certificate made in DIR, prints
// {"event":"started","url","cert"}, then one line per POST:
// {"event":"post","key","peer","peerKey","addrs"}, where peerKey tells whether
// the key is the peer namespace of the entry's own peer id.
//   node rendezvous_serve.mjs DIR
import { execFileSync } from 'node:child_process'
import { makeCert, startStub } from './rendezvous_stub.mjs'

const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

// "qxtarnel1-" and base32 of the first 16 bytes of SHA-256(label + text), by coreutils.
function namespace (label, text) {
  const hex = execFileSync('sha256sum', { input: label + text, encoding: 'utf8' }).slice(0, 32)
  const b32 = execFileSync('base32', { input: Buffer.from(hex, 'hex'), encoding: 'utf8' })
  return 'qxtarnel1-' + b32.trim().replace(/=+$/, '')
}

const dir = process.argv[2]
const cert = makeCert(dir, 'rendezvous')
const stub = await startStub(cert)
print({ event: 'started', url: stub.url, cert: cert.cert })
setInterval(() => {
  for (const r of stub.take()) {
    if (r.method !== 'POST') continue
    let e = {}
    try { e = JSON.parse(r.body) } catch {}
    print({ event: 'post', key: r.key, peer: e.peer, peerKey: r.key === namespace('orvane-tarnel/peer/v1/', e.peer ?? ''), addrs: e.addrs ?? [] })
  }
}, 100)
const stop = () => { stub.close(); process.exit(0) }
process.on('SIGTERM', stop)
process.on('SIGINT', stop)

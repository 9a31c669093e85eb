// The test processes of the interop scripts: a child printing one JSON
// object a line, the first being its ready line.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import path from 'node:path'

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// A process printing JSON lines: the first is its ready line.
export function start (bin, args) {
  const p = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'] })
  const events = []
  let stderr = ''
  p.stderr.on('data', (d) => { stderr += d })
  const ready = new Promise((resolve, reject) => {
    let first = true
    p.once('exit', (c) => reject(new Error(`${path.basename(bin)} exited ${c}: ${stderr}`)))
    createInterface({ input: p.stdout }).on('line', (l) => {
      const j = JSON.parse(l)
      if (first) { first = false; resolve(j) } else events.push(j)
    })
  })
  const waitFor = async (pred, what, seconds = 30) => {
    for (let i = 0; i < seconds * 20; i++) {  // 30 s: a loaded machine starts processes slowly
      const e = events.find(pred)
      if (e) return e
      await sleep(50)
    }
    throw new Error(`no ${what}; stderr:\n${stderr}`)
  }
  // The log as far as the process wrote it; waits a moment first, since a
  // synchronous child run keeps this process from reading meanwhile.
  const log = async () => { await sleep(300); return stderr }
  return { p, ready, events, waitFor, log, stop: () => { p.stdin.end(); p.kill('SIGTERM') } }
}


// One full render of the main page in Chromium for a large state: 5,000
// activity events and 200 Junk Yard scraps, each with a 256 × 160 PNG
// thumbnail; beside JSON.parse of the same text in the same page. Each
// figure is the median of the runs, in milliseconds; a render counts until
// the page's layout is done. Goal: a render under 100 ms.
//   node bench/page_render.mjs BUILD_DIR [RUNS]
import { deflateSync, crc32 } from "node:zlib";
import path from "node:path";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
const build = path.resolve(process.argv[2] ?? path.join(root, "build"));
const runs = Number(process.argv[3] ?? 15);
process.env.TARNEL_WRITE_PAGES ||= path.join(build, "app", "page", "write_pages");
const { FIXTURE_STATE, launch, openPage, writePages } = await import(path.join(root, "tests", "web", "page.mjs"));

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// A photo-like RGBA picture (gradients with a little noise), as a data URI.
function thumbnail(seed, w = 256, h = 160) {
  const rows = Buffer.alloc((w * 4 + 1) * h);
  let x = seed * 2654435761 >>> 0;
  for (let y = 0; y < h; y++) {
    const o = y * (w * 4 + 1);
    for (let i = 0; i < w; i++) {
      x = (x * 1103515245 + 12345) >>> 0;
      const n = (x >>> 24) & 3;
      rows[o + 1 + i * 4] = (i + seed * 7 + n) & 255;
      rows[o + 2 + i * 4] = (y * 2 + n) & 255;
      rows[o + 3 + i * 4] = (i + y + seed) & 255;
      rows[o + 4 + i * 4] = 255;
    }
  }
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8;
  head[9] = 6;
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", head),
    chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
  return "data:image/png;base64," + png.toString("base64");
}

const now = 1_700_003_725;
const kinds = ["text", "image", "files"];
const state = structuredClone(FIXTURE_STATE);
state.events = Array.from({ length: 5000 }, (_, i) => ({
  time: now - i * 30, kind: i % 2 ? "sent" : "received", peer: "", name: "Ana's MacBook",
  text: (i % 2 ? "Sent " : "Received ") + "“note " + i + "”", category: kinds[i % 3], ...(i % 3 === 2 ? { fileCount: 2 } : {}),
}));
state.historyStart = now - 5000 * 30;
state.junk = Array.from({ length: 200 }, (_, i) => ({
  id: "j" + i, kind: kinds[i % 3], origin: i % 4 ? "Ana's MacBook" : "This PC",
  preview: i % 3 === 1 ? "Image" : "scrap " + i + " " + "word ".repeat(30), thumb: thumbnail(i),
  expires: now + 3600 + i * 600, ...(i < 3 ? { xfer: "sent" } : {}),
}));
const text = JSON.stringify(state);

const pages = writePages();
const browser = await launch();
try {
  const page = await openPage(browser, pages, { clock: false, state: FIXTURE_STATE });
  const figures = await page.evaluate(({ text, runs }) => {
    const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
    const parse = [];
    const render = [];
    for (let i = 0; i < runs; i++) {
      let t = performance.now();
      const s = JSON.parse(text);
      parse.push(performance.now() - t);
      t = performance.now();
      window.qxOnState(s);
      void document.body.offsetHeight;
      render.push(performance.now() - t);
    }
    // Where a render's time goes, screen by screen (the last run's state).
    const parts = {};
    const s = JSON.parse(text);
    window.qxOnState(s);
    for (const name of SCREEN_ORDER) {
      const t = performance.now();
      for (let i = 0; i < 5; i++) { SCREENS[name].render?.(); void document.body.offsetHeight; }
      parts[name] = +((performance.now() - t) / 5).toFixed(2);
    }
    return { parseMs: median(parse), renderMs: median(render), parts, scraps: document.querySelectorAll("#junk-grid .scrap").length };
  }, { text, runs });
  const errors = await page.done();
  if (errors.length) throw new Error("page errors: " + errors.join("; "));
  const out = { stateBytes: text.length, events: state.events.length, scraps: figures.scraps, runs,
    jsonParseMs: +figures.parseMs.toFixed(2), renderMs: +figures.renderMs.toFixed(2), goalMs: 100, screensMs: figures.parts };
  console.log("page render: " + JSON.stringify(out));
  if (figures.renderMs >= 100) console.log("page render: over the 100 ms goal");
} finally {
  await browser.close();
  pages.remove();
}

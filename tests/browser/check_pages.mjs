// Opens the rendered challenge page in headless Chromium, served over HTTP on
// loopback (the cookie needs a real origin), and checks through the DevTools
// protocol what a visitor's browser does with it: the status line's texts and
// their timing, the verification cookie, and the forced reload at about
// 3.3 s. Saves screenshots of the challenge page and the forbidden page.
//
// Usage: node check_pages.mjs <nginx-root> <work-dir>
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';

const [root, work] = process.argv.slice(2);
if (!root || !work) {
  console.error('usage: node check_pages.mjs <nginx-root> <work-dir>');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(work), 'package.json'));
const { chromium } = require('playwright-core');

let failures = 0;
function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${detail ? ` (${detail})` : ''}`);
  if (!ok) failures++;
}

// The two pages as nginx serves them: the challenge page in place of a site,
// the forbidden page with status 403.
const routes = {
  '/': { file: 'challenge_pages/challenge.html', status: 200 },
  '/blocked': { file: 'forbidden_pages/default_forbidden_page.html', status: 403 },
};
const hits = [];
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  hits.push({ path: url.pathname, at: Date.now(), cookie: req.headers.cookie ?? '' });
  const route = routes[url.pathname];
  if (!route) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(route.status, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(fs.readFileSync(path.join(root, route.file)));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const shots = path.join(work, 'screenshots');
fs.mkdirSync(shots, { recursive: true });

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  timeout: 60000,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

try {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 }, locale: 'zh-CN' });
  const page = await context.newPage();
  // Records every text the status line shows, with the time since the page's
  // own script started (it runs as the parser reaches the end of the body).
  await page.addInitScript(() => {
    window.__status = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('status');
      const started = performance.getEntriesByType('navigation')[0]?.domInteractive ?? 0;
      const note = () => window.__status.push({ text: el.textContent, ms: Math.round(performance.now() - started) });
      note();
      new MutationObserver(note).observe(el, { childList: true, characterData: true, subtree: true });
    });
  });

  const response = await page.goto(`${base}/`, { waitUntil: 'domcontentloaded' });
  check(response.status() === 200, 'challenge page served');
  check(await page.title() === '安全验证', 'title', await page.title());
  check(await page.isHidden('#error'), 'failure line hidden');
  const scriptText = await page.evaluate(() => document.scripts[document.scripts.length - 1].textContent);
  check(/var n= \d+ ;/.test(scriptText), 'timestamp rendered into the script');

  await page.waitForTimeout(900);
  await page.screenshot({ path: path.join(shots, 'challenge_page.png') });

  await page.waitForFunction(() => document.getElementById('status').textContent === '验证完成，正在跳转...',
    null, { timeout: 5000 });
  const status = await page.evaluate(() => window.__status);
  const texts = status.map((s) => s.text);
  const want = ['验证中...', '检查浏览器指纹...', '验证 Cookie...', '验证完成，正在跳转...'];
  check(JSON.stringify(texts) === JSON.stringify(want), 'status line sequence', texts.join(' → '));
  const wantMs = [0, 500, 1500, 2500];
  const times = status.map((s) => s.ms);
  // Timers never fire early, but times count from the first status text,
  // which a busy machine may record late: the later ones then look early.
  check(times.length === 4 && times.every((ms, i) => ms >= wantMs[i] - 250 && ms <= wantMs[i] + 1000),
    'status line timing', times.join(', ') + ' ms');

  const cookies = await context.cookies(base);
  const cookie = cookies.find((c) => c.name === '__waf_verified');
  check(cookie?.value === '1', 'cookie __waf_verified=1', JSON.stringify(cookie));
  check(cookie?.path === '/', 'cookie path /');
  check(cookie?.sameSite === 'Lax', 'cookie SameSite=Lax');
  const expiresIn = cookie ? cookie.expires - Date.now() / 1000 : 0;
  check(Math.abs(expiresIn - 3600) < 60, 'cookie expires in one hour', `${Math.round(expiresIn)} s`);

  // The reload comes back to the server carrying the cookie.
  const deadline = Date.now() + 10000;
  while (hits.filter((h) => h.path === '/').length < 2 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const loads = hits.filter((h) => h.path === '/');
  check(loads.length >= 2, 'page reloads itself');
  if (loads.length >= 2) {
    const after = loads[1].at - loads[0].at;
    check(after >= 3200 && after <= 5000, 'reload at about 3.3 s', `${after} ms after the first load`);
    check(loads[1].cookie.includes('__waf_verified=1'), 'reload sends the cookie', loads[1].cookie);
  }

  const blocked = await context.newPage();
  const blockedResponse = await blocked.goto(`${base}/blocked`);
  check(blockedResponse.status() === 403, 'forbidden page served with 403');
  check((await blocked.title()).includes('403'), 'forbidden page title', await blocked.title());
  await blocked.screenshot({ path: path.join(shots, 'forbidden_page.png') });
} finally {
  await browser.close();
  server.close();
}

console.log(`screenshots in ${shots}`);
if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}

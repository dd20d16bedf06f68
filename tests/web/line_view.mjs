// The line view in Debian's Chromium, against a running ssi-cli line-view. Given by the test:
// LINE_URL (the page), SHOT_DIR (screenshots), ADD_RECORD (a JSON command line that records one
// more encoder, its serial number read from standard input), LIVE_SERIAL, HOSTILE_SERIAL, and
// what SQL gives: the yield (UNITS, FIRST_PASS), station A's encoders today (TODAY_A,
// TODAY_A_VERIFIED) and state (STATE_A), and the verified encoders of each hour (HOURLY, JSON).
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import path from 'node:path';

const env = process.env;
const browser = await chromium.launch({
  executablePath: env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'],
});

// Starts a run that waits for its serial number; give() hands it over and waits for its end.
function startRecord() {
  const [program, ...args] = JSON.parse(env.ADD_RECORD);
  const child = spawn(program, args, { stdio: ['pipe', 'inherit', 'inherit'] });
  const ended = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`exit ${code}`))));
  });
  return { give: (serial) => { child.stdin.end(`${serial}\n`); return ended; } };
}

try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  const problems = [];
  page.on('dialog', (d) => { problems.push(`a dialog: ${d.message()}`); d.dismiss(); });
  page.on('pageerror', (e) => problems.push(`a script error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  await page.goto(env.LINE_URL);

  const tile = page.locator('.tile[data-station="A"]');
  await tile.waitFor();
  assert.match(await tile.innerText(), /today/);

  // A scanner's text stays text: no element is made of it, and it is shown as it was read.
  const latest = page.locator('#latest-rows');
  await latest.getByText(env.HOSTILE_SERIAL, { exact: true }).waitFor();
  assert.equal(await page.locator('main img').count(), 0);

  const firstPass = page.locator('[data-yield="first_pass"]');
  assert.match(await firstPass.innerText(), new RegExp(`first pass \\(${env.FIRST_PASS} of ${env.UNITS}\\)`));
  assert.equal(await page.locator('#hourly-chart svg rect.bar').count() > 0, true);

  // Station A's tile as SQL counts its day, and the state its last run left.
  assert.equal(await tile.locator('.today').innerText(),
    `${env.TODAY_A} today, ${env.TODAY_A_VERIFIED} verified`);
  assert.equal(await tile.getAttribute('data-state'), env.STATE_A);
  assert.equal(await tile.locator('.state').innerText(), 'stopped');

  // Every hour's bar against SQL's count of that hour.
  const bars = await page.locator('#hourly-chart svg rect.bar').evaluateAll((rects) =>
    Object.fromEntries(rects.map((r) => [r.dataset.hour, Number(r.dataset.count)])));
  const sqlHours = JSON.parse(env.HOURLY);
  assert.ok(Object.keys(sqlHours).length > 0);
  const shown = Object.fromEntries(Object.entries(bars).filter(([, n]) => n > 0));
  const counted = Object.fromEntries(Object.entries(sqlHours).filter(([, n]) => n > 0));
  assert.deepEqual(shown, counted);
  for (const hour of Object.keys(sqlHours)) assert.ok(hour in bars, `no bar for ${hour}`);
  await page.screenshot({ path: path.join(env.SHOT_DIR, 'line-view.png'), fullPage: true });

  // A record committed now appears without a reload. The promise is one second; the bound
  // checked here has slack for a loaded test machine.
  // A run that waits for its encoder says so on its tile, without a reload.
  const run = startRecord();
  await tile.locator('.state', { hasText: 'waiting for an encoder' }).waitFor({ timeout: 10000 });
  await run.give(env.LIVE_SERIAL);
  const committed = Date.now();
  await latest.getByText(env.LIVE_SERIAL, { exact: true }).waitFor({ timeout: 3000 });
  const took = Date.now() - committed;
  console.log(`new record on the page ${took} ms after its program ended`);
  assert.ok(took < 3000);
  await tile.locator('.state', { hasText: 'stopped' }).waitFor({ timeout: 3000 });

  // The big screen: large type, no controls, all of it on a 1920x1080 monitor.
  const screen = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await screen.goto(`${env.LINE_URL}${env.LINE_URL.includes('?') ? '&' : '?'}screen=line`);
  await screen.locator('.tile[data-station="A"]').waitFor();
  await screen.locator('#latest-rows tr').first().waitFor();
  assert.equal(await screen.locator('#controls').isVisible(), false);
  const size = await screen.evaluate(() => ({
    width: document.documentElement.scrollWidth,
    height: document.documentElement.scrollHeight,
  }));
  assert.ok(size.width <= 1920 && size.height <= 1080, `the big screen scrolls: ${JSON.stringify(size)}`);
  await screen.screenshot({ path: path.join(env.SHOT_DIR, 'line-view-screen.png') });

  assert.deepEqual(problems, []);
  console.log('browser checks passed');
} finally {
  await browser.close();
}

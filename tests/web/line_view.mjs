// The line view in Debian's Chromium, against a running ssi-cli line-view. Given by the test:
// LINE_URL (the page), SHOT_DIR (screenshots), ADD_RECORD (a JSON command line that records one
// more encoder, its serial number read from standard input), LIVE_SERIAL, HOSTILE_SERIAL, and
// the yield that SQL gives: UNITS and FIRST_PASS.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import path from 'node:path';

const env = process.env;
const browser = await chromium.launch({
  executablePath: env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'],
});

function record(serial) {
  const [program, ...args] = JSON.parse(env.ADD_RECORD);
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['pipe', 'inherit', 'inherit'] });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`exit ${code}`))));
    child.stdin.end(`${serial}\n`);
  });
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
  await page.screenshot({ path: path.join(env.SHOT_DIR, 'line-view.png'), fullPage: true });

  // A record committed now appears without a reload. The promise is one second; the bound
  // checked here has slack for a loaded test machine.
  await record(env.LIVE_SERIAL);
  const committed = Date.now();
  await latest.getByText(env.LIVE_SERIAL, { exact: true }).waitFor({ timeout: 3000 });
  const took = Date.now() - committed;
  console.log(`new record on the page ${took} ms after its program ended`);
  assert.ok(took < 3000);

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

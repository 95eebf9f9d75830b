// Drives the chat page in headless Chromium against a running vela web server
// whose agent answers from a fake model (see browser_test.cpp for the script
// of answers). Exits 0 when every check holds; prints what failed otherwise.
//
//   node chat.test.mjs --url http://127.0.0.1:PORT --shots DIR [--chromium /usr/bin/chromium]
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const base = args.url;
const shots = args.shots;
const chromium = args.chromium || '/usr/bin/chromium';
const only = args.only || 'all';
mkdirSync(shots, { recursive: true });

let failures = 0;
function check(cond, what) {
  if (cond) {
    console.log(`ok   ${what}`);
  } else {
    failures++;
    console.log(`FAIL ${what}`);
  }
}

const profile = mkdtempSync(join(tmpdir(), 'vela-chromium-'));
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  userDataDir: profile,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--lang=zh-CN'],
});

const T = { timeout: 20000 };
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 800 });
  const consoleErrors = [];
  page.on('pageerror', (e) => { consoleErrors.push(String(e)); console.log(`page error: ${e}`); });
  page.on('response', (r) => { if (r.status() >= 400) console.log(`HTTP ${r.status()} ${r.url()}`); });
  page.on('dialog', (d) => { consoleErrors.push(`dialog: ${d.message()}`); d.dismiss(); });

  // The last assistant bubble once it has finished.
  const lastAnswerDone = () => page.waitForFunction(() => {
    const all = document.querySelectorAll('.msg.assistant');
    const last = all[all.length - 1];
    return last && !last.querySelector('.state') && document.getElementById('stop').classList.contains('hidden');
  }, T);
  async function ask(text) {
    await page.type('#input', text);
    await page.keyboard.press('Enter');
    await page.waitForFunction((t) => [...document.querySelectorAll('.msg.user')].some((m) => m.textContent === t), T, text);
  }

  if (only === 'all' || only === 'chat') {
    await page.goto(base + '/', { waitUntil: 'load' });
    // The name is asked once.
    await page.waitForSelector('#ask-name:not(.hidden)', T);
    await page.type('#name-input', '测试员');
    await page.click('#name-form button');
    await page.waitForFunction(() => document.body.dataset.connected === 'true', T);
    check(await page.$eval('#who', (e) => e.textContent) === '测试员', 'the name is shown');

    // A question; the streamed answer renders as Markdown with a table.
    await ask('table please');
    await lastAnswerDone();
    const cells = await page.$$eval('.msg.assistant table td', (tds) => tds.map((td) => td.textContent));
    check(JSON.stringify(cells) === JSON.stringify(['甲', '1', '乙', '2']), `the answer's table renders (${cells})`);
    const reasoning = await page.$eval('.msg.assistant details', (d) => ({ open: d.open, text: d.textContent }));
    check(!reasoning.open && reasoning.text.includes('先查一下'), 'reasoning sits in a collapsed block');
    await page.screenshot({ path: join(shots, 'chat.png') });

    // A slow answer is stopped: the stream ends without an error.
    await ask('slow please');
    await page.waitForFunction(() => document.body.textContent.includes('慢慢来'), T);
    check(!(await page.$eval('#stop', (b) => b.classList.contains('hidden'))), 'the stop button shows while streaming');
    await page.click('#stop');
    await lastAnswerDone();
    check((await page.$$('.msg.assistant .error')).length === 0, 'a stopped answer shows no error');

    // A product link sends its name as a new message.
    await ask('products');
    await lastAnswerDone();
    const link = await page.$('.msg.assistant a[data-send]');
    check(link !== null, 'the createMesg link became a data attribute');
    check(await page.$$eval('#messages [onclick]', (l) => l.length) === 0, 'no onclick attribute survives');
    await link.click();
    await page.waitForFunction(() => [...document.querySelectorAll('.msg.user')].some((m) => m.textContent === 'Widget X'), T);
    check(true, 'clicking the product link sent its name');
    await lastAnswerDone();

    // Model output with script renders inert.
    await ask('evil');
    await lastAnswerDone();
    const inert = await page.evaluate(() => ({
      pwned: window.__pwned,
      scripts: document.querySelectorAll('#messages script').length,
      handlers: [...document.querySelectorAll('#messages *')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
      jsLinks: [...document.querySelectorAll('#messages a')].filter((a) => (a.getAttribute('href') || '').startsWith('javascript')).length,
      img: document.querySelectorAll('#messages img').length,
    }));
    // The broken image's error event has been dispatched once it is complete.
    await page.waitForFunction(() => [...document.querySelectorAll('#messages img')].every((i) => i.complete), T);
    check(await page.evaluate(() => window.__pwned) === undefined, 'no model output ran as script');
    check(inert.scripts === 0 && inert.handlers === 0 && inert.jsLinks === 0, `no script, handler or javascript: link (${JSON.stringify(inert)})`);
    await page.screenshot({ path: join(shots, 'chat-links.png') });

    // A reload keeps the conversation (through the history endpoint).
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.connected === 'true', T);
    await page.waitForFunction(() => document.querySelectorAll('.msg.assistant table td').length > 0, T);
    const users = await page.$$eval('.msg.user', (l) => l.map((m) => m.textContent));
    check(users.includes('table please') && users.includes('Widget X'), `the reload kept the conversation (${users})`);
    check((await page.$$('#ask-name:not(.hidden)')).length === 0, 'the name is not asked again');
    // A new conversation starts empty; the old one stays in the list.
    await page.click('#new-chat');
    check(await page.$$eval('#sessions li', (l) => l.length) === 2, 'two conversations listed');
    check((await page.$$('.msg')).length === 0, 'the new conversation is empty');
    await page.click('#sessions li:nth-child(2)');
    await page.waitForFunction(() => document.querySelectorAll('.msg.user').length > 0, T);
    check(true, 'switching back shows the old conversation');
  }

  if (only === 'all' || only === 'knowledge') {
    await page.goto(base + '/knowledge', { waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.loaded === 'true', T);
    const row = async (id) => page.$eval(`#sources tr[data-id="${id}"]`, (tr) => ({
      status: tr.querySelector('.badge').textContent, error: tr.querySelector('.err').textContent,
      retry: !!tr.querySelector('button.retry'),
    }));
    const failed = await row('doc-2');
    check(failed.status === 'failed' && failed.error === 'model timed out' && failed.retry,
      `the failed source shows its error and a retry button (${JSON.stringify(failed)})`);
    check(await page.$eval('#counts [data-status="failed"] b', (b) => b.textContent) === '1', 'the counts show one failed source');
    check((await page.$eval('#refresh', (e) => e.textContent)).includes('自动刷新'), 'the page refreshes itself while sources wait');
    // A wiki page renders read-only from its Markdown.
    await page.click('#pages tr[data-id="p1"] a');
    await page.waitForFunction(() => document.querySelectorAll('#wiki-body table td').length === 2, T);
    check(true, "a wiki page's Markdown renders");
    // The chat tool's search.
    await page.type('#search-input', 'widget');
    await page.click('#search-form button');
    await page.waitForFunction(() => document.querySelector('#search-result strong') !== null, T);
    check((await page.$eval('#search-result', (e) => e.textContent)).includes('Widget'), 'the search shows its result');
    await page.screenshot({ path: join(shots, 'knowledge.png'), fullPage: true });
    // Retrying turns the source pending.
    await page.click('#sources tr[data-id="doc-2"] button.retry');
    await page.waitForFunction(() => document.querySelector('#sources tr[data-id="doc-2"] .badge').textContent === 'pending', T);
    check(!(await row('doc-2')).retry, 'the retried source is pending, without a retry button');
    // Filters.
    await page.select('#status-filter', 'completed');
    await page.waitForFunction(() => [...document.querySelectorAll('#sources tbody tr')].every((tr) => tr.querySelector('.badge')?.textContent === 'completed'), T);
    check(await page.$$eval('#sources tbody tr', (l) => l.length) === 2, 'the status filter shows the two completed sources');
  }

  check(consoleErrors.length === 0, `no page errors (${consoleErrors.join(' | ')})`);
} catch (e) {
  failures++;
  console.log(`FAIL ${e.stack || e}`);
  for (const p of await browser.pages()) {
    console.log(`page ${p.url()}: ${(await p.evaluate(() => document.body.innerText).catch(() => '')).slice(0, 2000)}`);
  }
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);

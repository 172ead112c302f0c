'use strict';
// Drives the real ui/ files in Debian's chromium. The page is served by route
// interception (nothing reaches the network), window.ipc is a fake bridge that
// records every call and answers from a table, and timers run on Playwright's
// fake clock.

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const UI_DIR = path.resolve(__dirname, '..', '..', 'ui');
const ORIGIN = 'http://corvane.test';
// The content types the app's scheme serves the page's files with.
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'application/javascript; charset=utf-8',
  '.mjs': 'application/javascript; charset=utf-8',
  '.png': 'image/png',
};

// The file under ui/ that a path of the page's origin names, or null.
function pageFile(pathname) {
  const rel = pathname === '/' ? 'index.html' : pathname.slice(1);
  const file = path.join(UI_DIR, rel);
  if (!file.startsWith(UI_DIR + path.sep) || !CONTENT_TYPES[path.extname(file)] || !fs.existsSync(file)) return null;
  return file;
}

function chromiumPath() {
  return process.env.CHROMIUM_PATH || '/usr/bin/chromium';
}

// chromium.launch() starts the browser with a fresh temporary --user-data-dir
// of its own and removes it on close.
async function launch() {
  const args = [
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-default-apps',
    '--disable-extensions',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

const INSTALL_INFO = {
  version: '0.2.7',
  installedVersion: null,
  isInstalled: false,
  isRunningInstalled: false,
  installDir: 'C:\\Users\\Ann\\AppData\\Local\\Programs\\Corvane',
  installExe: 'C:\\Users\\Ann\\AppData\\Local\\Programs\\Corvane\\Corvane.exe',
  currentExe: 'C:\\Users\\Ann\\Downloads\\Corvane.exe',
  autoStart: false,
};

const CONFIG = {
  autoStart: false,
  deviceName: 'ANN-LAPTOP',
  language: 'system',
  saveDir: 'C:\\Users\\Ann\\Downloads\\Corvane',
};

function bootstrapData(over) {
  return Object.assign({
    mode: 'app',
    version: '0.2.7',
    installInfo: Object.assign({}, INSTALL_INFO),
    config: Object.assign({}, CONFIG),
    history: [],
  }, over || {});
}

// Runs in the page before any of its scripts.
function installFakeBridge(table) {
  const bridge = { calls: [], held: [], table: table || {} };
  window.__bridge = bridge;
  function reply(req, ans) {
    const ok = !(ans && 'error' in ans);
    const res = {
      id: req.id,
      ok,
      data: ok ? (ans && 'data' in ans ? ans.data : { ok: true }) : null,
      error: ok ? null : ans.error,
    };
    Promise.resolve().then(() => window.__onRpcResult && window.__onRpcResult(res));
  }
  bridge.reply = reply;
  window.ipc = {
    postMessage(text) {
      const req = JSON.parse(text);
      bridge.calls.push({ id: req.id, cmd: req.cmd, payload: req.payload, raw: text });
      let ans = bridge.table[req.cmd];
      if (Array.isArray(ans)) ans = ans.length > 1 ? ans.shift() : ans[0];
      if (ans === 'hold') {
        bridge.held.push(req);
        return;
      }
      reply(req, ans);
    },
  };
}

// Opens the page with a fresh context. opts: bootstrap (answer data, or
// {error}), table (command -> answer), colorScheme, viewport.
async function openPage(browser, opts) {
  opts = opts || {};
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 940, height: 660 },
    colorScheme: opts.colorScheme || 'light',
    timezoneId: 'Asia/Shanghai',
    locale: 'zh-CN',
    serviceWorkers: 'block',
  });
  const page = await context.newPage();
  const errors = [];
  const blocked = [];
  page.on('pageerror', (e) => errors.push(String(e && e.message)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const file = url.origin === ORIGIN ? pageFile(url.pathname) : null;
    if (file) {
      await route.fulfill({
        status: 200,
        headers: { 'content-type': CONTENT_TYPES[path.extname(file)], 'cache-control': 'no-store' },
        body: fs.readFileSync(file),
      });
    } else {
      blocked.push(route.request().url());
      await route.abort();
    }
  });
  const table = Object.assign({}, opts.table || {});
  if (!('bootstrap' in table)) {
    table.bootstrap = opts.bootstrap && 'error' in opts.bootstrap
      ? opts.bootstrap
      : { data: bootstrapData(opts.bootstrap) };
  }
  // Timers move only when a test runs the clock. The installed clock runs
  // until it is paused: the pause lies far enough ahead for a loaded machine.
  const start = new Date('2026-03-05T08:00:00Z').getTime();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 60000);
  await page.addInitScript(installFakeBridge, table);
  // The page and its modules come through the route above, one by one.
  await page.goto(ORIGIN + '/index.html', { timeout: 120000 });
  // The bootstrap call goes out as the script loads; let its answer settle.
  await settle(page);
  return { page, context, errors, blocked, close: () => context.close() };
}

async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__bridge.calls.map((c) => ({ id: c.id, cmd: c.cmd, payload: c.payload })));
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

async function cmds(page) {
  return (await calls(page)).map((c) => c.cmd);
}

async function clearCalls(page) {
  await page.evaluate(() => { window.__bridge.calls.length = 0; });
}

async function setAnswers(page, table) {
  await page.evaluate((t) => Object.assign(window.__bridge.table, t), table);
}

// Answers the oldest held request for cmd.
async function answerHeld(page, cmd, ans) {
  await page.evaluate(([c, a]) => {
    const b = window.__bridge;
    const i = b.held.findIndex((r) => r.cmd === c);
    if (i < 0) throw new Error('no held request for ' + c);
    const req = b.held.splice(i, 1)[0];
    b.reply(req, a);
  }, [cmd, ans]);
  await settle(page);
}

async function emit(page, ev) {
  await page.evaluate((e) => window.__onEngineEvent(e), ev);
}

async function drag(page, active) {
  await page.evaluate((a) => window.__onDragState(a), active);
}

// Lets pending promise callbacks run.
async function settle(page) {
  await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  await page.evaluate(() => Promise.resolve());
}

async function text(page, selector) {
  return (await page.locator(selector).innerText()).replace(/\s+/g, ' ').trim();
}

async function visible(page, selector) {
  return page.locator(selector).isVisible();
}

async function toast(page) {
  const el = page.locator('#toast');
  return (await el.isVisible()) ? (await el.innerText()).trim() : null;
}

// What has the focus: its id, or its tag and text.
async function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'body';
    return a.id ? '#' + a.id : a.tagName.toLowerCase() + ':' + a.textContent.replace(/\s+/g, ' ').trim();
  });
}

// Presses Tab (Shift+Tab with back) until the focused element matches the
// selector; fails after max presses.
async function tabTo(page, selector, opts) {
  opts = opts || {};
  const max = opts.max || 40;
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) return;
    await page.keyboard.press(opts.back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error('Tab never reached ' + selector + ' (focus on ' + (await focused(page)) + ')');
}

// Starts a receive whose session id is 2, on the receive tab.
async function receiving(page) {
  await setAnswers(page, { startRecv: { data: { sessionId: 2 } } });
  await page.click('.tab[data-tab="recv"]');
  await page.fill('#recv-code', '12345678');
  await page.click('#recv-start');
  await settle(page);
}

module.exports = {
  launch,
  receiving,
  openPage,
  bootstrapData,
  INSTALL_INFO,
  CONFIG,
  calls,
  cmds,
  clearCalls,
  setAnswers,
  answerHeld,
  emit,
  drag,
  settle,
  text,
  visible,
  toast,
  focused,
  tabTo,
};

// Registers one browser for the calling test file and returns withPage(opts, fn):
// fn(page, handle) runs on a fresh page; afterwards the page must have logged
// no error (CSP violations included) and requested nothing outside its files.
function setup() {
  const { before, after } = require('node:test');
  const assert = require('node:assert/strict');
  let browser = null;
  before(async () => { browser = await launch(); });
  after(async () => { if (browser) await browser.close(); });
  return async function withPage(opts, fn) {
    const handle = await openPage(browser, opts);
    try {
      await fn(handle.page, handle);
      assert.deepEqual(handle.errors, [], 'page errors');
      assert.deepEqual(handle.blocked, [], 'requests outside the page');
    } finally {
      await handle.close();
    }
  };
}

module.exports.setup = setup;

'use strict';
// An accessibility scan (axe-core) of every view and state the screenshots
// show, in the light and the dark scheme: no violation of serious or critical
// impact, colour contrast included. And a focus ring on every Tab stop.
const fs = require('node:fs');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');
const { SHOTS } = require('./states');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let browser = null;
before(async () => { browser = await H.launch(); });
after(async () => { if (browser) await browser.close(); });

// Runs axe in the page (evaluated over the debugging protocol, so the page's
// CSP, which rightly forbids inline script, does not apply to it). axe waits
// on timers, which run on the test's clock here: the clock moves in small
// steps until the scan is done.
async function scan(page) {
  await page.evaluate(AXE + '\n;0');
  let done = false;
  const result = page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  }).finally(() => { done = true; });
  for (let i = 0; i < 2000 && !done; i++) await page.clock.runFor(1);
  return result;
}

for (const scheme of ['light', 'dark']) {
  for (const shot of SHOTS) {
    test(`a11y: ${shot.name} (${scheme})`, async () => {
      const handle = await H.openPage(browser, { colorScheme: scheme, viewport: shot.viewport, bootstrap: shot.bootstrap, table: shot.table });
      try {
        await shot.run(handle.page);
        assert.deepEqual(await scan(handle.page), []);
        assert.deepEqual(handle.errors, []);
      } finally {
        await handle.close();
      }
    });
  }
}

// Every control reached by Tab shows that it has the focus: an outline, or
// for the text fields their focus border and shadow, or for the switch its
// track's outline.
async function tabStopsWithoutRing(page) {
  const missing = [];
  const seen = new Set();
  let outside = 0;
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return null;
      if (a.__stop) return { again: true };
      a.__stop = true;
      const shown = a.closest('.switch') ? a.nextElementSibling : a;
      const cs = getComputedStyle(shown);
      const ring = (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2) || cs.boxShadow !== 'none';
      return { ring, what: a.id ? '#' + a.id : a.tagName + ':' + a.textContent.trim().slice(0, 20) };
    });
    // A stop on the document itself has no ring to show (keyboard.test.js
    // sees that there is none): it is passed over.
    if (!stop) {
      if (++outside > 2) break;
      continue;
    }
    if (stop.again) break;
    seen.add(stop.what);
    if (!stop.ring) missing.push(stop.what);
  }
  return { missing, stops: seen.size };
}

const RING_STATES = ['send-code', 'send-uploading', 'send-done', 'recv-input', 'recv-active', 'recv-done', 'history', 'settings', 'text-modal', 'offline', 'install', 'uninstall'];

for (const scheme of ['light', 'dark']) {
  test(`a11y: a focus ring on every Tab stop (${scheme})`, async () => {
    for (const name of RING_STATES) {
      const shot = SHOTS.find((s) => s.name === name);
      const handle = await H.openPage(browser, { colorScheme: scheme, viewport: shot.viewport, bootstrap: shot.bootstrap, table: shot.table });
      try {
        await shot.run(handle.page);
        const { missing, stops } = await tabStopsWithoutRing(handle.page);
        assert.ok(stops > 0, name + ': no Tab stop');
        assert.deepEqual(missing, [], name);
      } finally {
        await handle.close();
      }
    }
  });
}

// A tab reached with the arrow keys is not the list's Tab stop, yet shows the
// same ring as every control.
for (const scheme of ['light', 'dark']) {
  test(`a11y: a tab reached with the arrow keys shows a focus ring (${scheme})`, async () => {
    const handle = await H.openPage(browser, { colorScheme: scheme });
    try {
      const page = handle.page;
      const outline = () => page.evaluate(() => {
        const cs = getComputedStyle(document.activeElement);
        return { style: cs.outlineStyle, width: cs.outlineWidth, color: cs.outlineColor };
      });
      // The open tab, reached by Tab: the ring every control shows.
      await page.keyboard.press('Tab');
      assert.equal(await H.focused(page), '#tab-send');
      const ring = await outline();
      assert.equal(ring.style, 'solid');
      assert.ok(parseFloat(ring.width) >= 2);
      for (const [key, tab] of [['ArrowDown', '#tab-recv'], ['End', '#tab-settings'], ['ArrowDown', '#tab-send'], ['ArrowUp', '#tab-settings'], ['Home', '#tab-send'], ['ArrowRight', '#tab-recv']]) {
        await page.keyboard.press(key);
        assert.equal(await H.focused(page), tab, key);
        assert.deepEqual(await outline(), ring, key + ' to ' + tab);
      }
      // The list keeps one Tab stop, on the open tab.
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('[role=tab]')).map((t) => t.tabIndex)), [0, -1, -1, -1]);
    } finally {
      await handle.close();
    }
  });
}

// Screen readers hear what each part is: the landmarks and the tab list by
// name, each ✕ with what it removes, the tunnel pill with what a press does
// after the state it shows.
test('a11y: names of the landmarks, the tab list, each ✕ and the tunnel pill', async () => {
  const entry = (p) => ({ id: p, path: p, name: p.split('/').pop(), isDir: false, fileCount: 1, size: 1, kind: 'file' });
  const handle = await H.openPage(browser, { table: { startSend: 'hold' } });
  try {
    const page = handle.page;
    const cdp = await page.context().newCDPSession(page);
    const LANDMARKS = ['banner', 'complementary', 'contentinfo', 'form', 'main', 'navigation', 'region', 'search', 'tablist'];
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const named = nodes.filter((n) => !n.ignored && LANDMARKS.includes(n.role && n.role.value)).map((n) => [n.role.value, n.name ? n.name.value : '']);
    assert.deepEqual(named.sort(), [['complementary', '侧边栏'], ['main', '主内容'], ['tablist', '功能页']]);

    await H.emit(page, { type: 'filesDropped', entries: [entry('/home/ann/报告.docx'), entry('/home/ann/photos'), entry('/home/ann/a.txt')] });
    const removers = await page.locator('[data-remove-id]').evaluateAll((bs) => bs.map((b) => b.dataset.removeId));
    for (const [i, name] of ['移除 报告.docx', '移除 photos', '移除 a.txt'].entries()) {
      const b = page.getByRole('button', { name, exact: true });
      assert.equal(await b.count(), 1, name);
      assert.equal(await b.getAttribute('data-remove-id'), removers[i], name);
    }

    const pill = async () => [await page.locator('#tunnel-pill').getAttribute('aria-label'), await page.getByRole('button', { name: /点击重试$/ }).count()];
    assert.deepEqual(await pill(), ['正在准备跨网通道…，点击重试', 1]);
    await H.emit(page, { type: 'tunnelStatus', state: 'failed', label: '跨网通道启动失败: 无法下载组件', host: null, fetchDone: 0, fetchTotal: 0 });
    assert.deepEqual(await pill(), ['跨网通道启动失败: 无法下载组件，点击重试', 1]);
    assert.equal(await H.text(page, '#tunnel-label'), '跨网通道启动失败: 无法下载组件');
    await H.emit(page, { type: 'tunnelStatus', state: 'ready', label: '跨网通道已就绪', host: 'x.example', fetchDone: 0, fetchTotal: 0 });
    assert.deepEqual(await pill(), ['跨网通道已就绪，点击重试', 1]);
    assert.deepEqual(handle.errors, []);
  } finally {
    await handle.close();
  }
});

'use strict';
// Every view as the Linux app shows it: the whole of it reachable in a short
// window, and its words those of a Linux desktop.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');
const { SHOTS } = require('./states');

const withPage = H.setup();

const RUN_STATES = ['send-empty', 'send-code', 'send-uploading', 'send-done', 'recv-input', 'recv-active', 'recv-done', 'history', 'settings'];

// Turns the wheel over the sidebar's tabs (which do not scroll themselves)
// until the page stops moving, and returns every [data-check] element that
// was wholly inside the window at one of the positions passed.
async function wheelThrough(page, dy) {
  const shown = new Set();
  const look = () => page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('[data-check]')) {
      const r = el.getBoundingClientRect();
      if (r.height > 0 && r.top >= -0.5 && r.bottom <= innerHeight + 0.5) out.push(el.getAttribute('data-check'));
    }
    return { out, top: document.scrollingElement.scrollTop };
  });
  await page.mouse.move(100, 150);
  let at = await look();
  at.out.forEach((x) => shown.add(x));
  for (let i = 0; i < 30; i++) {
    const before = at.top;
    await page.mouse.wheel(0, dy);
    // Until it has moved and settled; when it does not move for half a
    // second, the end is reached.
    let moved = false;
    for (let j = 0, last = before, still = 0; j < 100 && still < 3; j++) {
      await page.waitForTimeout(20);
      at = await look();
      at.out.forEach((x) => shown.add(x));
      moved = moved || at.top !== before;
      still = at.top === last && (moved || j >= 25) ? still + 1 : 0;
      last = at.top;
    }
    if (!moved) break;
  }
  return shown;
}

// The run window on a small screen at scale 2 (1366 x 768, less a panel) is
// shorter than the views: the wheel brings every control of the view (the
// code card is one) and the tunnel status into the window, and every Tab
// stop is in it when it has the focus. At the run window's own size nothing
// scrolls.
test('views: a short window scrolls to every part of every view, by wheel and by Tab', async () => {
  for (const name of RUN_STATES) {
    const shot = SHOTS.find((s) => s.name === name);
    await withPage({ viewport: { width: 683, height: 368 }, bootstrap: shot.bootstrap, table: shot.table }, async (page) => {
      await shot.run(page);
      // Lists that scroll by themselves show their rows their own way.
      const checks = await page.evaluate(() => {
        const els = [...document.querySelectorAll('.panel:not([hidden]) :is(h1, button, input, [tabindex="0"]), #tunnel-pill')]
          .filter((el) => el.getClientRects().length > 0 && !el.closest('.queue-list, .file-list, .history-body, .settings-body'));
        return els.map((el, i) => {
          el.setAttribute('data-check', i + ' ' + (el.id || el.className || el.tagName) + ' ' + el.textContent.trim().slice(0, 12));
          return el.getAttribute('data-check');
        });
      });
      const shown = await wheelThrough(page, 120);
      for (const x of await wheelThrough(page, -120)) shown.add(x);
      assert.deepEqual(checks.filter((x) => !shown.has(x)), [], name + ': never wholly in the window');

      for (let i = 0, outside = 0; i < 40 && outside < 2; i++) {
        await page.keyboard.press('Tab');
        const at = await page.evaluate(() => {
          const a = document.activeElement;
          if (!a || a === document.body) return null;
          const r = a.getBoundingClientRect();
          return { what: a.id || a.tagName + ':' + a.textContent.trim().slice(0, 12), shown: r.top >= -0.5 && r.bottom <= innerHeight + 0.5 };
        });
        if (!at) { outside++; continue; }
        assert.equal(at.shown, true, name + ': ' + at.what);
      }
    });
  }
  for (const viewport of [{ width: 940, height: 660 }, { width: 760, height: 560 }]) {
    for (const name of RUN_STATES) {
      const shot = SHOTS.find((s) => s.name === name);
      await withPage({ viewport, bootstrap: shot.bootstrap, table: shot.table }, async (page) => {
        await shot.run(page);
        assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight), viewport.height, name);
      });
    }
  }
});

// The Linux app starts at login through an autostart entry and is listed in
// the applications menu: no view names Windows, its Start menu, registry or
// file manager, or the Windows web view, in its text (hidden parts too), its
// names for screen readers or its tooltips.
test('views: no text names Windows or the Start menu', async () => {
  const WINDOWS_WORDS = /Windows|开始菜单|注册表|资源管理器|\bEdge\b|WebView2/;
  for (const shot of SHOTS) {
    await withPage({ viewport: shot.viewport, bootstrap: shot.bootstrap, table: shot.table }, async (page) => {
      await shot.run(page);
      const texts = await page.evaluate(() => {
        const out = [document.title, document.body.textContent];
        for (const el of document.querySelectorAll('*')) {
          for (const a of ['aria-label', 'aria-description', 'aria-roledescription', 'aria-valuetext', 'title', 'placeholder', 'alt']) {
            if (el.hasAttribute(a)) out.push(el.getAttribute(a));
          }
          if (el instanceof HTMLInputElement) out.push(el.value);
        }
        return out;
      });
      for (const t of texts) assert.doesNotMatch(t, WINDOWS_WORDS, shot.name);
    });
  }
  // The settings' start-at-login row and the wizard's menu option, by name.
  await withPage({}, async (page) => {
    await page.click('.tab[data-tab="settings"]');
    assert.equal(await page.getByRole('switch', { name: '开机自动启动' }).getAttribute('aria-describedby'), 'auto-start-desc');
    assert.equal(await H.text(page, '#auto-start-desc'), '登录系统时自动在后台启动 Corvane');
  });
  await withPage({ viewport: { width: 520, height: 460 }, bootstrap: { mode: 'install' } }, async (page) => {
    assert.equal(await page.getByRole('checkbox', { name: '添加到应用程序菜单' }).isChecked(), true);
  });
});

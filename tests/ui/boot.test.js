'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const withPage = H.setup();

const installed = (over) => Object.assign({}, H.INSTALL_INFO, over);

const BOOT_CASES = [
  {
    name: 'app mode shows the shell with the send tab',
    bootstrap: { mode: 'app' },
    view: '#app-shell',
    texts: { '#app-version': 'v0.2.7', '#panel-send h1': '发送文件', '#tunnel-label': '正在准备跨网通道…' },
  },
  {
    name: 'install mode, nothing installed',
    bootstrap: { mode: 'install' },
    view: '#installer-view',
    texts: { '#installer-view h1': '安装 Corvane', '#setup-install': '一键安装' },
    contains: ['v0.2.7', 'C:\\Users\\Ann\\AppData\\Local\\Programs\\Corvane', '极速跨网文件传输 · 8 位取件码 · 无需管理员权限'],
    absent: ['当前已安装'],
    checks: { '#opt-desktop': true, '#opt-startmenu': true, '#opt-autostart': false },
  },
  {
    name: 'install mode over an installed copy',
    bootstrap: { mode: 'install', installInfo: installed({ isInstalled: true, installedVersion: '0.2.5', autoStart: true }) },
    view: '#installer-view',
    texts: { '#installer-view h1': '升级 / 重新安装 Corvane', '#setup-install': '立即升级安装' },
    contains: ['当前已安装', 'v0.2.5'],
    checks: { '#opt-autostart': true },
  },
  {
    name: 'install mode over an installed copy of unknown version',
    bootstrap: { mode: 'install', installInfo: installed({ isInstalled: true, installedVersion: null }) },
    view: '#installer-view',
    texts: { '#installer-view h1': '升级 / 重新安装 Corvane' },
    contains: ['当前已安装', 'v未知'],
  },
  {
    name: 'uninstall mode',
    bootstrap: { mode: 'uninstall' },
    view: '#uninstaller-view',
    texts: { '#uninstaller-view h1': '卸载 Corvane', '#uninstall-confirm': '确认卸载', '#uninstall-cancel': '取消' },
    contains: ['将移除程序文件、快捷方式及系统应用注册项', '同时删除本地配置、缓存与传输记录（不会删除已接收保存的文件）'],
    checks: { '#opt-remove-data': false },
  },
];

const VIEWS = ['#app-shell', '#installer-view', '#uninstaller-view'];

for (const c of BOOT_CASES) {
  test('boot: ' + c.name, async () => {
    await withPage({ bootstrap: c.bootstrap }, async (page) => {
      for (const v of VIEWS) assert.equal(await H.visible(page, v), v === c.view, v);
      assert.equal(await H.visible(page, '#offline-gate'), false);
      for (const [sel, want] of Object.entries(c.texts || {})) assert.equal(await H.text(page, sel), want, sel);
      const all = await H.text(page, 'body');
      for (const s of c.contains || []) assert.ok(all.includes(s), 'missing ' + s);
      for (const s of c.absent || []) assert.ok(!all.includes(s), 'unexpected ' + s);
      for (const [sel, want] of Object.entries(c.checks || {})) assert.equal(await page.isChecked(sel), want, sel);
      assert.equal(await page.title(), 'Corvane');
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
      assert.deepEqual(await H.cmds(page), ['bootstrap']);
    });
  });
}

test('boot: a failed bootstrap leaves only the error on the page', async () => {
  await withPage({ bootstrap: { error: '读取配置失败: 拒绝访问' } }, async (page) => {
    assert.equal(await H.text(page, 'body'), '初始化失败：读取配置失败: 拒绝访问');
    assert.equal(await page.locator('#app-shell').count(), 0);
  });
});

test('bridge: ids count up from 1, answers for unknown ids are ignored, an empty error reads 操作失败', async () => {
  await withPage({ table: { pickFiles: { error: '' } } }, async (page) => {
    await page.evaluate(() => window.__onRpcResult({ id: 99, ok: true, data: {}, error: null }));
    await page.click('.tile:has-text("文件")');
    await H.settle(page);
    assert.equal(await H.toast(page), '操作失败');
    const raw = await page.evaluate(() => window.__bridge.calls.map((c) => c.raw));
    assert.deepEqual(raw.map((t) => JSON.parse(t)), [
      { id: 1, cmd: 'bootstrap', payload: {} },
      { id: 2, cmd: 'pickFiles', payload: {} },
    ]);
  });
});

test('bridge: a request without an answer never settles', async () => {
  await withPage({ table: { stageClipboard: 'hold' } }, async (page) => {
    await page.click('.tile:has-text("剪贴板")');
    await page.clock.runFor(60000);
    await H.settle(page);
    assert.equal(await H.toast(page), null);
    assert.equal(await page.locator('.queue-row').count(), 0);
  });
});

test('csp: the page runs no inline script and loads nothing from elsewhere', async () => {
  await withPage({}, async (page, handle) => {
    const csp = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
    assert.match(csp, /default-src 'self'/);
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.head.appendChild(s);
      const img = document.createElement('img');
      img.src = 'https://example.invalid/x.png';
      document.body.appendChild(img);
    });
    await page.waitForTimeout(50);
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    assert.ok(handle.errors.some((e) => /Content Security Policy/.test(e)), 'CSP violation reported');
    handle.errors.length = 0;
    assert.deepEqual(handle.blocked, []);
  });
});

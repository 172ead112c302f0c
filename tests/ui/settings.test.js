'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const withPage = H.setup();

const cfg = (over) => Object.assign({}, H.CONFIG, over);
const info = (over) => Object.assign({}, H.INSTALL_INFO, over);
const pairs = async (page) => (await H.calls(page)).map((c) => [c.cmd, c.payload]);

async function openSettings(page) {
  await page.click('.tab[data-tab="settings"]');
  await H.clearCalls(page);
}

test('settings: rendering of the portable and the installed copy', async () => {
  await withPage({ bootstrap: { config: cfg({ autoStart: true }) } }, async (page) => {
    await openSettings(page);
    assert.equal(await page.inputValue('#device-name'), 'ANN-LAPTOP');
    assert.equal(await page.getAttribute('#device-name', 'maxlength'), '48');
    assert.equal(await H.text(page, '#settings-save-dir'), 'C:\\Users\\Ann\\Downloads\\Corvane');
    assert.equal(await page.isChecked('#auto-start'), true);
    assert.equal(await H.text(page, '#install-status'), '当前以便携模式运行（v0.2.7），可一键安装到本机并注册快捷方式');
    assert.equal(await H.visible(page, '#settings-install'), true);
    assert.equal(await H.visible(page, '#settings-install-dir'), false);
  });
  await withPage({ bootstrap: { installInfo: info({ isInstalled: true, isRunningInstalled: true, installedVersion: '0.2.7' }) } }, async (page) => {
    await openSettings(page);
    assert.equal(await H.text(page, '#install-status'), '已安装版本 v0.2.7（C:\\Users\\Ann\\AppData\\Local\\Programs\\Corvane）');
    assert.equal(await H.visible(page, '#settings-install'), false);
    await page.click('#settings-install-dir');
    await page.click('#settings-open-dir');
    await H.settle(page);
    assert.deepEqual(await pairs(page), [
      ['openInExplorer', { path: 'C:\\Users\\Ann\\AppData\\Local\\Programs\\Corvane' }],
      ['openInExplorer', { path: 'C:\\Users\\Ann\\Downloads\\Corvane' }],
    ]);
  });
  await withPage({ bootstrap: { installInfo: null } }, async (page) => {
    await openSettings(page);
    assert.equal(await H.text(page, '#install-status'), '检测中…');
    assert.equal(await H.visible(page, '#settings-install'), false);
    assert.equal(await H.visible(page, '#settings-install-dir'), false);
  });
});

test('settings: device name', async () => {
  await withPage({ table: { saveConfig: { data: { config: cfg({ deviceName: 'Studio Mac' }) } } } }, async (page) => {
    await openSettings(page);
    await page.fill('#device-name', '   ');
    await page.click('#device-name-save');
    assert.equal(await H.toast(page), '设备名称不能为空');
    assert.deepEqual(await pairs(page), []);

    await page.fill('#device-name', '  Studio Mac ');
    await page.click('#device-name-save');
    await H.settle(page);
    assert.deepEqual(await pairs(page), [['saveConfig', { autoStart: false, deviceName: 'Studio Mac', language: 'system', saveDir: 'C:\\Users\\Ann\\Downloads\\Corvane' }]]);
    assert.equal(await page.inputValue('#device-name'), 'Studio Mac');
    assert.equal(await H.toast(page), '设备名称已保存');
  });
  await withPage({ table: { saveConfig: { error: '拒绝访问' } } }, async (page) => {
    await openSettings(page);
    await page.fill('#device-name', 'X');
    await page.click('#device-name-save');
    await H.settle(page);
    assert.equal(await H.toast(page), null);
  });
});

test('settings: save folder from settings and from the receive tab', async () => {
  await withPage({ table: { pickSaveDir: [{ data: { config: cfg({ saveDir: 'E:\\Inbox' }) } }, { data: { config: cfg({ saveDir: 'F:\\New' }) } }] } }, async (page) => {
    await openSettings(page);
    await page.click('#settings-change-dir');
    await H.settle(page);
    assert.equal(await H.text(page, '#settings-save-dir'), 'E:\\Inbox');
    assert.equal(await H.toast(page), '默认保存目录已更新');
    await page.click('.tab[data-tab="recv"]');
    assert.equal(await H.text(page, '#recv-save-dir'), 'E:\\Inbox');
    await page.click('.save-line .link-btn');
    await H.settle(page);
    assert.equal(await H.text(page, '#recv-save-dir'), 'F:\\New');
    await page.click('.tab[data-tab="settings"]');
    assert.equal(await H.text(page, '#settings-save-dir'), 'F:\\New');
    // The new folder goes with the next receive.
    await H.setAnswers(page, { startRecv: { data: { sessionId: 1 } } });
    await page.click('.tab[data-tab="recv"]');
    await page.fill('#recv-code', '11112222');
    await page.click('#recv-start');
    assert.deepEqual((await H.calls(page, 'startRecv'))[0].payload, { code: '11112222', saveDir: 'F:\\New' });
  });
});

test('settings: start with Windows switch saves, or flips back on failure', async () => {
  await withPage({ table: { saveConfig: [{ data: { config: cfg({ autoStart: true }) } }, { error: '写入注册表失败' }] } }, async (page) => {
    await openSettings(page);
    await page.click('.switch');
    await H.settle(page);
    assert.equal(await page.isChecked('#auto-start'), true);
    assert.equal(await H.toast(page), '已开启开机自启');
    assert.deepEqual(await pairs(page), [['saveConfig', cfg({ autoStart: true })]]);
    await page.click('.switch');
    await H.settle(page);
    assert.equal(await page.isChecked('#auto-start'), true);
    assert.equal(await H.toast(page), '写入注册表失败');
  });
  await withPage({ bootstrap: { config: cfg({ autoStart: true }) }, table: { saveConfig: { data: { config: cfg({ autoStart: false }) } } } }, async (page) => {
    await openSettings(page);
    await page.click('.switch');
    await H.settle(page);
    assert.equal(await H.toast(page), '已关闭开机自启');
  });
});

test('settings: install from the portable copy closes the window 800 ms later', async () => {
  await withPage({ bootstrap: { config: cfg({ autoStart: true }) }, table: { performInstall: { data: { installInfo: info({ isInstalled: true }) } } } }, async (page) => {
    await openSettings(page);
    await page.click('#settings-install');
    await H.settle(page);
    assert.equal(await H.toast(page), '安装完成，正在启动已安装版本…');
    await page.clock.runFor(799);
    assert.deepEqual(await H.cmds(page), ['performInstall']);
    await page.clock.runFor(1);
    assert.deepEqual(await pairs(page), [
      ['performInstall', { desktopShortcut: true, startMenuShortcut: true, autoStart: true, launchAfter: true }],
      ['closeWindow', {}],
    ]);
  });
  await withPage({ table: { performInstall: { error: '创建快捷方式失败: 拒绝访问' } } }, async (page) => {
    await openSettings(page);
    await page.click('#settings-install');
    await H.settle(page);
    assert.equal(await H.toast(page), '创建快捷方式失败: 拒绝访问');
    await page.clock.runFor(2000);
    assert.deepEqual(await H.cmds(page), ['performInstall']);
    assert.equal(await page.isEnabled('#settings-install'), true);
  });
});

test('history: rows, open folder, clear and pushed updates', async () => {
  const items = [
    { id: 2, direction: 'receive', timestampMs: 2, fileCount: 3, totalBytes: 1536, summary: '来自 BOB-PC 的 3 个文件', saveDir: 'D:\\In', status: 'done' },
    { id: 1, direction: 'send', timestampMs: 1, fileCount: 1, totalBytes: 1, summary: 'a.txt', saveDir: null, status: 'done' },
  ];
  await withPage({ bootstrap: { history: items }, table: { clearHistory: { data: { items: [] } } } }, async (page) => {
    await page.click('.tab[data-tab="history"]');
    await H.clearCalls(page);
    assert.deepEqual(await page.locator('.history-row .row-name').allInnerTexts(), ['来自 BOB-PC 的 3 个文件', 'a.txt']);
    assert.equal(await page.getAttribute('.history-row .row-name', 'title'), '来自 BOB-PC 的 3 个文件');
    await page.click('.history-row button:has-text("打开目录")');
    await H.settle(page);
    assert.deepEqual(await pairs(page), [['openInExplorer', { path: 'D:\\In' }]]);

    await page.click('#history-clear');
    await H.settle(page);
    assert.equal(await H.text(page, '#history-body'), '暂无传输记录');
    assert.equal(await H.toast(page), '传输记录已清空');

    await H.emit(page, { type: 'historyUpdated', items: [items[1]] });
    assert.deepEqual(await page.locator('.history-row .row-name').allInnerTexts(), ['a.txt']);
  });
});

test('install wizard: options, progress, success closes 900 ms later', async () => {
  await withPage({ bootstrap: { mode: 'install' }, table: { performInstall: 'hold' } }, async (page) => {
    await page.uncheck('#opt-desktop');
    await page.check('#opt-autostart');
    await page.click('#setup-install');
    assert.equal(await H.text(page, '#setup-install'), '正在安装…');
    assert.equal(await page.locator('#setup-install .spinner').isVisible(), true);
    assert.equal(await page.isDisabled('#setup-install'), true);
    assert.equal(await page.isDisabled('#setup-portable'), true);
    await H.answerHeld(page, 'performInstall', { data: { installInfo: info({ isInstalled: true }) } });
    assert.equal(await H.text(page, '#setup-status'), '安装完成，正在启动 Corvane…');
    await page.clock.runFor(899);
    assert.deepEqual(await H.cmds(page), ['bootstrap', 'performInstall']);
    await page.clock.runFor(1);
    assert.deepEqual((await pairs(page)).slice(1), [
      ['performInstall', { desktopShortcut: false, startMenuShortcut: true, autoStart: true, launchAfter: true }],
      ['closeWindow', {}],
    ]);
  });
});

test('install wizard: failures re-enable the buttons', async () => {
  const cases = [
    [{}, '无法创建安装目录: C:\\P', '无法创建安装目录: C:\\P', '一键安装'],
    [{ isInstalled: true, installedVersion: '0.2.5' }, '', '操作失败', '重试安装'],
  ];
  for (const [over, error, shown, label] of cases) {
    await withPage({ bootstrap: { mode: 'install', installInfo: info(over) }, table: { performInstall: { error } } }, async (page) => {
      await page.click('#setup-install');
      await H.settle(page);
      assert.equal(await H.text(page, '#setup-error'), shown);
      assert.equal(await H.text(page, '#setup-install'), label);
      assert.equal(await page.locator('#setup-install .spinner').isVisible(), false);
      assert.equal(await page.isEnabled('#setup-install'), true);
      assert.equal(await page.isEnabled('#setup-portable'), true);
      await page.clock.runFor(2000);
      assert.deepEqual(await H.cmds(page), ['bootstrap', 'performInstall']);
    });
  }
});

test('install wizard: portable launch', async () => {
  await withPage({ bootstrap: { mode: 'install' }, table: { launchPortable: [{ error: '启动便携模式失败: 拒绝访问' }, 'hold'] } }, async (page) => {
    await page.click('#setup-portable');
    await H.settle(page);
    assert.equal(await H.text(page, '#setup-error'), '启动便携模式失败: 拒绝访问');
    assert.equal(await page.isEnabled('#setup-portable'), true);
    await page.click('#setup-portable');
    assert.equal(await page.isDisabled('#setup-portable'), true);
    assert.deepEqual(await H.cmds(page), ['bootstrap', 'launchPortable', 'launchPortable']);
  });
});

test('uninstall: cancel, confirm with data removal, failure', async () => {
  await withPage({ bootstrap: { mode: 'uninstall' } }, async (page) => {
    await page.click('#uninstall-cancel');
    await H.settle(page);
    assert.deepEqual(await H.cmds(page), ['bootstrap', 'closeWindow']);
  });
  await withPage({ bootstrap: { mode: 'uninstall' }, table: { performUninstall: 'hold' } }, async (page) => {
    await page.check('#opt-remove-data');
    await page.click('#uninstall-confirm');
    assert.equal(await H.text(page, '#uninstall-confirm'), '正在卸载…');
    assert.equal(await page.isDisabled('#uninstall-confirm'), true);
    await H.answerHeld(page, 'performUninstall', { data: { ok: true } });
    assert.equal(await H.text(page, '#setup-status'), 'Corvane 已卸载完成。');
    await page.clock.runFor(899);
    assert.deepEqual(await H.cmds(page), ['bootstrap', 'performUninstall']);
    await page.clock.runFor(1);
    assert.deepEqual((await pairs(page)).slice(1), [['performUninstall', { removeData: true }], ['closeWindow', {}]]);
  });
  await withPage({ bootstrap: { mode: 'uninstall' }, table: { performUninstall: { error: '' } } }, async (page) => {
    await page.click('#uninstall-confirm');
    await H.settle(page);
    assert.equal(await H.text(page, '#setup-error'), '操作失败');
    assert.equal(await H.text(page, '#uninstall-confirm'), '确认卸载');
    assert.equal(await page.isEnabled('#uninstall-confirm'), true);
    assert.deepEqual((await pairs(page)).slice(1), [['performUninstall', { removeData: false }]]);
  });
});

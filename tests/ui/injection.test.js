'use strict';
// Every text that can come from another machine or the file system is shown
// literally: markup in it is never parsed, so its handlers never run.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const withPage = H.setup();

const X = '"><img src=x onerror="window.__xss=1">';

function entry(over) {
  return Object.assign({ id: 'C:\\q\\' + X, path: 'C:\\q\\' + X, name: X, isDir: false, fileCount: 1, size: 10, kind: 'file' }, over || {});
}

const FILES = [{ index: 0, name: X, size: 10 }];

async function queueWithSession(page) {
  await H.setAnswers(page, { startSend: { data: { sessionId: 1 } } });
  await H.emit(page, { type: 'filesDropped', entries: [entry()] });
  await page.clock.runFor(350);
  await H.settle(page);
}

async function ready(page, over) {
  await queueWithSession(page);
  await H.emit(page, Object.assign({ type: 'sendReady', sessionId: 1, fileCount: 1, totalBytes: 10, shortCode: '12345678', shortState: 'ready', shortError: null, refreshInSecs: 100, files: FILES }, over || {}));
}

async function uploading(page, over) {
  await ready(page);
  await H.emit(page, Object.assign({ type: 'sendProgress', sessionId: 1, sentBytes: 5, totalBytes: 10, speedBps: 1, etaSecs: 1, peerCount: 1, completedCount: 0, activePeerHost: X, routeKind: 'mystery', routeLabel: X, refreshInSecs: null, wasUsed: true, filesDone: 0, filesTotal: 1, activeFiles: [], newlyDone: [] }, over || {}));
}

const history = [{ id: 1, direction: 'receive', timestampMs: 1, fileCount: 1, totalBytes: 1, summary: X, saveDir: X, status: 'done' }];

// Each case puts X into one field and names where it must show up literally
// (sel: text of an element; attr: [selector, attribute]; value: an input's value).
const CASES = [
  { name: 'queued entry name and path', run: (p) => H.emit(p, { type: 'filesDropped', entries: [entry()] }), sel: '.queue-row .row-name', attr: ['.queue-row .row-name', 'title', 'C:\\q\\' + X] },
  { name: 'shared file names', run: (p) => uploading(p), sel: '.transfer-card .file-row .row-name' },
  { name: 'peer host name', run: (p) => uploading(p), sel: '.transfer-sub', want: '接收方：' + X },
  { name: 'route label of an unknown route', run: (p) => uploading(p), sel: '.transfer-head .badge' },
  { name: 'send notice on the transfer card', run: async (p) => { await uploading(p); await H.emit(p, { type: 'sendNotice', sessionId: 1, text: X }); }, sel: '.transfer-card .notice' },
  { name: 'send notice as a toast', run: async (p) => { await ready(p); await H.emit(p, { type: 'sendNotice', sessionId: 1, text: X }); }, sel: '#toast' },
  { name: 'send error', run: async (p) => { await queueWithSession(p); await H.emit(p, { type: 'sendError', sessionId: 1, error: X }); }, sel: '#send-codebar .codebar-msg' },
  { name: 'short-code error', run: (p) => ready(p, { shortCode: null, shortState: 'unavailable', shortError: X }), sel: '#send-codebar .codebar-msg' },
  { name: 'short code itself', run: (p) => ready(p, { shortCode: X }), sel: '#send-codebar .code-digits', want: '1' },
  { name: 'startSend failure', table: { startSend: { error: X } }, run: async (p) => { await H.emit(p, { type: 'filesDropped', entries: [entry()] }); await p.clock.runFor(350); await H.settle(p); }, sel: '#send-codebar .codebar-msg' },
  { name: 'received file names and reasons', run: async (p) => {
    await H.receiving(p);
    await H.emit(p, { type: 'recvFileList', sessionId: 2, totalFiles: 1, totalBytes: 10, files: FILES });
    await H.emit(p, { type: 'recvProgress', sessionId: 2, stage: 'transferring', stageLabel: X, routeKind: 'x', routeLabel: X, doneBytes: 1, totalBytes: 10, speedBps: 0, etaSecs: null, filesDone: 0, filesTotal: 1, filesFailed: 1, activeFiles: [], newlyDone: [], newlySkipped: [], newlyFailed: [{ index: 0, reason: X }], resumeNote: X });
  }, sel: '.transfer-card .file-row .row-name' },
  { name: 'stage label', run: async (p) => {
    await H.receiving(p);
    await H.emit(p, { type: 'recvProgress', sessionId: 2, stage: 'x', stageLabel: X, routeKind: 'x', routeLabel: X, doneBytes: 0, totalBytes: 0, speedBps: 0, etaSecs: null, filesDone: 0, filesTotal: 0, filesFailed: 0, activeFiles: [], newlyDone: [], newlySkipped: [], newlyFailed: [], resumeNote: X });
  }, sel: '.transfer-title' },
  { name: 'receive notice', run: async (p) => { await H.receiving(p); await H.emit(p, { type: 'recvNotice', sessionId: 2, text: X }); }, sel: '.transfer-card .notice' },
  { name: 'receive error', run: async (p) => { await H.receiving(p); await H.emit(p, { type: 'recvError', sessionId: 2, error: X }); }, sel: '#recv-error' },
  { name: 'received files, failures, folder and text preview', run: async (p) => {
    await H.receiving(p);
    await H.emit(p, { type: 'recvDone', sessionId: 2, totalBytes: 1, saveDir: X, files: [{ name: X, path: X, size: 1, skipped: false, overwritten: false }], failed: [X], textPreview: X });
  }, sel: '.text-preview-body', attr: ['.transfer-sub', 'title', X] },
  { name: 'history summary and folder', bootstrap: { history }, run: (p) => p.click('.tab[data-tab="history"]'), sel: '.history-row .row-name', attr: ['.history-row button', 'data-open-path', X] },
  { name: 'pushed history', run: async (p) => { await H.emit(p, { type: 'historyUpdated', items: history }); await p.click('.tab[data-tab="history"]'); }, sel: '.history-row .row-name' },
  { name: 'device name and save folder', bootstrap: { config: { autoStart: false, deviceName: X, language: 'system', saveDir: X } }, run: (p) => p.click('.tab[data-tab="settings"]'), sel: '#settings-save-dir', value: ['#device-name', X] },
  { name: 'install folder in settings', bootstrap: { installInfo: Object.assign({}, H.INSTALL_INFO, { isRunningInstalled: true, installDir: X }) }, run: (p) => p.click('.tab[data-tab="settings"]'), sel: '#install-status', want: '已安装版本 v0.2.7（' + X + '）' },
  { name: 'install wizard folder and versions', bootstrap: { mode: 'install', version: X, installInfo: Object.assign({}, H.INSTALL_INFO, { isInstalled: true, installedVersion: X, installDir: X }) }, run: async () => {}, sel: '.info-row:nth-child(2) .info-val' },
  { name: 'install failure', bootstrap: { mode: 'install' }, table: { performInstall: { error: X } }, run: async (p) => { await p.click('#setup-install'); await H.settle(p); }, sel: '#setup-error' },
  { name: 'portable launch failure', bootstrap: { mode: 'install' }, table: { launchPortable: { error: X } }, run: async (p) => { await p.click('#setup-portable'); await H.settle(p); }, sel: '#setup-error' },
  { name: 'uninstall failure', bootstrap: { mode: 'uninstall' }, table: { performUninstall: { error: X } }, run: async (p) => { await p.click('#uninstall-confirm'); await H.settle(p); }, sel: '#setup-error' },
  { name: 'tunnel label', run: (p) => H.emit(p, { type: 'tunnelStatus', state: X, label: X, host: X, fetchDone: 0, fetchTotal: 0 }), sel: '#tunnel-label' },
  { name: 'clipboard error toast', table: { stageClipboard: { error: X } }, run: async (p) => { await p.getByRole('button', { name: '剪贴板', exact: true }).click(); await H.settle(p); }, sel: '#toast' },
  { name: 'bootstrap error', bootstrap: { error: X }, run: async () => {}, sel: 'body', want: '初始化失败：' + X },
];

for (const c of CASES) {
  test('injection: ' + c.name, async () => {
    await withPage({ bootstrap: c.bootstrap, table: c.table }, async (page) => {
      await c.run(page);
      await page.clock.runFor(10);
      const want = c.want === undefined ? X : c.want;
      assert.equal((await page.locator(c.sel).first().textContent()).trim(), want);
      if (c.attr) assert.equal(await page.getAttribute(c.attr[0], c.attr[1]), c.attr[2] || X);
      if (c.value) assert.equal(await page.inputValue(c.value[0]), c.value[1]);
      // Only the page's own icon images exist, and nothing ran.
      const srcs = await page.evaluate(() => Array.from(document.images).map((i) => i.getAttribute('src')));
      assert.ok(srcs.every((s) => s === 'icon.png'), JSON.stringify(srcs));
      assert.equal(await page.evaluate(() => window.__xss), undefined);
    });
  });
}

'use strict';
// A name with bidi controls must neither reorder its own characters (hiding
// its real extension) nor the page text around it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const withPage = H.setup();

// Logically "evil<RLO>txt.exe": shown reversed it reads "evilexe.txt".
const RLO_NAME = 'evil\u202Etxt.exe';
// Unclosed isolate and embedding controls, which would carry on past the name.
const OPEN_ISOLATE = 'a\u2067b c';
const OPEN_EMBED = 'x\u202By z';

async function queueWithSession(page, name) {
  await H.setAnswers(page, { startSend: { data: { sessionId: 1 } } });
  await H.emit(page, { type: 'filesDropped', entries: [{ id: '/q/' + name, path: '/q/' + name, name, isDir: false, fileCount: 1, size: 10, kind: 'file' }] });
  await page.clock.runFor(350);
  await H.settle(page);
}

async function uploading(page, name, host) {
  await queueWithSession(page, name);
  await H.emit(page, { type: 'sendReady', sessionId: 1, fileCount: 1, totalBytes: 10, shortCode: '12345678', shortState: 'ready', shortError: null, refreshInSecs: 100, files: [{ index: 0, name, size: 10 }] });
  await H.emit(page, { type: 'sendProgress', sessionId: 1, sentBytes: 5, totalBytes: 10, speedBps: 1, etaSecs: 1, peerCount: 1, completedCount: 0, activePeerHost: host, routeKind: 'lan', routeLabel: '', refreshInSecs: null, wasUsed: true, filesDone: 0, filesTotal: 1, activeFiles: [], newlyDone: [] });
}

async function receiving(page) {
  await H.setAnswers(page, { startRecv: { data: { sessionId: 2 } } });
  await page.click('.tab[data-tab="recv"]');
  await page.fill('#recv-code', '12345678');
  await page.click('#recv-start');
  await H.settle(page);
}

async function receivingFailed(page, name, reason) {
  await receiving(page);
  await H.emit(page, { type: 'recvFileList', sessionId: 2, totalFiles: 1, totalBytes: 10, files: [{ index: 0, name, size: 10 }] });
  await H.emit(page, { type: 'recvProgress', sessionId: 2, stage: 'transferring', stageLabel: '正在接收', routeKind: 'lan', routeLabel: '', doneBytes: 1, totalBytes: 10, speedBps: 0, etaSecs: null, filesDone: 0, filesTotal: 1, filesFailed: 1, activeFiles: [], newlyDone: [], newlySkipped: [], newlyFailed: [{ index: 0, reason }], resumeNote: null });
}

const history = (summary) => [{ id: 1, direction: 'receive', timestampMs: 1, fileCount: 1, totalBytes: 1, summary, saveDir: '/d', status: 'done' }];

// sel: the element holding the name; shown: its expected text.
const CASES = [
  { name: 'queued entry', run: (p) => queueWithSession(p, RLO_NAME), sel: '.queue-row .row-name', shown: 'evil\uFFFDtxt.exe' },
  { name: 'shared file', run: (p) => uploading(p, RLO_NAME, 'pc'), sel: '.transfer-card .file-row .row-name', shown: 'evil\uFFFDtxt.exe' },
  { name: 'peer host', run: (p) => uploading(p, 'f', OPEN_ISOLATE), sel: '.transfer-sub', shown: '接收方：a\uFFFDb c' },
  { name: 'received file and its reason', run: (p) => receivingFailed(p, RLO_NAME, OPEN_EMBED), sel: '.transfer-card .file-row', shown: 'evil\uFFFDtxt.exe10 B · x\uFFFDy z失败' },
  { name: 'receive notice', run: async (p) => { await receiving(p); await H.emit(p, { type: 'recvNotice', sessionId: 2, text: OPEN_EMBED }); }, sel: '.transfer-card .notice', shown: 'x\uFFFDy z' },
  { name: 'received files and failures', run: async (p) => {
    await receiving(p);
    await H.emit(p, { type: 'recvDone', sessionId: 2, totalBytes: 1, saveDir: '/d', files: [{ name: RLO_NAME, path: '/d/' + RLO_NAME, size: 1, skipped: false, overwritten: false }], failed: [OPEN_ISOLATE, RLO_NAME + ': 校验不通过'], textPreview: null });
  }, sel: '.notice.warn', shown: '以下文件失败：a\uFFFDb c；evil\uFFFDtxt.exe: 校验不通过', also: ['.file-row .row-name', 'evil\uFFFDtxt.exe'] },
  { name: 'receive error', run: async (p) => { await receiving(p); await H.emit(p, { type: 'recvError', sessionId: 2, error: RLO_NAME + ' 收完后校验不通过' }); }, sel: '#recv-error', shown: 'evil\uFFFDtxt.exe 收完后校验不通过' },
  { name: 'history summary', run: async (p) => { await H.emit(p, { type: 'historyUpdated', items: history(OPEN_EMBED) }); await p.click('.tab[data-tab="history"]'); }, sel: '.history-row .row-name', shown: 'x\uFFFDy z' },
];

// Every character of the element, in logical order, must lie right of the one
// before it on the same line: with nothing right-to-left in these texts, any
// reordering shows up as a step back.
function visualOrderBreaks(el) {
  const breaks = [];
  let prev = null;
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.data.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getBoundingClientRect();
      if (r.width === 0) continue;
      if (prev && Math.abs(r.top - prev.top) < 2 && r.left < prev.left - 0.5) breaks.push(node.data[i]);
      prev = r;
    }
  }
  return breaks;
}

for (const c of CASES) {
  test('bidi: ' + c.name, async () => {
    await withPage({}, async (page) => {
      await c.run(page);
      await page.clock.runFor(10);
      const checks = [[c.sel, c.shown]].concat(c.also ? [c.also] : []);
      for (const [sel, shown] of checks) {
        const el = page.locator(sel).first();
        //X
        // The name sits in an isolate of its own.
        assert.ok(await el.evaluate((e) => e.querySelector('bdi') !== null), sel + ' has no isolate');
        assert.deepEqual(await el.evaluate(visualOrderBreaks), [], sel + ' is shown out of order');
      }
      // No direction control reaches the rendered text anywhere.
      assert.doesNotMatch(await page.evaluate(() => document.body.textContent), /[\u202A-\u202E\u2066-\u2069]/);
    });
  });
}

test('bidi: calls get the original name', async () => {
  await withPage({}, async (page) => {
    await receiving(page);
    await H.emit(page, { type: 'recvDone', sessionId: 2, totalBytes: 1, saveDir: '/d', files: [{ name: RLO_NAME, path: '/d/' + RLO_NAME, size: 1, skipped: false, overwritten: false }], failed: [], textPreview: null });
    await page.click('.file-row button');
    await H.settle(page);
    const opened = await H.calls(page, 'openInExplorer');
    assert.equal(opened.length, 1);
    assert.equal(JSON.stringify(opened[0]).includes('/d/' + RLO_NAME), true, JSON.stringify(opened[0]));
  });
});

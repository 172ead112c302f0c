'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const withPage = H.setup();

function entry(p, size) {
  return { id: p, path: p, name: p.split('\\').pop(), isDir: false, fileCount: 1, size, kind: 'file' };
}

async function uploadingWith(page, progress) {
  await H.setAnswers(page, { startSend: { data: { sessionId: 1 } } });
  await H.emit(page, { type: 'filesDropped', entries: [entry('C:\\a', 10)] });
  await page.clock.runFor(350);
  await H.settle(page);
  await H.emit(page, { type: 'sendReady', sessionId: 1, fileCount: 1, totalBytes: 10, shortCode: '12345678', shortState: 'ready', shortError: null, refreshInSecs: 0, files: [] });
  await H.emit(page, Object.assign({ type: 'sendProgress', sessionId: 1, sentBytes: 1, totalBytes: 10, speedBps: 0, etaSecs: null, peerCount: 1, completedCount: 0, activePeerHost: null, routeKind: 'waiting', routeLabel: '', refreshInSecs: null, wasUsed: true, filesDone: 0, filesTotal: 1, activeFiles: [], newlyDone: [] }, progress));
}

test('format: sizes, speeds, durations, codes and times as rendered', async () => {
  await withPage({ bootstrap: { history: [
    { id: 1, direction: 'send', timestampMs: Date.UTC(2026, 0, 2, 1, 4), fileCount: 2, totalBytes: 1048576, summary: 's', saveDir: null, status: 'done' },
    { id: 2, direction: 'receive', timestampMs: Date.UTC(2026, 10, 30, 15, 59, 59), fileCount: 1, totalBytes: 0, summary: 'r', saveDir: null, status: 'partial' },
  ] } }, async (page) => {
    const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'], [1048576, '1.00 MB'], [5 * 1024 ** 3 + 1024 ** 3 / 4, '5.25 GB']];
    await H.setAnswers(page, { startSend: 'hold' });
    await H.emit(page, { type: 'filesDropped', entries: sizes.map(([n], i) => entry('C:\\f' + i, n)) });
    assert.deepEqual(await page.locator('.queue-row .row-meta').allInnerTexts(), sizes.map(([, s]) => s));

    // Time in the page's zone (Asia/Shanghai here): month-day hour:minute, all two digits.
    await page.click('.tab[data-tab="history"]');
    assert.deepEqual(await page.locator('.history-row .row-meta').allInnerTexts(), ['2 个文件 · 1.00 MB · 01-02 09:04', '1 个文件 · 0 B · 11-30 23:59']);
    assert.deepEqual(await page.locator('.history-row .dir-tag').allInnerTexts(), ['发', '收']);
    assert.deepEqual(await page.locator('.history-row .badge').allInnerTexts(), ['已完成', '部分完成']);
  });

  const speeds = [
    [0, null, '0 B/s'],
    [0.4, null, '0 B/s'],
    [0.6, 5, '1 B/s · 剩余 00:05'],
    [1536, 65, '1.5 KB/s · 剩余 01:05'],
    [10 * 1048576, 3725, '10.00 MB/s · 剩余 1:02:05'],
    [1024, 0, '1.0 KB/s · 剩余 00:00'],
    [1024, 36000, '1.0 KB/s · 剩余 10:00:00'],
  ];
  await withPage({}, async (page) => {
    await uploadingWith(page, {});
    for (const [speedBps, etaSecs, want] of speeds) {
      await H.emit(page, { type: 'sendProgress', sessionId: 1, sentBytes: 1, totalBytes: 10, speedBps, etaSecs, peerCount: 1, completedCount: 0, activePeerHost: null, routeKind: 'waiting', routeLabel: '', refreshInSecs: null, wasUsed: true, filesDone: 0, filesTotal: 1, activeFiles: [], newlyDone: [] });
      assert.equal(await H.text(page, '.transfer-stats span:nth-child(2)'), want, String(speedBps));
    }
  });
});

test('format: route badges', async () => {
  const routes = [
    ['waiting', 'x', null, null],
    ['unknown', 'x', null, null],
    ['', 'x', null, null],
    ['lan', '', '局域网直连', 'success'],
    ['direct', '', '点对点直连', 'success'],
    ['overlay', '', '虚拟内网直连', 'success'],
    ['tunnel', '', '跨网通道', 'primary'],
    ['tunneled', '', '跨网通道', 'primary'],
    ['relay', '中继', '中继', 'primary'],
    ['relay', '', 'relay', 'primary'],
  ];
  await withPage({}, async (page) => {
    await uploadingWith(page, {});
    for (const [routeKind, routeLabel, text, colour] of routes) {
      await H.emit(page, { type: 'sendProgress', sessionId: 1, sentBytes: 1, totalBytes: 10, speedBps: 0, etaSecs: null, peerCount: 1, completedCount: 0, activePeerHost: null, routeKind, routeLabel, refreshInSecs: null, wasUsed: true, filesDone: 0, filesTotal: 1, activeFiles: [], newlyDone: [] });
      const badge = page.locator('.transfer-head .badge');
      if (text === null) {
        assert.equal(await badge.count(), 0, routeKind);
      } else {
        assert.equal(await badge.innerText(), text, routeKind);
        assert.equal(await badge.evaluate((e, c) => e.classList.contains(c), colour), true, routeKind);
      }
    }
  });
});

test('shell: offline gate, retry and the send it restarts', async () => {
  await withPage({ table: { startSend: 'hold' } }, async (page) => {
    // Bootstrap reports "checking" first.
    await H.emit(page, { type: 'onlineState', online: false, checking: true });
    assert.equal(await H.visible(page, '#offline-gate'), true);
    assert.match(await H.text(page, '#offline-gate'), /当前无网络连接 Corvane 需要连接网络以获取 8 位取件码。请检查网络后重试。 正在检测网络…/);
    assert.equal(await page.isDisabled('#gate-retry'), true);
    assert.equal(await page.locator('#gate-retry .spinner').count(), 1);

    await H.emit(page, { type: 'onlineState', online: false, checking: false });
    assert.equal(await H.text(page, '#gate-retry'), '重试连接');
    // Files dropped while offline wait in the queue; no send starts.
    await H.emit(page, { type: 'filesDropped', entries: [entry('C:\\a', 1)] });
    await page.clock.runFor(1000);
    assert.deepEqual(await H.calls(page, 'startSend'), []);
    await H.drag(page, true);
    assert.equal(await H.visible(page, '#drag-overlay'), false);

    await H.clearCalls(page);
    await page.click('#gate-retry');
    assert.equal(await page.isDisabled('#gate-retry'), true);
    assert.equal(await H.text(page, '#gate-retry'), '正在检测网络…');
    await H.emit(page, { type: 'onlineState', online: true, checking: false });
    assert.equal(await H.visible(page, '#offline-gate'), false);
    await page.clock.runFor(0);
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['checkOnline', {}], ['startSend', { paths: ['C:\\a'] }]]);
  });
});

test('shell: no offline gate outside run mode', async () => {
  await withPage({ bootstrap: { mode: 'install' } }, async (page) => {
    await H.emit(page, { type: 'onlineState', online: false, checking: false });
    assert.equal(await H.visible(page, '#offline-gate'), false);
    await H.drag(page, true);
    assert.equal(await H.visible(page, '#drag-overlay'), false);
  });
});

test('shell: tunnel indicator, retry and toast timing', async () => {
  await withPage({}, async (page) => {
    const states = [
      ['ready', '跨网通道已就绪', 'ok', '跨网通道已就绪'],
      ['failed', '跨网通道启动失败', 'bad', '跨网通道启动失败'],
      ['off', '', 'bad', '正在准备跨网通道…'],
      ['fetching', '正在下载组件 10%', 'working', '正在下载组件 10%'],
      ['connecting', '', 'working', '正在准备跨网通道…'],
    ];
    assert.equal(await page.getAttribute('#tunnel-pill', 'title'), '点击重试跨网通道');
    for (const [state, label, dot, shown] of states) {
      await H.emit(page, { type: 'tunnelStatus', state, label, host: null, fetchDone: 0, fetchTotal: 0 });
      assert.equal(await H.text(page, '#tunnel-label'), shown, state);
      assert.equal(await page.getAttribute('#tunnel-dot', 'class'), 'dot ' + dot, state);
    }
    await page.click('#tunnel-pill');
    await H.settle(page);
    assert.deepEqual(await H.cmds(page), ['bootstrap', 'retryTunnel']);
    assert.equal(await H.toast(page), '正在重新连接跨网通道…');
    await page.clock.runFor(2000);
    await page.click('#tunnel-pill');
    // The toast stays 2,200 ms after the last one.
    await page.clock.runFor(2199);
    assert.equal(await H.toast(page), '正在重新连接跨网通道…');
    await page.clock.runFor(1);
    assert.equal(await H.toast(page), null);
  });
});

test('shell: drag overlay follows the drag state; tabs switch panels', async () => {
  await withPage({}, async (page) => {
    await H.drag(page, true);
    assert.equal(await H.visible(page, '#drag-overlay'), true);
    assert.equal(await H.text(page, '#drag-overlay'), '松开鼠标添加到发送队列 支持同时拖入多个文件与文件夹，自动生成 8 位取件码');
    await H.drag(page, false);
    assert.equal(await H.visible(page, '#drag-overlay'), false);

    const tabs = [['recv', '接收文件'], ['history', '传输记录'], ['settings', '设置'], ['send', '发送文件']];
    assert.deepEqual(await page.locator('#tabs .tab').allInnerTexts(), ['发送', '接收', '记录', '设置']);
    for (const [tab, title] of tabs) {
      await page.click(`.tab[data-tab="${tab}"]`);
      const shown = await page.locator('.panel:visible h1').allInnerTexts();
      assert.deepEqual(shown, [title]);
      assert.equal(await page.getAttribute(`.tab[data-tab="${tab}"]`, 'class'), 'tab active');
    }
  });
});

test('shell: an overlay shown before an upload began is still hidden', async () => {
  await withPage({}, async (page) => {
    await H.drag(page, true);
    await uploadingWith(page, {});
    await H.drag(page, false);
    assert.equal(await H.visible(page, '#drag-overlay'), false);
  });
});

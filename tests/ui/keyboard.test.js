'use strict';
// The page by keyboard alone: a send started, its code copied and the send
// stopped, a receive typed, started and cancelled, a setting changed, the
// dialogs; and the focused element surviving progress ticks.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');
const { SHOTS } = require('./states');

const withPage = H.setup();

const FILES = [
  { index: 0, name: 'a.txt', size: 1048576 },
  { index: 1, name: 'b.png', size: 2097152 },
  { index: 2, name: 'c.bin', size: 4194304 },
];
const TOTAL = 7340032;

function sendProgress(sessionId, i) {
  return {
    type: 'sendProgress', sessionId, sentBytes: 100000 * (i + 1), totalBytes: TOTAL, speedBps: 600000 + i, etaSecs: 20 - i,
    peerCount: 1, completedCount: 0, activePeerHost: 'BOB-PC', routeKind: 'lan', routeLabel: '局域网直连',
    refreshInSecs: null, wasUsed: true, filesDone: 0, filesTotal: 3,
    activeFiles: [{ index: 0, name: 'a.txt', doneBytes: 50000 * (i + 1), totalBytes: 1048576 }], newlyDone: [],
  };
}

function recvProgress(sessionId, i) {
  return {
    type: 'recvProgress', sessionId, stage: 'transferring', stageLabel: '正在接收文件…', routeKind: 'lan', routeLabel: '局域网直连',
    doneBytes: 100000 * (i + 1), totalBytes: TOTAL, speedBps: 600000 + i, etaSecs: 20 - i, filesDone: 0, filesTotal: 3, filesFailed: 0,
    activeFiles: [{ index: 1, name: 'b.png', doneBytes: 50000 * (i + 1), totalBytes: 2097152 }],
    newlyDone: [], newlySkipped: [], newlyFailed: [], resumeNote: null,
  };
}

// 3 s of progress events, one every 150 ms; afterwards the element marked
// before must still be the focused one.
async function ticksKeepFocus(page, event) {
  await page.evaluate(() => { document.activeElement.__marked = true; });
  for (let i = 0; i < 20; i++) {
    await H.emit(page, event(i));
    await page.clock.runFor(150);
  }
  assert.equal(await page.evaluate(() => document.activeElement.__marked === true), true, 'focus moved to ' + await H.focused(page));
}

for (const key of ['Enter', ' ']) {
  const name = key === ' ' ? 'Space' : key;

  test(`keyboard: a text sent by keys, its code copied, the send stopped with ${name} during progress`, async () => {
    const staged = { id: 'C:\\s\\text_1.txt', path: 'C:\\s\\text_1.txt', name: 'text_1.txt', isDir: false, fileCount: 1, size: 5, kind: 'text' };
    await withPage({ table: { stageText: { data: { entry: staged } }, startSend: { data: { sessionId: 7 } } } }, async (page) => {
      // 文本 → the dialog → type → 添加到发送队列.
      await H.tabTo(page, '.tile:nth-child(4)');
      await page.keyboard.press(key);
      assert.equal(await H.focused(page), '#text-modal-input');
      await page.keyboard.type('hello');
      await H.tabTo(page, '#text-modal-add');
      await page.keyboard.press(key);
      await H.settle(page);
      assert.equal(await H.visible(page, '#text-modal'), false);
      await page.clock.runFor(350);
      await H.settle(page);
      assert.deepEqual((await H.calls(page, 'startSend')).map((c) => c.payload), [{ paths: ['C:\\s\\text_1.txt'] }]);
      await H.emit(page, { type: 'sendReady', sessionId: 7, fileCount: 3, totalBytes: TOTAL, shortCode: '12345678', shortState: 'ready', shortError: null, refreshInSecs: 180, files: FILES });

      // The code bar is a button: Enter and Space copy with the usual toast,
      // and a countdown tick leaves it focused.
      await H.tabTo(page, '.codebar.ready');
      await page.keyboard.press('Enter');
      await H.settle(page);
      await page.keyboard.press(' ');
      await H.settle(page);
      assert.deepEqual((await H.calls(page, 'copyText')).map((c) => c.payload), [{ text: '12345678' }, { text: '12345678' }]);
      assert.equal(await H.toast(page), '已复制取件码 1234 5678');
      await ticksKeepFocus(page, (i) => ({ type: 'sendCodesUpdated', sessionId: 7, shortCode: '12345678', shortState: 'ready', shortError: null, refreshInSecs: 179 - i, reason: 'auto_refresh' }));

      // A receiver connects: the card changes, the focus lands on its title.
      await H.emit(page, sendProgress(7, 0));
      assert.equal(await H.focused(page), '#send-title');
      await H.tabTo(page, 'button.danger');
      assert.equal(await H.focused(page), 'button:停止发送');
      await ticksKeepFocus(page, (i) => sendProgress(7, i));
      await H.clearCalls(page);
      await page.keyboard.press(key);
      await H.settle(page);
      assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['stopSend', { sessionId: 7 }]]);
      assert.notEqual(await H.focused(page), 'body');
    });
  });

  test(`keyboard: a code typed, the receive started with Enter and cancelled with ${name} during progress`, async () => {
    await withPage({ table: { startRecv: { data: { sessionId: 4 } } } }, async (page) => {
      // Into the tab list, down to 接收, open it: the code field takes the focus.
      await page.keyboard.press('Tab');
      assert.equal(await H.focused(page), '#tab-send');
      await page.keyboard.press('ArrowDown');
      assert.equal(await H.focused(page), '#tab-recv');
      await page.keyboard.press(key);
      await page.clock.runFor(30);
      assert.equal(await H.focused(page), '#recv-code');
      await page.keyboard.type('12345678');
      await page.keyboard.press('Enter');
      await H.settle(page);
      assert.deepEqual((await H.calls(page, 'startRecv')).map((c) => c.payload.code), ['12345678']);
      assert.equal(await H.focused(page), '#recv-title');

      await H.emit(page, { type: 'recvFileList', sessionId: 4, totalFiles: 3, totalBytes: TOTAL, files: FILES });
      await H.tabTo(page, 'button.danger');
      assert.equal(await H.focused(page), 'button:取消接收');
      await ticksKeepFocus(page, (i) => recvProgress(4, i));
      await H.clearCalls(page);
      await page.keyboard.press(key);
      await H.settle(page);
      assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['cancelRecv', { sessionId: 4 }]]);
      // Back at the field, with the code still in it.
      assert.equal(await H.focused(page), '#recv-code');
      assert.equal(await page.inputValue('#recv-code'), '1234 5678');
    });
  });
}

test('keyboard: Enter in the device name saves it; Space flips the start-at-login switch', async () => {
  const cfg = (over) => Object.assign({}, H.CONFIG, over);
  await withPage({ table: { saveConfig: [{ data: { config: cfg({ deviceName: 'Studio' }) } }, { data: { config: cfg({ deviceName: 'Studio', autoStart: true }) } }] } }, async (page) => {
    await page.keyboard.press('Tab');
    await page.keyboard.press('End');
    assert.equal(await H.focused(page), '#tab-settings');
    await page.keyboard.press('Enter');
    assert.equal(await H.visible(page, '#panel-settings'), true);
    await H.tabTo(page, '#device-name');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Studio');
    await page.keyboard.press('Enter');
    await H.settle(page);
    assert.equal(await H.toast(page), '设备名称已保存');
    await H.tabTo(page, '#auto-start');
    await page.keyboard.press(' ');
    await H.settle(page);
    assert.equal(await H.toast(page), '已开启开机自启');
    assert.deepEqual((await H.calls(page, 'saveConfig')).map((c) => [c.payload.deviceName, c.payload.autoStart]), [['Studio', false], ['Studio', true]]);
  });
});

test('keyboard: the queue by keys — remove an entry, then clear', async () => {
  const entry = (p) => ({ id: p, path: p, name: p.slice(3), isDir: false, fileCount: 1, size: 1, kind: 'file' });
  await withPage({ table: { startSend: 'hold' } }, async (page) => {
    await H.emit(page, { type: 'filesDropped', entries: [entry('C:\\a'), entry('C:\\b'), entry('C:\\c')] });
    await H.tabTo(page, '.queue-row:nth-child(2) .icon-btn');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.locator('.queue-row .row-name').allInnerTexts(), ['a', 'c']);
    // The focus goes on to the row that took its place.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.removeId), 'C:\\c');
    await H.tabTo(page, '.queue-card .btn', { back: true });
    await page.keyboard.press(' ');
    assert.equal(await page.locator('.queue-row').count(), 0);
    assert.notEqual(await H.focused(page), 'body');
  });
});

test('keyboard: the text dialog keeps Tab inside, closes on Esc and gives the focus back', async () => {
  await withPage({}, async (page) => {
    await H.tabTo(page, '.tile:nth-child(4)');
    await page.keyboard.press('Enter');
    const inside = () => page.evaluate(() => document.getElementById('text-modal').contains(document.activeElement));
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await inside(), true, 'Tab ' + i);
    }
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.equal(await inside(), true, 'Shift+Tab ' + i);
    }
    await page.keyboard.press('Escape');
    assert.equal(await H.visible(page, '#text-modal'), false);
    assert.equal(await H.focused(page), 'button:文本');
  });
});

test('keyboard: the offline gate holds the focus while shown and gives it back', async () => {
  await withPage({}, async (page) => {
    await H.tabTo(page, '.tile:nth-child(2)');
    await H.emit(page, { type: 'onlineState', online: false, checking: false });
    assert.equal(await H.focused(page), '#gate-retry');
    for (const k of ['Tab', 'Shift+Tab', 'Tab']) {
      await page.keyboard.press(k);
      assert.equal(await H.focused(page), '#gate-retry', k);
    }
    // While it checks, the button is disabled: the focus stays in the dialog.
    await page.keyboard.press('Enter');
    assert.equal(await H.focused(page), '#gate-card');
    await H.emit(page, { type: 'onlineState', online: false, checking: false });
    assert.equal(await H.focused(page), '#gate-retry');
    await H.emit(page, { type: 'onlineState', online: true, checking: false });
    assert.equal(await H.focused(page), 'button:文件夹');
  });
});

// Counts what the page changes in container while fn runs.
async function mutations(page, container, fn) {
  await page.evaluate((sel) => {
    window.__mut = { childList: 0, attributes: {}, characterData: 0 };
    window.__obs = new MutationObserver((list) => {
      for (const m of list) {
        if (m.type === 'attributes') window.__mut.attributes[m.attributeName] = (window.__mut.attributes[m.attributeName] || 0) + 1;
        else window.__mut[m.type]++;
      }
    });
    window.__obs.observe(document.querySelector(sel), { childList: true, attributes: true, characterData: true, subtree: true });
  }, container);
  await fn();
  return page.evaluate(() => { window.__obs.takeRecords(); window.__obs.disconnect(); return window.__mut; });
}

const MANY = Array.from({ length: 40 }, (_, i) => ({ index: i, name: 'file-' + i + '.bin', size: 1048576 }));

const CARDS = [
  {
    name: 'send',
    container: '#send-body',
    start: async (page) => {
      await H.setAnswers(page, { startSend: { data: { sessionId: 3 } } });
      await H.emit(page, { type: 'filesDropped', entries: [{ id: 'C:\\d', path: 'C:\\d', name: 'd', isDir: true, fileCount: 40, size: 41943040, kind: 'folder' }] });
      await page.clock.runFor(350);
      await H.settle(page);
      await H.emit(page, { type: 'sendReady', sessionId: 3, fileCount: 40, totalBytes: 41943040, shortCode: '12345678', shortState: 'ready', shortError: null, refreshInSecs: 100, files: MANY });
    },
    tick: (i) => Object.assign(sendProgress(3, i), { totalBytes: 41943040 }),
  },
  {
    name: 'receive',
    container: '#recv-body',
    start: async (page) => {
      await H.receiving(page);
      await H.emit(page, { type: 'recvFileList', sessionId: 2, totalFiles: 40, totalBytes: 41943040, files: MANY });
    },
    tick: (i) => Object.assign(recvProgress(2, i), { totalBytes: 41943040 }),
  },
];

for (const c of CARDS) {
  test(`render: ${c.name} progress ticks change text and widths in place; an unchanged tick changes nothing`, async () => {
    await withPage({}, async (page) => {
      await c.start(page);
      await H.emit(page, c.tick(0));
      await page.evaluate(() => { document.querySelector('.file-list').scrollTop = 300; });
      const scroll = await page.evaluate(() => document.querySelector('.file-list').scrollTop);
      assert.ok(scroll > 0);
      const title = await page.evaluate(() => { const t = document.querySelector('.file-list [title]'); t.__marked = true; return t.title; });

      const same = await mutations(page, c.container, async () => {
        for (let i = 0; i < 5; i++) await H.emit(page, c.tick(0));
      });
      assert.deepEqual(same, { childList: 0, attributes: {}, characterData: 0 });

      const moving = await mutations(page, c.container, async () => {
        for (let i = 1; i < 20; i++) await H.emit(page, c.tick(i));
      });
      // No element came or went: only text and the bars' values and widths.
      assert.equal(moving.childList, 0);
      assert.ok(moving.characterData > 0);
      assert.deepEqual(Object.keys(moving.attributes).sort(), ['aria-valuenow', 'aria-valuetext', 'style']);
      assert.equal(await page.evaluate(() => document.querySelector('.file-list').scrollTop), scroll);
      assert.equal(await page.evaluate((t) => { const e = document.querySelector('.file-list [title]'); return e.__marked === true && e.title === t; }, title), true);
    });
  });
}

test('render: a file that finishes swaps its badge but keeps its row', async () => {
  await withPage({}, async (page) => {
    await CARDS[0].start(page);
    await H.emit(page, CARDS[0].tick(0));
    await page.evaluate(() => { document.querySelectorAll('.file-row').forEach((r) => { r.__marked = true; }); });
    const m = await mutations(page, '.file-list', () => H.emit(page, Object.assign(sendProgress(3, 1), { totalBytes: 41943040, newlyDone: [0], activeFiles: [{ index: 1, name: 'x', doneBytes: 1, totalBytes: 1048576 }] })));
    assert.ok(m.childList > 0);
    assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('.file-row')).every((r) => r.__marked)), true);
    assert.deepEqual((await page.locator('.file-row .badge').allInnerTexts()).slice(0, 3), ['已完成', '0%', '等待']);
  });
});

// Presses key until a stop comes round again: the stops on the way (each by
// its id, or its tag and name) and the one that came again.
async function round(page, key) {
  await page.evaluate(() => { window.__seen = new Set(); });
  const stops = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(key);
    const stop = await page.evaluate(() => {
      const a = document.activeElement;
      if (!a || a === document.body) return { what: 'body' };
      const again = window.__seen.has(a);
      window.__seen.add(a);
      return { again, what: a.id ? '#' + a.id : a.tagName.toLowerCase() + ':' + (a.getAttribute('aria-label') || a.textContent.trim().slice(0, 20)) };
    });
    if (stop.again) return { stops, next: stop.what };
    stops.push(stop.what);
  }
  throw new Error(key + ' never came round: ' + stops.join(' '));
}

// The page is all the window holds: Tab goes round each view, from its last
// control straight to its first and back, never onto the document itself.
test('keyboard: Tab and Shift+Tab go round every view with no stop on the document', async () => {
  for (const name of ['send-code', 'send-uploading', 'recv-input', 'recv-active', 'recv-done', 'history', 'settings', 'install', 'uninstall']) {
    const shot = SHOTS.find((s) => s.name === name);
    await withPage({ viewport: shot.viewport, bootstrap: shot.bootstrap, table: shot.table }, async (page) => {
      await shot.run(page);
      await page.evaluate(() => document.activeElement.blur());
      const ahead = await round(page, 'Tab');
      assert.ok(ahead.stops.length > 1, name);
      assert.equal(ahead.stops.includes('body'), false, name + ': ' + ahead.stops.join(' '));
      assert.equal(ahead.next, ahead.stops[0], name);
      const back = await round(page, 'Shift+Tab');
      assert.deepEqual(back.stops, ahead.stops.slice().reverse(), name);
    });
  }
  // Shift+Tab from a tab the arrow keys reached above the open one goes on
  // to the last control.
  await withPage({}, async (page) => {
    await page.keyboard.press('Tab');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Home');
    assert.equal(await H.focused(page), '#tab-send');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await H.focused(page), '#settings-install');
    await page.keyboard.press('Tab');
    assert.equal(await H.focused(page), '#tab-settings');
    // WebKitGTK reports Shift+Tab with the key "Unidentified" and the code Tab.
    await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true })));
    assert.equal(await H.focused(page), '#settings-install');
  });
});

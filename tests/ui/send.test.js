'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const withPage = H.setup();

function entry(p, over) {
  const name = p.split(/[\\/]/).pop();
  return Object.assign({ id: p, path: p, name, isDir: false, fileCount: 1, size: 1024, kind: 'file' }, over || {});
}

const drop = (page, ...entries) => H.emit(page, { type: 'filesDropped', entries });

const FILES = [
  { index: 0, name: 'a.txt', size: 1024 },
  { index: 1, name: 'b.png', size: 2048 },
  { index: 2, name: 'c.bin', size: 4096 },
];

function ready(sessionId, over) {
  return Object.assign({
    type: 'sendReady', sessionId, fileCount: 3, totalBytes: 7168, shortCode: '12345678',
    shortState: 'ready', shortError: null, refreshInSecs: 180, files: FILES,
  }, over || {});
}

function progress(sessionId, over) {
  return Object.assign({
    type: 'sendProgress', sessionId, sentBytes: 1536, totalBytes: 7168, speedBps: 2048, etaSecs: 65,
    peerCount: 1, completedCount: 0, activePeerHost: 'BOB-PC', routeKind: 'lan', routeLabel: '局域网直连',
    refreshInSecs: null, wasUsed: true, filesDone: 0, filesTotal: 3,
    activeFiles: [{ index: 0, name: 'a.txt', doneBytes: 512, totalBytes: 1024 }], newlyDone: [],
  }, over || {});
}

const tileButton = (page, label) => page.getByRole('button', { name: label, exact: true });

// Queue three files and let the debounced start go out; answers startSend with sessionId.
async function startWithCode(page, sessionId) {
  await H.setAnswers(page, { startSend: { data: { sessionId } } });
  await drop(page, entry('C:\\in\\a.txt'), entry('C:\\in\\b.png', { kind: 'image', size: 2048 }), entry('C:\\in\\c.bin', { size: 4096 }));
  await page.clock.runFor(350);
  await H.settle(page);
  await H.emit(page, ready(sessionId));
}

test('send: three drops within 350 ms make one startSend with every path', async () => {
  await withPage({ table: { startSend: 'hold' } }, async (page) => {
    await drop(page, entry('C:\\in\\a.txt'));
    assert.equal(await H.text(page, '#send-codebar'), '正在生成 8 位取件码…');
    await page.clock.runFor(200);
    await drop(page, entry('C:\\in\\b.png', { kind: 'image' }));
    await page.clock.runFor(200);
    await drop(page, entry('C:\\in\\c.bin'));
    await page.clock.runFor(349);
    assert.deepEqual(await H.calls(page, 'startSend'), []);
    await page.clock.runFor(1);
    const starts = await H.calls(page, 'startSend');
    assert.equal(starts.length, 1);
    assert.deepEqual(starts[0].payload, { paths: ['C:\\in\\a.txt', 'C:\\in\\b.png', 'C:\\in\\c.bin'] });
    assert.deepEqual(await page.locator('.queue-row .kind-tag').allInnerTexts(), ['件', '图', '件']);
    await page.clock.runFor(5000);
    assert.equal((await H.calls(page, 'startSend')).length, 1);
  });
});

test('send: paths compare exactly: names that differ in letter case are all queued and sent; the same path again adds nothing', async () => {
  const dir = '/home/ann/case/';
  // The starts the change made, by file name, and the names queued.
  const after = async (page, change) => {
    await H.clearCalls(page);
    await change();
    await page.clock.runFor(400);
    await H.settle(page);
    return {
      sent: (await H.calls(page, 'startSend')).map((c) => c.payload.paths.map((p) => p.slice(dir.length))),
      rows: await page.locator('.queue-row .row-name').allInnerTexts(),
    };
  };
  await withPage({ table: { startSend: { data: { sessionId: 1 } } } }, async (page) => {
    assert.deepEqual(await after(page, () => drop(page, entry(dir + 'Report.txt'), entry(dir + 'report.txt'))),
      { sent: [['Report.txt', 'report.txt']], rows: ['Report.txt', 'report.txt'] });
    assert.deepEqual(await after(page, () => drop(page, entry(dir + 'REPORT.txt'))),
      { sent: [['Report.txt', 'report.txt', 'REPORT.txt']], rows: ['Report.txt', 'report.txt', 'REPORT.txt'] });
    assert.deepEqual(await after(page, async () => {
      await drop(page, entry(dir + 'report.txt'));
      assert.equal(await H.toast(page), '所选项目已在待发送列表中');
    }), { sent: [], rows: ['Report.txt', 'report.txt', 'REPORT.txt'] });
    // Each row removes its own file; the other rows stay the elements they were.
    await page.evaluate(() => document.querySelectorAll('.queue-row').forEach((r) => { r.__name = r.innerText.trim(); }));
    assert.deepEqual(await after(page, () => page.click('.queue-row:nth-child(1) button[title="移除"]')),
      { sent: [['report.txt', 'REPORT.txt']], rows: ['report.txt', 'REPORT.txt'] });
    assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('.queue-row')).every((r) => r.__name === r.innerText.trim())), true);
  });
});

test('send: the code bar through indexing, ready, copy, refresh, burned, error and retry', async () => {
  await withPage({ table: { startSend: [{ data: { sessionId: 7 } }, { data: { sessionId: 8 } }] } }, async (page) => {
    await drop(page, entry('C:\\in\\a.txt'));
    await page.clock.runFor(350);
    await H.settle(page);

    await H.emit(page, { type: 'sendIndexing', sessionId: 7, doneFiles: 1, totalFiles: 3, doneBytes: 50, totalBytes: 200 });
    assert.equal(await H.text(page, '#send-codebar'), '正在索引文件 (1/3)…');
    assert.equal(await page.locator('#send-codebar .progress-fill').evaluate((e) => e.style.width), '25%');

    await H.emit(page, ready(7));
    assert.equal(await H.text(page, '#send-codebar .code-digits'), '1234 5678');
    assert.equal(await H.text(page, '#send-codebar .codebar-hint'), '03:00 后自动刷新 · 点击复制');
    assert.equal(await H.text(page, '#send-codebar .codebar-title'), '取件码');

    await page.click('#send-codebar .codebar');
    await H.settle(page);
    assert.deepEqual((await H.calls(page, 'copyText')).map((c) => c.payload), [{ text: '12345678' }]);
    assert.equal(await H.toast(page), '已复制取件码 1234 5678');
    await H.setAnswers(page, { copyText: { error: '剪贴板被占用' } });
    await page.click('#send-codebar .codebar');
    await H.settle(page);
    assert.equal(await H.toast(page), '复制失败');

    // Events of another session change nothing.
    await H.emit(page, ready(6, { shortCode: '99990000' }));
    await H.emit(page, progress(6));
    await H.emit(page, { type: 'sendBurned', sessionId: 6 });
    assert.equal(await H.text(page, '#send-codebar .code-digits'), '1234 5678');
    assert.equal(await page.locator('.transfer-card').count(), 0);

    await H.emit(page, { type: 'sendCodesUpdated', sessionId: 7, shortCode: '87654321', shortState: 'ready', shortError: null, refreshInSecs: 0, reason: 'manual' });
    assert.equal(await H.text(page, '#send-codebar .code-digits'), '8765 4321');
    assert.equal(await H.text(page, '#send-codebar .codebar-hint'), '点击卡片复制取件码');

    await H.emit(page, { type: 'sendCodesUpdated', sessionId: 7, shortCode: null, shortState: 'unavailable', shortError: '配对服务暂时不可用', refreshInSecs: 0, reason: 'auto_refresh' });
    assert.equal(await H.text(page, '#send-codebar .codebar-msg'), '配对服务暂时不可用');

    await H.emit(page, { type: 'sendBurned', sessionId: 7 });
    assert.equal(await H.text(page, '#send-codebar .codebar-msg'), '短码多次输错已作废');
    await H.clearCalls(page);
    await page.click('#send-codebar button:has-text("重试")');
    await H.settle(page);
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['refreshSendCode', { sessionId: 7 }]]);

    // A failed refresh starts a new send at once.
    await H.setAnswers(page, { refreshSendCode: { error: 'x' } });
    await page.click('#send-codebar button:has-text("重试")');
    await H.settle(page);
    await page.clock.runFor(0);
    await H.settle(page);
    assert.deepEqual((await H.cmds(page)).slice(-2), ['refreshSendCode', 'startSend']);

    await H.emit(page, { type: 'sendError', sessionId: 8, error: '索引失败: 拒绝访问' });
    assert.equal(await H.text(page, '#send-codebar .codebar-msg'), '索引失败: 拒绝访问');
    await H.clearCalls(page);
    await H.setAnswers(page, { startSend: { error: '' } });
    await page.click('#send-codebar button:has-text("重试")');
    await page.clock.runFor(0);
    await H.settle(page);
    assert.deepEqual(await H.cmds(page), ['startSend']);
    assert.equal(await H.text(page, '#send-codebar .codebar-msg'), '操作失败');
  });
});

test('send: uploading locks the queue; stop restarts the share with the queue', async () => {
  await withPage({}, async (page) => {
    await startWithCode(page, 7);
    await H.emit(page, progress(7));
    assert.equal(await H.text(page, '.transfer-title'), '正在发送');
    assert.equal(await H.text(page, '.transfer-sub'), '接收方：BOB-PC');
    assert.equal(await H.text(page, '.transfer-card .transfer-head .badge'), '局域网直连');
    assert.deepEqual(await page.locator('.transfer-stats span').allInnerTexts(), ['1.5 KB / 7.0 KB (21%)', '2.0 KB/s · 剩余 01:05']);
    assert.deepEqual(await page.locator('.transfer-card .file-row .badge').allInnerTexts(), ['50%', '等待', '等待']);
    assert.equal(await page.locator('#send-codebar').count(), 0);
    for (const label of ['文件', '文件夹', '剪贴板', '文本']) assert.equal(await tileButton(page, label).isDisabled(), true, label);

    await drop(page, entry('C:\\in\\d.txt'));
    assert.equal(await H.toast(page), '当前正在传输中，请等待完成或停止后再修改队列');
    await H.drag(page, true);
    assert.equal(await H.visible(page, '#drag-overlay'), false);

    await H.emit(page, progress(7, { newlyDone: [0], activeFiles: [{ index: 1, name: 'b.png', doneBytes: 2048, totalBytes: 2048 }], activePeerHost: null }));
    assert.equal(await H.text(page, '.transfer-sub'), '接收方已连接');
    assert.deepEqual(await page.locator('.transfer-card .file-row .badge').allInnerTexts(), ['已完成', '100%', '等待']);

    await H.emit(page, { type: 'sendNotice', sessionId: 7, text: '另一台设备正在接收' });
    assert.equal(await H.text(page, '.transfer-card .notice'), '另一台设备正在接收');

    await H.clearCalls(page);
    await page.click('button:has-text("停止发送")');
    await H.settle(page);
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['stopSend', { sessionId: 7 }]]);
    assert.equal(await page.locator('.queue-row').count(), 3);
    await page.clock.runFor(350);
    await H.settle(page);
    assert.deepEqual(await H.cmds(page), ['stopSend', 'startSend']);
    // The stopped session is forgotten.
    await H.emit(page, progress(7));
    assert.equal(await page.locator('.transfer-card').count(), 0);
  });
});

test('send: released shows the finished card; 继续发送新文件 empties the queue, stops and warms up', async () => {
  await withPage({}, async (page) => {
    await startWithCode(page, 8);
    await H.emit(page, progress(8));
    await H.emit(page, { type: 'sendReleased', sessionId: 8 });
    assert.equal(await H.text(page, '.transfer-title'), '发送完成');
    assert.deepEqual(await page.locator('.transfer-stats span').allInnerTexts(), ['共发送 3 个文件 · 7.0 KB', '传输已完成']);
    assert.deepEqual(await page.locator('.transfer-card .file-row .badge').allInnerTexts(), ['已完成', '已完成', '已完成']);
    assert.equal(await page.locator('.transfer-card > .progress .progress-fill').evaluate((e) => e.style.width), '100%');
    // A stop after the release keeps the finished card.
    await H.emit(page, { type: 'sendStopped', sessionId: 8, reason: 'released' });
    assert.equal(await H.text(page, '.transfer-title'), '发送完成');

    await H.clearCalls(page);
    await page.click('button:has-text("继续发送新文件")');
    await H.settle(page);
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['stopSend', { sessionId: 8 }], ['warmupPair', {}]]);
    assert.equal(await page.locator('.queue-row').count(), 0);
    assert.match(await H.text(page, '.drop-hint'), /将文件或文件夹拖放到此窗口，或按\s*Ctrl\+V\s*粘贴剪贴板内容/);
    await page.clock.runFor(1000);
    assert.deepEqual(await H.cmds(page), ['stopSend', 'warmupPair']);
  });
});

test('send: removing items restarts the share; emptying the queue stops it and warms up', async () => {
  await withPage({}, async (page) => {
    await startWithCode(page, 3);
    await H.setAnswers(page, { startSend: { data: { sessionId: 4 } } });
    await H.clearCalls(page);
    await page.click('.queue-row:has-text("b.png") button[title="移除"]');
    await page.clock.runFor(350);
    await H.settle(page);
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['startSend', { paths: ['C:\\in\\a.txt', 'C:\\in\\c.bin'] }]]);
    await H.emit(page, ready(4));
    await H.clearCalls(page);
    await page.click('button:has-text("清空")');
    await H.settle(page);
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['stopSend', { sessionId: 4 }], ['warmupPair', {}]]);
    assert.equal(await H.visible(page, '#send-codebar'), false);
  });
});

test('send: a start answered after the queue was emptied is stopped, and its events ignored', async () => {
  await withPage({ table: { startSend: 'hold' } }, async (page) => {
    await drop(page, entry('C:\\in\\a.txt'));
    await page.clock.runFor(350);
    await page.click('button:has-text("清空")');
    await H.answerHeld(page, 'startSend', { data: { sessionId: 5 } });
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]).slice(1),
      [['startSend', { paths: ['C:\\in\\a.txt'] }], ['warmupPair', {}], ['stopSend', { sessionId: 5 }]]);
    await H.emit(page, ready(5));
    assert.equal(await H.visible(page, '#send-codebar'), false);
  });
});

test('send: a share that ends by itself offers a retry instead of waiting forever', async () => {
  await withPage({}, async (page) => {
    await startWithCode(page, 2);
    await H.emit(page, { type: 'sendStopped', sessionId: 2, reason: 'expired' });
    assert.equal(await H.text(page, '#send-codebar .codebar-msg'), '取件码暂不可用');
    await H.clearCalls(page);
    await page.click('#send-codebar button:has-text("重试")');
    await page.clock.runFor(0);
    await H.settle(page);
    assert.deepEqual(await H.cmds(page), ['startSend']);
  });
});

test('send: text dialog, clipboard tile and Ctrl+V', async () => {
  const staged = entry('C:\\Users\\Ann\\AppData\\Local\\Corvane\\staged\\text_1.txt', { kind: 'text', size: 5 });
  const clip = entry('C:\\Users\\Ann\\AppData\\Local\\Corvane\\staged\\clipboard_1.png', { kind: 'image', size: 300 });
  await withPage({ table: { stageText: { data: { entry: staged } }, stageClipboard: { data: { entry: clip } }, startSend: 'hold' } }, async (page) => {
    await tileButton(page, '文本').click();
    assert.equal(await H.visible(page, '#text-modal'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'text-modal-input');
    assert.equal(await page.getAttribute('#text-modal-input', 'placeholder'), '输入或粘贴要发送的文本内容…');
    await page.fill('#text-modal-input', '   ');
    await page.click('#text-modal-add');
    assert.equal(await H.toast(page), '请输入文本内容');
    assert.deepEqual(await H.calls(page, 'stageText'), []);
    // Ctrl+V inside the dialog is the text area's own paste.
    await page.keyboard.press('Control+V');
    assert.deepEqual(await H.calls(page, 'stageClipboard'), []);
    await page.keyboard.press('Escape');
    assert.equal(await H.visible(page, '#text-modal'), false);

    await tileButton(page, '文本').click();
    assert.equal(await page.inputValue('#text-modal-input'), '');
    await page.fill('#text-modal-input', '  hello\n');
    await page.click('#text-modal-add');
    await H.settle(page);
    assert.deepEqual((await H.calls(page, 'stageText')).map((c) => c.payload), [{ text: '  hello\n' }]);
    assert.equal(await H.visible(page, '#text-modal'), false);
    assert.deepEqual(await page.locator('.queue-row .kind-tag').allInnerTexts(), ['文']);

    await page.locator('body').click({ position: { x: 5, y: 600 } });
    await page.keyboard.press('Control+V');
    await H.settle(page);
    assert.equal((await H.calls(page, 'stageClipboard')).length, 1);
    assert.deepEqual(await page.locator('.queue-row .kind-tag').allInnerTexts(), ['文', '图']);

    await H.setAnswers(page, { stageClipboard: { error: '剪贴板里没有文本或图片' } });
    await tileButton(page, '剪贴板').click();
    await H.settle(page);
    assert.equal(await H.toast(page), '剪贴板里没有文本或图片');

    // Not on another tab.
    await page.click('.tab[data-tab="history"]');
    await page.locator('body').click({ position: { x: 5, y: 600 } });
    await page.keyboard.press('Control+V');
    assert.equal((await H.calls(page, 'stageClipboard')).length, 2);
  });
});

// Pastes into the dialog's text box as the page sees them: the clipboard's
// text in the paste event, what is pasted in the beforeinput that follows a
// paste the page lets through. Answers whether the page prevented it.
function pasteInto(page, how) {
  return page.evaluate((h) => {
    const box = document.getElementById('text-modal-input');
    const text = (s) => s.char.repeat(s.n);
    if (h.middle) box.dispatchEvent(new MouseEvent('mouseup', { button: 1, bubbles: true }));
    const dt = new DataTransfer();
    dt.setData('text/plain', text(h.clipboard));
    const paste = box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    if (!paste) return 'paste prevented';
    const pasted = text(h.middle || h.clipboard);
    const input = box.dispatchEvent(new InputEvent('beforeinput', {
      inputType: 'insertFromPaste', data: pasted, bubbles: true, cancelable: true,
    }));
    return input ? 'let through' : 'input prevented';
  }, how);
}

test('send: a paste that would make the text box long goes to the queue through the shell', async () => {
  const staged = (n, size) => entry('/home/ann/.local/share/Corvane/staged/text_' + n + '.txt', { kind: 'text', size });
  await withPage({ table: { stageClipboard: 'hold', stageText: { data: { entry: staged(2, 90000) } }, startSend: 'hold' } }, async (page) => {
    const note = () => H.text(page, '#text-modal-note');
    await tileButton(page, '文本').click();
    await H.clearCalls(page);
    assert.equal(await page.getAttribute('#text-modal-note', 'role'), 'status');
    // Up to 65,536 units in the box the paste is the box's own.
    assert.equal(await pasteInto(page, { clipboard: { char: 'x', n: 65536 } }), 'let through');
    assert.deepEqual(await H.cmds(page), []);
    assert.equal(await pasteInto(page, { clipboard: { char: '中', n: 65537 } }), 'paste prevented');
    assert.equal(await note(), '正在把粘贴的文本加入发送队列…');
    await H.answerHeld(page, 'stageClipboard', { data: { entry: staged(1, 65537) } });
    assert.deepEqual(await H.cmds(page), ['stageClipboard']);
    assert.equal(await note(), '粘贴的文本较长，已作为 text_1.txt（64.0 KB）加入发送队列');
    assert.equal(await page.inputValue('#text-modal-input'), '');
    assert.equal(await H.visible(page, '#text-modal'), true);
    assert.deepEqual(await page.locator('.queue-row .row-name').allInnerTexts(), ['text_1.txt']);

    // What the box keeps counts, and what the paste replaces does not.
    await H.setAnswers(page, { stageClipboard: { data: { entry: staged(3, 5537) } } });
    await page.fill('#text-modal-input', 'y'.repeat(60000));
    await H.clearCalls(page);
    assert.equal(await pasteInto(page, { clipboard: { char: 'x', n: 5537 } }), 'paste prevented');
    await page.evaluate(() => document.getElementById('text-modal-input').setSelectionRange(0, 10000));
    assert.equal(await pasteInto(page, { clipboard: { char: 'x', n: 15536 } }), 'let through');
    await H.settle(page);
    assert.deepEqual(await H.cmds(page), ['stageClipboard']);

    // A middle click pastes the primary selection, which the shell reads
    // before the web view takes anything in: its own text decides. A short
    // one goes in at the caret the click placed; a long one is staged as it
    // is. The clipboard's text plays no part.
    await page.fill('#text-modal-input', 'ab');
    await page.evaluate(() => document.getElementById('text-modal-input').setSelectionRange(1, 1));
    await H.clearCalls(page);
    await H.setAnswers(page, { readClipboardText: { data: { text: 'p\nq' } } });
    assert.equal(await pasteInto(page, { middle: { char: 'p', n: 3 }, clipboard: { char: 'x', n: 70000 } }), 'paste prevented');
    await H.settle(page);
    assert.equal(await page.inputValue('#text-modal-input'), 'ap\nqb');
    assert.deepEqual(await H.cmds(page), ['readClipboardText']);
    assert.deepEqual((await H.calls(page, 'readClipboardText'))[0].payload, { selection: 'primary' });
    await page.fill('#text-modal-input', '');
    await H.clearCalls(page);
    await H.setAnswers(page, { readClipboardText: { data: { text: 'p'.repeat(90000) } } });
    assert.equal(await pasteInto(page, { middle: { char: 'p', n: 90000 }, clipboard: { char: 'x', n: 10 } }), 'paste prevented');
    await H.settle(page);
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload && c.payload.text && c.payload.text.length]),
      [['readClipboardText', undefined], ['stageText', 90000]]);
    assert.equal(await note(), '粘贴的文本较长，已作为 text_2.txt（87.9 KB）加入发送队列');
    assert.equal(await page.inputValue('#text-modal-input'), '');
    // A middle release outside the box still pastes into it.
    await H.clearCalls(page);
    await H.setAnswers(page, { readClipboardText: { data: { text: 'z' } } });
    assert.equal(await page.evaluate(() => {
      document.body.dispatchEvent(new MouseEvent('mouseup', { button: 1, bubbles: true }));
      const box = document.getElementById('text-modal-input');
      const dt = new DataTransfer();
      dt.setData('text/plain', 'x'.repeat(10));
      return box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }), false);
    await H.settle(page);
    assert.equal(await page.inputValue('#text-modal-input'), 'z');
    await page.fill('#text-modal-input', '');

    // Why not, when the shell could not add it; a fresh dialog says nothing.
    await H.setAnswers(page, { stageClipboard: { error: '内容过大（超过 256 MB），无法处理' } });
    assert.equal(await pasteInto(page, { clipboard: { char: 'x', n: 70000 } }), 'paste prevented');
    await H.settle(page);
    assert.equal(await note(), '粘贴的文本未能加入发送队列：内容过大（超过 256 MB），无法处理');
    assert.deepEqual(await page.locator('.queue-row .row-name').allInnerTexts(), ['text_1.txt', 'text_3.txt', 'text_2.txt']);
    await page.keyboard.press('Escape');
    await tileButton(page, '文本').click();
    assert.equal(await note(), '');
  });
});

test('send: picked files and folders join the queue with their summary', async () => {
  const folder = entry('D:\\Photos', { isDir: true, kind: 'folder', fileCount: 3, size: 2.5 * 1024 * 1024 * 1024 });
  await withPage({ table: { pickFolder: { data: { entries: [folder] } }, pickFiles: { data: { entries: [entry('D:\\x.md', { kind: 'text', size: 1023 })] } }, startSend: 'hold' } }, async (page) => {
    await page.click('.tab[data-tab="recv"]');
    await H.emit(page, { type: 'filesDropped', entries: [entry('D:\\y.bin', { size: 1536 })] });
    // A drop brings the send tab forward.
    assert.equal(await H.visible(page, '#panel-send'), true);
    await tileButton(page, '文件夹').click();
    await tileButton(page, '文件').click();
    await H.settle(page);
    assert.deepEqual(await page.locator('.queue-row .row-meta').allInnerTexts(), ['1.5 KB', '文件夹 · 3 个文件 · 2.50 GB', '1023 B']);
    assert.equal(await page.getAttribute('.queue-row:nth-child(2) .row-name', 'title'), 'D:\\Photos');
    assert.equal(await H.text(page, '.queue-card .card-sub'), '5 个文件 · 2.50 GB');
    await H.setAnswers(page, { pickFiles: { data: { entries: [] } } });
    await H.clearCalls(page);
    await tileButton(page, '文件').click();
    await H.settle(page);
    assert.equal(await H.toast(page), null);
  });
});

'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const withPage = H.setup();

const FILES = [
  { index: 0, name: 'a.txt', size: 1000 },
  { index: 1, name: 'b.txt', size: 2000 },
  { index: 2, name: 'c.txt', size: 3000 },
  { index: 3, name: 'd.txt', size: 4000 },
];

function progress(sessionId, over) {
  return Object.assign({
    type: 'recvProgress', sessionId, stage: 'transferring', stageLabel: '正在接收文件…', routeKind: 'direct',
    routeLabel: '点对点直连', doneBytes: 2500, totalBytes: 10000, speedBps: 1536, etaSecs: 3725,
    filesDone: 1, filesTotal: 4, filesFailed: 1, activeFiles: [{ index: 2, name: 'c.txt', doneBytes: 750, totalBytes: 3000 }],
    newlyDone: [0], newlySkipped: [1], newlyFailed: [{ index: 3, reason: '校验失败' }], resumeNote: null,
  }, over || {});
}

async function openRecv(page) {
  await page.click('.tab[data-tab="recv"]');
}

async function start(page, sessionId) {
  await H.setAnswers(page, { startRecv: { data: { sessionId } } });
  await openRecv(page);
  await page.fill('#recv-code', '12345678');
  await page.press('#recv-code', 'Enter');
  await H.settle(page);
}

test('recv: typing keeps at most 8 digits, shown as two groups; the button needs all 8', async () => {
  await withPage({}, async (page) => {
    await openRecv(page);
    await page.clock.runFor(30);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'recv-code');
    assert.equal(await page.getAttribute('#recv-code', 'placeholder'), '0000 0000');
    assert.equal(await page.getAttribute('#recv-code', 'maxlength'), '11');
    assert.equal(await page.getAttribute('#recv-code', 'inputmode'), 'numeric');
    const cases = [
      ['1', '1', false],
      ['12a3', '123', false],
      ['12345', '1234 5', false],
      ['1234 567', '1234 567', false],
      ['1234-5678', '1234 5678', true],
      ['123456789', '1234 5678', true],
    ];
    for (const [typed, shown, enabled] of cases) {
      await page.fill('#recv-code', '');
      await page.type('#recv-code', typed);
      assert.equal(await page.inputValue('#recv-code'), shown, typed);
      assert.equal(await page.isEnabled('#recv-start'), enabled, typed);
    }
    assert.equal(await H.text(page, '.save-line'), '保存至： C:\\Users\\Ann\\Downloads\\Corvane 更改');
  });
});

test('recv: paste normalises the clipboard text; one without a code keeps what was typed', async () => {
  // [clipboard answer, typed before, shown after, toast]
  const cases = [
    [{ data: { text: '取件码：1234-5678，请在 10 分钟内接收' } }, '', '1234 5678', '已粘贴 8 位取件码'],
    [{ data: { text: '号码 123 4567' } }, '', '1234 567', '剪贴板中未找到 8 位数字'],
    [{ data: { text: '' } }, '', '', '剪贴板中未找到 8 位数字'],
    [{ error: '剪贴板被占用' }, '', '', '读取剪贴板失败'],
    [{ data: { text: '号码 123 4567' } }, '98', '98', '剪贴板中未找到 8 位数字'],
    [{ data: { text: 'hello' } }, '87654321', '8765 4321', '剪贴板中未找到 8 位数字'],
    [{ data: { text: '1234 5678' } }, '87', '1234 5678', '已粘贴 8 位取件码'],
  ];
  for (const [answer, typed, shown, toast] of cases) {
    await withPage({ table: { readClipboardText: answer } }, async (page) => {
      await openRecv(page);
      if (typed) await page.type('#recv-code', typed);
      await page.click('button[title="从剪贴板粘贴"]');
      await H.settle(page);
      assert.equal(await page.inputValue('#recv-code'), shown, typed + ' ' + JSON.stringify(answer));
      assert.equal(await page.isEnabled('#recv-start'), shown.length === 9, shown);
      assert.equal(await H.toast(page), toast);
    });
  }
});

test('recv: start, file list, progress rendering and cancel', async () => {
  await withPage({}, async (page) => {
    await start(page, 4);
    assert.deepEqual((await H.calls(page, 'startRecv')).map((c) => c.payload), [{ code: '12345678', saveDir: 'C:\\Users\\Ann\\Downloads\\Corvane' }]);
    assert.equal(await H.text(page, '.transfer-title'), '正在连接发送方…');
    assert.equal(await H.text(page, '.transfer-sub'), '取件码：1234 5678');
    assert.equal(await page.locator('.transfer-card .progress.indeterminate').count(), 1);
    assert.equal(await page.locator('.transfer-head .badge').count(), 0);

    await H.emit(page, { type: 'recvFileList', sessionId: 4, totalFiles: 4, totalBytes: 10000, files: FILES });
    assert.deepEqual(await page.locator('.file-row .badge').allInnerTexts(), ['等待', '等待', '等待', '等待']);
    await H.emit(page, progress(4, { resumeNote: '已从上次中断处继续' }));
    assert.equal(await H.text(page, '.transfer-title'), '正在接收文件…');
    assert.equal(await H.text(page, '.transfer-head .badge'), '点对点直连');
    assert.deepEqual(await page.locator('.transfer-stats span').allInnerTexts(), ['2.4 KB / 9.8 KB (25%)', '1.5 KB/s · 剩余 1:02:05']);
    assert.deepEqual(await page.locator('.file-row .badge').allInnerTexts(), ['完成', '已有', '25%', '失败']);
    assert.equal(await H.text(page, '.file-row:nth-child(4) .row-meta'), '3.9 KB · 校验失败');
    assert.equal(await page.locator('.transfer-card > .progress .progress-fill').evaluate((e) => e.style.width), '25%');

    // The resume note stays until the next start; a notice joins it.
    await H.emit(page, progress(4, { stage: 'verifying', stageLabel: '正在校验…', newlyDone: [], newlySkipped: [], newlyFailed: [], activeFiles: [], resumeNote: null, etaSecs: null }));
    await H.emit(page, { type: 'recvNotice', sessionId: 4, text: '20 秒没有收到新数据' });
    assert.deepEqual(await page.locator('.transfer-card .notice').allInnerTexts(), ['已从上次中断处继续', '20 秒没有收到新数据']);
    assert.deepEqual(await page.locator('.transfer-stats span').allInnerTexts(), ['2.4 KB / 9.8 KB (25%)', '1/4 个文件']);
    // A file already done is not set back to active.
    await H.emit(page, progress(4, { newlyDone: [], newlySkipped: [], newlyFailed: [], activeFiles: [{ index: 0, name: 'a.txt', doneBytes: 10, totalBytes: 1000 }] }));
    assert.equal(await H.text(page, '.file-row:nth-child(1) .badge'), '完成');

    // Events of another receive change nothing.
    await H.emit(page, { type: 'recvError', sessionId: 3, error: 'other' });
    assert.equal(await page.locator('.transfer-card').count(), 1);

    await H.clearCalls(page);
    await page.click('button:has-text("取消接收")');
    await H.settle(page);
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['cancelRecv', { sessionId: 4 }]]);
    assert.equal(await H.visible(page, '#recv-code'), true);
    assert.equal(await page.inputValue('#recv-code'), '1234 5678');
    await H.emit(page, { type: 'recvDone', sessionId: 4, totalBytes: 1, saveDir: 'x', files: [], failed: [], textPreview: null });
    assert.equal(await H.visible(page, '#recv-code'), true);
  });
});

test('recv: done with failures, text preview, locate and continue', async () => {
  const failed = ['f1: 校验失败', 'f2: 超时', 'f3: x', 'f4: y', 'f5: z', 'f6: w', 'f7: v'];
  await withPage({}, async (page) => {
    await start(page, 9);
    await H.emit(page, {
      type: 'recvDone', sessionId: 9, totalBytes: 1048576, saveDir: 'D:\\In',
      files: [
        { name: 'a.txt', path: 'D:\\In\\a.txt', size: 1536, skipped: false, overwritten: false },
        { name: 'b.txt', path: 'D:\\In\\b.txt', size: 1023, skipped: true, overwritten: false },
      ],
      failed, textPreview: 'hello\nworld',
    });
    assert.equal(await H.text(page, '.transfer-title'), '部分文件接收完成');
    assert.equal(await H.text(page, '.transfer-sub'), '共 2 个文件 · 1.00 MB · 已保存至 D:\\In');
    assert.equal(await H.text(page, '.transfer-head .badge'), '7 失败');
    assert.equal(await H.text(page, '.transfer-card .notice'), '以下文件失败：f1: 校验失败；f2: 超时；f3: x；f4: y；f5: z');
    assert.deepEqual(await page.locator('.file-row .row-meta').allInnerTexts(), ['1.5 KB', '1023 B · 本地已存在（已跳过）']);
    assert.equal(await page.locator('.text-preview-body').innerText(), 'hello\nworld');

    await H.clearCalls(page);
    await page.click('button:has-text("复制文本内容")');
    await H.settle(page);
    assert.equal(await H.toast(page), '已复制文本到剪贴板');
    await page.click('.file-row:nth-child(2) button:has-text("定位文件")');
    await page.click('button:has-text("打开保存目录")');
    await H.settle(page);
    assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [
      ['copyText', { text: 'hello\nworld' }],
      ['openInExplorer', { path: 'D:\\In\\b.txt' }],
      ['openInExplorer', { path: 'D:\\In' }],
    ]);

    await page.click('button:has-text("继续接收")');
    assert.equal(await page.inputValue('#recv-code'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'recv-code');
    assert.equal(await page.isEnabled('#recv-start'), false);
  });
});

test('recv: a clean finish reads 接收完成 with 校验通过', async () => {
  await withPage({}, async (page) => {
    await start(page, 2);
    await H.emit(page, { type: 'recvDone', sessionId: 2, totalBytes: 1536, saveDir: 'D:\\In', files: [{ name: 'a', path: 'D:\\In\\a', size: 1536, skipped: false, overwritten: false }], failed: [], textPreview: null });
    assert.equal(await H.text(page, '.transfer-title'), '接收完成');
    assert.equal(await H.text(page, '.transfer-head .badge'), '校验通过');
    assert.equal(await page.locator('.text-preview, .transfer-card .notice').count(), 0);
  });
});

test('recv: failed start and recvError show the error line; typing clears it', async () => {
  await withPage({ table: { startRecv: { error: '接收引擎未初始化' } } }, async (page) => {
    await openRecv(page);
    await page.fill('#recv-code', '12345678');
    await page.click('#recv-start');
    await H.settle(page);
    assert.equal(await H.text(page, '#recv-error'), '接收引擎未初始化');
    await page.type('#recv-code', '9');
    assert.equal(await H.visible(page, '#recv-error'), false);

    await H.setAnswers(page, { startRecv: { data: { sessionId: 5 } } });
    await page.click('#recv-start');
    await H.settle(page);
    await H.emit(page, { type: 'recvError', sessionId: 5, error: '短码错误，还可尝试 2 次' });
    assert.equal(await H.text(page, '#recv-error'), '短码错误，还可尝试 2 次');
    assert.equal(await page.isEnabled('#recv-start'), true);
  });
});

test('recv: cancelling before the start is answered stops that receive', async () => {
  await withPage({ table: { startRecv: 'hold' } }, async (page) => {
    await openRecv(page);
    await page.fill('#recv-code', '12345678');
    await page.click('#recv-start');
    await page.click('button:has-text("取消接收")');
    await H.answerHeld(page, 'startRecv', { data: { sessionId: 6 } });
    assert.deepEqual((await H.calls(page)).slice(1).map((c) => [c.cmd, c.payload]), [
      ['startRecv', { code: '12345678', saveDir: 'C:\\Users\\Ann\\Downloads\\Corvane' }],
      ['cancelRecv', { sessionId: 6 }],
    ]);
    await H.emit(page, { type: 'recvFileList', sessionId: 6, totalFiles: 1, totalBytes: 1, files: [] });
    assert.equal(await H.visible(page, '#recv-code'), true);
  });
});

test('recv: starting while offline does nothing', async () => {
  await withPage({}, async (page) => {
    await openRecv(page);
    await page.fill('#recv-code', '12345678');
    await H.emit(page, { type: 'onlineState', online: false, checking: false });
    await page.focus('#recv-code');
    await page.keyboard.press('Enter');
    await H.settle(page);
    assert.deepEqual(await H.calls(page, 'startRecv'), []);
  });
});

// Esc in the receive view, wherever the focus is in the window, cancels the
// running receive as 取消接收 does; so the core's notice of a stall, which
// tells the user to press Esc, holds in the window.
test('recv: Esc cancels the running receive from anywhere in the receive view', async () => {
  // [where the focus is, how it gets there, where it is after Esc: as after
  // 取消接收, the field when it was in the card]
  const places = [
    ['the card title', async () => {}, '#recv-code'],
    ['the cancel button', (page) => page.focus('button.danger'), '#recv-code'],
    ['the open tab', (page) => page.focus('#tab-recv'), '#tab-recv'],
    ['no control', (page) => page.evaluate(() => document.activeElement.blur()), 'body'],
  ];
  for (const [where, focus, after] of places) {
    await withPage({}, async (page) => {
      await start(page, 4);
      await H.emit(page, { type: 'recvNotice', sessionId: 4, text: '已经 20 秒没有新数据 —— 对方可能已经关掉发送, 或者网络断了。\n仍在重试; 想放手就按 Esc / Ctrl+C, 已经收到的部分不会白收, 用同一个接收码重来会接着传。' });
      await focus(page);
      await H.clearCalls(page);
      await page.keyboard.press('Escape');
      await H.settle(page);
      assert.deepEqual((await H.calls(page)).map((c) => [c.cmd, c.payload]), [['cancelRecv', { sessionId: 4 }]], where);
      assert.equal(await page.locator('#recv-body .transfer-card').count(), 0, where);
      assert.equal(await page.inputValue('#recv-code'), '1234 5678', where);
      assert.equal(await H.focused(page), after, where);
      // Its later events are dropped.
      await H.emit(page, progress(4));
      assert.equal(await page.locator('#recv-body .transfer-card').count(), 0, where);
    });
  }
  // Before the start is answered: the receive it started is stopped.
  await withPage({ table: { startRecv: 'hold' } }, async (page) => {
    await openRecv(page);
    await page.fill('#recv-code', '12345678');
    await page.press('#recv-code', 'Enter');
    await page.keyboard.press('Escape');
    await H.answerHeld(page, 'startRecv', { data: { sessionId: 6 } });
    assert.deepEqual((await H.calls(page)).slice(1).map((c) => c.cmd), ['startRecv', 'cancelRecv']);
    assert.deepEqual((await H.calls(page, 'cancelRecv')).map((c) => c.payload), [{ sessionId: 6 }]);
  });
});

test('recv: Esc cancels nothing without a running receive, outside the receive view, in a dialog or while composing', async () => {
  await withPage({}, async (page) => {
    // No receive: the field keeps its digits.
    await openRecv(page);
    await page.fill('#recv-code', '1234');
    await page.press('#recv-code', 'Escape');
    assert.equal(await page.inputValue('#recv-code'), '1234');

    await page.fill('#recv-code', '');
    await start(page, 4);
    const running = async (what) => {
      assert.deepEqual(await H.calls(page, 'cancelRecv'), [], what);
      assert.equal(await page.locator('#recv-body .transfer-card').count(), 1, what);
    };
    // An input method's composition ends with Esc.
    await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', isComposing: true, bubbles: true, cancelable: true })));
    await running('composing');
    // The offline gate over the receive view.
    await H.emit(page, { type: 'onlineState', online: false, checking: false });
    await page.keyboard.press('Escape');
    assert.equal(await H.visible(page, '#offline-gate'), true);
    await running('offline gate');
    await H.emit(page, { type: 'onlineState', online: true, checking: false });
    // The send view, and the text dialog there, which Esc closes.
    await page.click('.tab[data-tab="send"]');
    await page.keyboard.press('Escape');
    await running('send view');
    await page.getByRole('button', { name: '文本', exact: true }).click();
    await page.keyboard.press('Escape');
    assert.equal(await H.visible(page, '#text-modal'), false);
    await running('text dialog');

    // A finished receive stays on screen.
    await page.click('.tab[data-tab="recv"]');
    await H.emit(page, { type: 'recvDone', sessionId: 4, totalBytes: 1, saveDir: 'D:\\In', files: [], failed: [], textPreview: null });
    await page.keyboard.press('Escape');
    assert.equal(await H.text(page, '.transfer-title'), '接收完成');
    assert.deepEqual(await H.calls(page, 'cancelRecv'), []);
  });
});

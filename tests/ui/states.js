'use strict';
// The page's views and states, each reached the way a user gets there, for
// the screenshots and the accessibility scans. Each entry: name, optional
// viewport, bootstrap and table (as for openPage), and run(page).

const H = require('./harness');

const FILES = [
  { index: 0, name: '季度报告-最终版.docx', size: 1843200 },
  { index: 1, name: 'photos/IMG_2041.jpg', size: 4718592 },
  { index: 2, name: 'photos/IMG_2042.jpg', size: 5033164 },
  { index: 3, name: 'notes.txt', size: 1536 },
  { index: 4, name: 'design/mockups/首页-深色主题-v3-final-really-final.png', size: 912384 },
];

const QUEUE = [
  { id: 'C:\\Users\\Ann\\Documents\\季度报告-最终版.docx', path: 'C:\\Users\\Ann\\Documents\\季度报告-最终版.docx', name: '季度报告-最终版.docx', isDir: false, fileCount: 1, size: 1843200, kind: 'file' },
  { id: 'C:\\Users\\Ann\\Pictures\\photos', path: 'C:\\Users\\Ann\\Pictures\\photos', name: 'photos', isDir: true, fileCount: 2, size: 9751756, kind: 'folder' },
  { id: 'C:\\Users\\Ann\\notes.txt', path: 'C:\\Users\\Ann\\notes.txt', name: 'notes.txt', isDir: false, fileCount: 1, size: 1536, kind: 'text' },
  { id: 'C:\\Users\\Ann\\Desktop\\首页.png', path: 'C:\\Users\\Ann\\Desktop\\首页.png', name: '首页-深色主题-v3-final-really-final.png', isDir: false, fileCount: 1, size: 912384, kind: 'image' },
];

const HISTORY = [
  { id: 1772697600000, direction: 'receive', timestampMs: 1772697600000, fileCount: 12, totalBytes: 734003200, summary: '来自 BOB-PC：项目资料（12 个文件）', saveDir: 'C:\\Users\\Ann\\Downloads\\Corvane', status: 'done' },
  { id: 1772690000000, direction: 'send', timestampMs: 1772690000000, fileCount: 3, totalBytes: 11508592, summary: '季度报告-最终版.docx 等 3 个文件', saveDir: null, status: 'done' },
  { id: 1772600000000, direction: 'receive', timestampMs: 1772600000000, fileCount: 5, totalBytes: 2048, summary: '文本：会议纪要', saveDir: null, status: 'partial' },
];

async function queueWithCode(page, code) {
  await H.setAnswers(page, { startSend: { data: { sessionId: 1 } } });
  await H.emit(page, { type: 'filesDropped', entries: QUEUE });
  await page.clock.runFor(350);
  await H.settle(page);
  await H.emit(page, { type: 'tunnelStatus', state: 'ready', label: '跨网通道已就绪', host: 'x.example', fetchDone: 0, fetchTotal: 0 });
  if (code) {
    await H.emit(page, { type: 'sendReady', sessionId: 1, fileCount: 5, totalBytes: 12508876, shortCode: '40715298', shortState: 'ready', shortError: null, refreshInSecs: 176, files: FILES });
  }
}

async function uploading(page) {
  await queueWithCode(page, true);
  await H.emit(page, { type: 'sendProgress', sessionId: 1, sentBytes: 6400000, totalBytes: 12508876, speedBps: 11796480, etaSecs: 1, peerCount: 1, completedCount: 0, activePeerHost: 'BOB-PC', routeKind: 'lan', routeLabel: '局域网直连', refreshInSecs: null, wasUsed: true, filesDone: 1, filesTotal: 5, activeFiles: [{ index: 1, name: 'x', doneBytes: 3000000, totalBytes: 4718592 }], newlyDone: [0] });
  await H.emit(page, { type: 'sendNotice', sessionId: 1, text: '接收方 BOB-PC（192.168.1.20）已连接' });
}

async function recvStart(page) {
  await page.click('.tab[data-tab="recv"]');
  await page.fill('#recv-code', '40715298');
  await page.click('#recv-start');
  await H.settle(page);
}

const SHOTS = [
  { name: 'send-empty', run: async () => {} },
  { name: 'send-indexing', table: { startSend: { data: { sessionId: 1 } } }, run: async (page) => {
    await queueWithCode(page, false);
    await H.emit(page, { type: 'sendIndexing', sessionId: 1, doneFiles: 2, totalFiles: 5, doneBytes: 4000000, totalBytes: 12508876 });
  } },
  { name: 'send-code', run: (page) => queueWithCode(page, true) },
  { name: 'send-burned', run: async (page) => {
    await queueWithCode(page, true);
    await H.emit(page, { type: 'sendBurned', sessionId: 1 });
  } },
  { name: 'send-error', run: async (page) => {
    await queueWithCode(page, false);
    await H.emit(page, { type: 'sendError', sessionId: 1, error: '创建配对失败: 连接配对服务超时' });
  } },
  { name: 'send-uploading', run: uploading },
  { name: 'send-done', run: async (page) => {
    await uploading(page);
    await H.emit(page, { type: 'sendReleased', sessionId: 1 });
  } },
  { name: 'text-modal', run: async (page) => {
    await page.getByRole('button', { name: '文本', exact: true }).click();
    await page.fill('#text-modal-input', '会议室 Wi-Fi 密码：corvane-2026');
  } },
  { name: 'drag-overlay', run: (page) => H.drag(page, true) },
  { name: 'recv-input', run: async (page) => {
    await page.click('.tab[data-tab="recv"]');
    await page.fill('#recv-code', '4071529');
  } },
  { name: 'recv-error', table: { startRecv: { data: { sessionId: 2 } } }, run: async (page) => {
    await recvStart(page);
    await H.emit(page, { type: 'recvError', sessionId: 2, error: '取件码不存在或已过期' });
  } },
  { name: 'recv-active', table: { startRecv: { data: { sessionId: 2 } } }, run: async (page) => {
    await recvStart(page);
    await H.emit(page, { type: 'recvFileList', sessionId: 2, totalFiles: 5, totalBytes: 12508876, files: FILES });
    await H.emit(page, { type: 'recvProgress', sessionId: 2, stage: 'transferring', stageLabel: '正在接收文件…', routeKind: 'tunnel', routeLabel: '跨网通道', doneBytes: 7340032, totalBytes: 12508876, speedBps: 3355443, etaSecs: 2, filesDone: 2, filesTotal: 5, filesFailed: 1, activeFiles: [{ index: 2, name: 'x', doneBytes: 2000000, totalBytes: 5033164 }], newlyDone: [0], newlySkipped: [3], newlyFailed: [{ index: 4, reason: '校验失败' }], resumeNote: '已从上次中断处继续（已有 3.2 MB）' });
  } },
  { name: 'recv-connecting', table: { startRecv: { data: { sessionId: 2 } } }, run: recvStart },
  { name: 'recv-done', table: { startRecv: { data: { sessionId: 2 } } }, run: async (page) => {
    await recvStart(page);
    await H.emit(page, { type: 'recvDone', sessionId: 2, totalBytes: 12508876, saveDir: 'C:\\Users\\Ann\\Downloads\\Corvane', files: FILES.slice(0, 4).map((f, i) => ({ name: f.name, path: 'C:\\Users\\Ann\\Downloads\\Corvane\\' + f.name, size: f.size, skipped: i === 3, overwritten: false })), failed: ['design/mockups/首页.png: 校验失败'], textPreview: '会议室 Wi-Fi 密码：corvane-2026\n明天 10:00 开会' });
  } },
  { name: 'history', bootstrap: { history: HISTORY }, run: (page) => page.click('.tab[data-tab="history"]') },
  { name: 'history-empty', run: (page) => page.click('.tab[data-tab="history"]') },
  { name: 'settings', run: (page) => page.click('.tab[data-tab="settings"]') },
  { name: 'offline', run: (page) => H.emit(page, { type: 'onlineState', online: false, checking: false }) },
  { name: 'offline-checking', run: (page) => H.emit(page, { type: 'onlineState', online: false, checking: true }) },
  { name: 'toast', run: (page) => page.click('#tunnel-pill') },
  { name: 'install', viewport: { width: 520, height: 460 }, bootstrap: { mode: 'install' }, run: async () => {} },
  { name: 'install-upgrade', viewport: { width: 520, height: 460 }, bootstrap: { mode: 'install', installInfo: Object.assign({}, H.INSTALL_INFO, { isInstalled: true, installedVersion: '0.2.5' }) }, table: { performInstall: 'hold' }, run: (page) => page.click('#setup-install') },
  { name: 'install-failed', viewport: { width: 520, height: 460 }, bootstrap: { mode: 'install' }, table: { performInstall: { error: '无法写入 C:\\Users\\Ann\\AppData\\Local\\Programs\\Corvane\\Corvane.exe，请先关闭正在运行的 Corvane 后重试: 拒绝访问。 (os error 5)' } }, run: async (page) => { await page.click('#setup-install'); await H.settle(page); } },
  { name: 'uninstall', viewport: { width: 470, height: 330 }, bootstrap: { mode: 'uninstall' }, run: async () => {} },
  // The run window's smallest size.
  { name: 'min-send-code', viewport: { width: 760, height: 560 }, run: (page) => queueWithCode(page, true) },
  { name: 'min-send-uploading', viewport: { width: 760, height: 560 }, run: uploading },
  { name: 'min-settings', viewport: { width: 760, height: 560 }, run: (page) => page.click('.tab[data-tab="settings"]') },
  { name: 'min-recv-input', viewport: { width: 760, height: 560 }, run: (page) => page.click('.tab[data-tab="recv"]') },
  { name: 'boot-failed', bootstrap: { error: '读取配置失败' }, run: async () => {} },
  // Reached by keyboard: the focus ring shows.
  { name: 'keys-send-code', run: async (page) => { await queueWithCode(page, true); await H.tabTo(page, '.codebar.ready'); } },
  { name: 'keys-send-uploading', run: async (page) => { await uploading(page); await H.tabTo(page, 'button.danger'); } },
  { name: 'keys-settings', run: async (page) => {
    await page.keyboard.press('Tab');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await H.tabTo(page, '#auto-start');
  } },
];

module.exports = { SHOTS };

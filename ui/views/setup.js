// The install wizard and the uninstall view of the other two modes.

import { closeWindow, invoke } from '../lib/bridge.js';
import { $, h, icon, renderInto } from '../lib/dom.js';
import { errorText, str } from '../lib/format.js';
import { state } from '../lib/state.js';

// What the setup view shows besides the install state: the options, the
// operation under way and its outcome.
const setup = {
  options: null,
  busy: false,
  portableBusy: false,
  error: '',
  status: '',
  label: null,
};

// While its buttons are disabled the focus waits on the heading; when the
// operation failed it goes back to the button that started it.
function renderSetup(view, card, retryId) {
  const back = document.activeElement === document.body || (document.activeElement && document.activeElement.id === 'setup-title');
  renderInto(view, card, function () { return $('setup-title'); });
  if (back && retryId && !setup.busy) {
    const btn = $(retryId);
    if (btn && !btn.disabled) btn.focus();
  }
}

function statusLines() {
  return [
    h('div', { class: 'error-line', id: 'setup-error', role: 'alert', hidden: !setup.error }, setup.error),
    h('div', { class: 'success-line', id: 'setup-status', role: 'status', hidden: !setup.status }, setup.status),
  ];
}

function checkRow(id, label, checked, onchange) {
  return h('label', { class: 'check-row' },
    h('input', { type: 'checkbox', id: id, checked: checked, onchange: onchange }),
    h('span', null, label));
}

function option(key) {
  return function (e) { setup.options[key] = e.target.checked; };
}

export function renderInstaller(retryId) {
  const view = $('installer-view');
  const info = state.installInfo || {};
  const installed = info.isInstalled === true;
  if (!setup.options) setup.options = { desktop: true, startMenu: true, autoStart: info.autoStart === true };
  const o = setup.options;
  const rows = [
    h('div', { class: 'info-row' }, h('span', { class: 'info-key' }, '版本'), h('span', { class: 'info-val' }, 'v' + state.version)),
    h('div', { class: 'info-row' }, h('span', { class: 'info-key' }, '安装位置'),
      h('span', { class: 'info-val path-text', title: str(info.installDir) }, str(info.installDir))),
  ];
  if (installed) {
    rows.push(h('div', { class: 'info-row' }, h('span', { class: 'info-key' }, '当前已安装'),
      h('span', { class: 'info-val' }, 'v' + (info.installedVersion ? str(info.installedVersion) : '未知'))));
  }
  const label = setup.label || (installed ? '立即升级安装' : '一键安装');
  renderSetup(view, h('div', { class: 'setup-card' },
    h('div', { class: 'setup-head' },
      h('img', { class: 'setup-icon', src: 'icon.png', alt: '' }),
      h('div', null,
        h('h1', { id: 'setup-title', tabindex: '-1' }, installed ? '升级 / 重新安装 Corvane' : '安装 Corvane'),
        h('p', null, '极速跨网文件传输 · 8 位取件码 · 无需管理员权限'))),
    h('div', { class: 'info-box' }, rows),
    h('div', { class: 'checks' },
      checkRow('opt-desktop', '创建桌面快捷方式', o.desktop, option('desktop')),
      checkRow('opt-startmenu', '添加到应用程序菜单', o.startMenu, option('startMenu')),
      checkRow('opt-autostart', '开机自动启动', o.autoStart, option('autoStart'))),
    statusLines(),
    h('div', { class: 'setup-actions' },
      h('button', { type: 'button', class: 'btn', id: 'setup-portable', disabled: setup.busy || setup.portableBusy, onclick: launchPortable },
        '便携直接运行'),
      h('button', { type: 'button', class: 'btn primary', id: 'setup-install', disabled: setup.busy, onclick: install },
        h('span', { class: 'spinner', hidden: !(setup.busy && !setup.status), 'aria-hidden': 'true' }),
        h('span', null, label)))), retryId);
}

function launchPortable() {
  setup.portableBusy = true;
  renderInstaller();
  invoke('launchPortable').catch(function (err) {
    setup.portableBusy = false;
    setup.error = errorText(err);
    renderInstaller('setup-portable');
  });
}

function install() {
  const info = state.installInfo || {};
  const installed = info.isInstalled === true;
  setup.error = '';
  setup.busy = true;
  setup.label = '正在安装…';
  renderInstaller();
  invoke('performInstall', {
    desktopShortcut: setup.options.desktop,
    startMenuShortcut: setup.options.startMenu,
    autoStart: setup.options.autoStart,
    launchAfter: true,
  }).then(function (data) {
    if (data && data.installInfo) state.installInfo = data.installInfo;
    setup.label = installed ? '立即升级安装' : '一键安装';
    setup.status = '安装完成，正在启动 Corvane…';
    renderInstaller();
    setTimeout(closeWindow, 900);
  }, function (err) {
    setup.error = errorText(err) || '安装失败';
    setup.busy = false;
    setup.label = installed ? '重试安装' : '一键安装';
    renderInstaller('setup-install');
  });
}

export function renderUninstaller(retryId) {
  const view = $('uninstaller-view');
  if (!setup.options) setup.options = { removeData: false };
  renderSetup(view, h('div', { class: 'setup-card compact' },
    h('div', { class: 'setup-head' },
      h('span', { class: 'setup-badge danger' }, icon('trash')),
      h('div', null,
        h('h1', { id: 'setup-title', tabindex: '-1' }, '卸载 Corvane'),
        h('p', null, '将移除程序文件、快捷方式及系统应用注册项'))),
    h('label', { class: 'check-row' },
      h('input', { type: 'checkbox', id: 'opt-remove-data', checked: setup.options.removeData, onchange: option('removeData') }),
      h('span', null, '同时删除本地配置、缓存与传输记录（不会删除已接收保存的文件）')),
    statusLines(),
    h('div', { class: 'setup-actions' },
      h('button', { type: 'button', class: 'btn', id: 'uninstall-cancel', onclick: closeWindow }, '取消'),
      h('button', { type: 'button', class: 'btn danger', id: 'uninstall-confirm', disabled: setup.busy, onclick: uninstall },
        setup.label || '确认卸载'))), retryId);
}

function uninstall() {
  setup.busy = true;
  setup.label = '正在卸载…';
  setup.error = '';
  renderUninstaller();
  invoke('performUninstall', { removeData: setup.options.removeData }).then(function () {
    setup.status = 'Corvane 已卸载完成。';
    renderUninstaller();
    setTimeout(closeWindow, 900);
  }, function (err) {
    setup.error = errorText(err) || '卸载失败';
    setup.busy = false;
    setup.label = '确认卸载';
    renderUninstaller('uninstall-confirm');
  });
}

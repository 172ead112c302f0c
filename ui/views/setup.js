// The install wizard and the uninstall view of the other two modes.

import { closeWindow, invoke } from '../lib/bridge.js';
import { $, h, icon } from '../lib/dom.js';
import { errorText, str } from '../lib/format.js';
import { state } from '../lib/state.js';

function checkRow(id, label, checked) {
  return h('label', { class: 'check-row' },
    h('input', { type: 'checkbox', id: id, checked: checked }),
    h('span', null, label));
}

export function renderInstaller() {
  const view = $('installer-view');
  const info = state.installInfo || {};
  const installed = info.isInstalled === true;
  const installLabel = installed ? '立即升级安装' : '一键安装';
  const errorLine = h('div', { class: 'error-line', id: 'setup-error', hidden: true });
  const statusLine = h('div', { class: 'success-line', id: 'setup-status', hidden: true });
  const installText = h('span', null, installLabel);
  const spinner = h('span', { class: 'spinner', hidden: true });
  const installBtn = h('button', { type: 'button', class: 'btn primary', id: 'setup-install' }, spinner, installText);
  const portableBtn = h('button', { type: 'button', class: 'btn', id: 'setup-portable' }, '便携直接运行');

  portableBtn.addEventListener('click', function () {
    portableBtn.disabled = true;
    invoke('launchPortable').catch(function (err) {
      portableBtn.disabled = false;
      errorLine.textContent = errorText(err);
      errorLine.hidden = false;
    });
  });

  installBtn.addEventListener('click', function () {
    errorLine.hidden = true;
    installBtn.disabled = true;
    portableBtn.disabled = true;
    spinner.hidden = false;
    installText.textContent = '正在安装…';
    invoke('performInstall', {
      desktopShortcut: $('opt-desktop').checked,
      startMenuShortcut: $('opt-startmenu').checked,
      autoStart: $('opt-autostart').checked,
      launchAfter: true,
    }).then(function (data) {
      if (data && data.installInfo) state.installInfo = data.installInfo;
      spinner.hidden = true;
      installText.textContent = installLabel;
      statusLine.textContent = '安装完成，正在启动 Corvane…';
      statusLine.hidden = false;
      setTimeout(closeWindow, 900);
    }, function (err) {
      errorLine.textContent = errorText(err) || '安装失败';
      errorLine.hidden = false;
      installBtn.disabled = false;
      portableBtn.disabled = false;
      spinner.hidden = true;
      installText.textContent = installed ? '重试安装' : '一键安装';
    });
  });

  const rows = [
    h('div', { class: 'info-row' }, h('span', { class: 'info-key' }, '版本'), h('span', { class: 'info-val' }, 'v' + state.version)),
    h('div', { class: 'info-row' }, h('span', { class: 'info-key' }, '安装位置'),
      h('span', { class: 'info-val path-text', title: str(info.installDir) }, str(info.installDir))),
  ];
  if (installed) {
    rows.push(h('div', { class: 'info-row' }, h('span', { class: 'info-key' }, '当前已安装'),
      h('span', { class: 'info-val' }, 'v' + (info.installedVersion ? str(info.installedVersion) : '未知'))));
  }
  view.replaceChildren(h('div', { class: 'setup-card' },
    h('div', { class: 'setup-head' },
      h('img', { class: 'setup-icon', src: 'icon.png', alt: '' }),
      h('div', null,
        h('h1', null, installed ? '升级 / 重新安装 Corvane' : '安装 Corvane'),
        h('p', null, '极速跨网文件传输 · 8 位取件码 · 无需管理员权限'))),
    h('div', { class: 'info-box' }, rows),
    h('div', { class: 'checks' },
      checkRow('opt-desktop', '创建桌面快捷方式', true),
      checkRow('opt-startmenu', '添加到开始菜单', true),
      checkRow('opt-autostart', '开机自动启动', info.autoStart === true)),
    errorLine,
    statusLine,
    h('div', { class: 'setup-actions' }, portableBtn, installBtn)));
}

export function renderUninstaller() {
  const view = $('uninstaller-view');
  const errorLine = h('div', { class: 'error-line', id: 'setup-error', hidden: true });
  const statusLine = h('div', { class: 'success-line', id: 'setup-status', hidden: true });
  const removeData = h('input', { type: 'checkbox', id: 'opt-remove-data' });
  const confirmBtn = h('button', { type: 'button', class: 'btn danger', id: 'uninstall-confirm' }, '确认卸载');
  confirmBtn.addEventListener('click', function () {
    confirmBtn.disabled = true;
    confirmBtn.textContent = '正在卸载…';
    errorLine.hidden = true;
    invoke('performUninstall', { removeData: removeData.checked }).then(function () {
      statusLine.textContent = 'Corvane 已卸载完成。';
      statusLine.hidden = false;
      setTimeout(closeWindow, 900);
    }, function (err) {
      errorLine.textContent = errorText(err) || '卸载失败';
      errorLine.hidden = false;
      confirmBtn.disabled = false;
      confirmBtn.textContent = '确认卸载';
    });
  });
  view.replaceChildren(h('div', { class: 'setup-card compact' },
    h('div', { class: 'setup-head' },
      h('span', { class: 'setup-badge danger' }, icon('trash')),
      h('div', null,
        h('h1', null, '卸载 Corvane'),
        h('p', null, '将移除程序文件、快捷方式及系统应用注册项'))),
    h('label', { class: 'check-row' }, removeData, h('span', null, '同时删除本地配置、缓存与传输记录（不会删除已接收保存的文件）')),
    errorLine,
    statusLine,
    h('div', { class: 'setup-actions' },
      h('button', { type: 'button', class: 'btn', id: 'uninstall-cancel', onclick: closeWindow }, '取消'),
      confirmBtn)));
}

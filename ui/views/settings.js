// The settings view: device name, save folder, start at login, install state.

import { closeWindow, invoke, noop, openPath } from '../lib/bridge.js';
import { $ } from '../lib/dom.js';
import { errorText, str } from '../lib/format.js';
import { state } from '../lib/state.js';
import { showToast } from '../lib/widgets.js';

function currentConfig() {
  return Object.assign({ deviceName: '', saveDir: '', language: 'system', autoStart: false }, state.config || {});
}

export function renderSettings() {
  const cfg = state.config;
  const nameField = $('device-name');
  if (!nameField) return;
  nameField.value = cfg ? str(cfg.deviceName) : '';
  const saveDir = cfg ? str(cfg.saveDir) : '';
  const dirLine = $('settings-save-dir');
  dirLine.textContent = saveDir;
  dirLine.title = saveDir;
  $('auto-start').checked = !!(cfg && cfg.autoStart);
  // The receive view shows the same folder.
  const recvDir = $('recv-save-dir');
  if (recvDir) { recvDir.textContent = saveDir; recvDir.title = saveDir; }
  const info = state.installInfo;
  const status = $('install-status');
  const installBtn = $('settings-install');
  const dirBtn = $('settings-install-dir');
  if (!info) {
    status.textContent = '检测中…';
    installBtn.hidden = true;
    dirBtn.hidden = true;
  } else if (info.isRunningInstalled) {
    status.textContent = '已安装版本 v' + str(info.version) + '（' + str(info.installDir) + '）';
    installBtn.hidden = true;
    dirBtn.hidden = false;
  } else {
    status.textContent = '当前以便携模式运行（v' + str(info.version) + '），可一键安装到本机并注册快捷方式';
    installBtn.hidden = false;
    dirBtn.hidden = true;
  }
}

// From the settings and from the receive view.
export function changeSaveDir(successToast) {
  invoke('pickSaveDir').then(function (data) {
    if (data && data.config) {
      state.config = data.config;
      renderSettings();
      if (successToast) showToast(successToast);
    }
  }, noop);
}

function saveDeviceName() {
  const name = $('device-name').value.trim();
  if (!name) {
    showToast('设备名称不能为空');
    return;
  }
  const cfg = currentConfig();
  cfg.deviceName = name;
  invoke('saveConfig', cfg).then(function (data) {
    if (data && data.config) state.config = data.config;
    renderSettings();
    showToast('设备名称已保存');
  }, noop);
}

function toggleAutoStart(e) {
  const sw = e.target;
  const on = sw.checked;
  const cfg = currentConfig();
  cfg.autoStart = on;
  invoke('saveConfig', cfg).then(function (data) {
    if (data && data.config) state.config = data.config;
    showToast(on ? '已开启开机自启' : '已关闭开机自启');
  }, function (err) {
    sw.checked = !on;
    showToast(errorText(err));
  });
}

function installFromSettings() {
  const btn = $('settings-install');
  btn.disabled = true;
  invoke('performInstall', {
    desktopShortcut: true,
    startMenuShortcut: true,
    autoStart: currentConfig().autoStart === true,
    launchAfter: true,
  }).then(function (data) {
    if (data && data.installInfo) state.installInfo = data.installInfo;
    showToast('安装完成，正在启动已安装版本…');
    setTimeout(closeWindow, 800);
  }, function (err) {
    btn.disabled = false;
    showToast(errorText(err) || '安装失败');
  });
}

export function bindSettings() {
  $('device-name-save').addEventListener('click', saveDeviceName);
  $('settings-change-dir').addEventListener('click', function () { changeSaveDir('默认保存目录已更新'); });
  $('settings-open-dir').addEventListener('click', function () {
    if (state.config && state.config.saveDir) openPath(str(state.config.saveDir));
  });
  $('auto-start').addEventListener('change', toggleAutoStart);
  $('settings-install').addEventListener('click', installFromSettings);
  $('settings-install-dir').addEventListener('click', function () {
    if (state.installInfo) openPath(str(state.installInfo.installDir));
  });
}

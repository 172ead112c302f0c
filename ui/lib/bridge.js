// The RPC bridge to the backend and the dispatch of the events it pushes.

let nextRpcId = 1;
const pending = new Map();
const handlers = new Map();

export function noop() {}

export function invoke(cmd, payload) {
  return new Promise(function (resolve, reject) {
    const id = nextRpcId++;
    pending.set(id, { resolve: resolve, reject: reject });
    // A request that could not be posted is never answered: it fails here.
    function unsent(err) {
      if (pending.delete(id)) reject(err instanceof Error ? err : new Error(String(err)));
    }
    try {
      const sent = window.ipc.postMessage(JSON.stringify({ id: id, cmd: cmd, payload: payload === undefined ? {} : payload }));
      if (sent && typeof sent.then === 'function') sent.then(null, unsent);
    } catch (err) {
      unsent(err);
    }
  });
}

window.__onRpcResult = function (res) {
  if (!res || typeof res !== 'object') return;
  const entry = pending.get(res.id);
  if (!entry) return;
  pending.delete(res.id);
  if (res.ok === true) entry.resolve(res.data);
  else entry.reject(new Error(res.error ? String(res.error) : '操作失败'));
};

// Each view registers what it does with the events of its own.
export function onEvent(type, fn) {
  handlers.set(type, fn);
}

window.__onEngineEvent = function (ev) {
  if (!ev || typeof ev !== 'object') return;
  const handler = handlers.get(ev.type);
  if (handler) handler(ev);
};

export function openPath(path) {
  if (path) invoke('openInExplorer', { path: path }).catch(noop);
}

export function closeWindow() {
  invoke('closeWindow').catch(noop);
}

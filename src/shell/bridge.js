// The page side of the bridge, injected at document start into the top frame of the asset
// origin. The shell puts this run's bridge key in place of KEY's placeholder (Z85 has no
// quote or backslash, so it is safe inside a quoted string). Calls with JSON arguments
// are messages with a reply to the shell's "ovs" handler ([key, command, argument text];
// the reply is "1" + the JSON answer or "0" + the error text); calls with a raw body or
// extra headers, and every call where that handler is missing, are POSTs to
// ipc://localhost/<command>. Events and drag-and-drop arrive through __OVS_DELIVER__.
(() => {
  if (window.__OVS__) return;
  const KEY = '@KEY@';
  const listeners = new Map();
  const drops = new Set();
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ovs;
  async function invoke(cmd, args, options) {
    const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
    if (channel && !raw && !(options && options.headers)) {
      let out;
      try {
        out = await channel.postMessage([KEY, String(cmd), args === undefined ? '' : (JSON.stringify(args) ?? '')]);
      } catch (e) {
        throw String((e && e.message) || e);
      }
      if (typeof out !== 'string' || out === '') throw 'invalid answer';
      const text = out.slice(1);
      if (out[0] === '1') return text === '' ? null : JSON.parse(text);
      throw text;
    }
    return invokeByScheme(cmd, args, options);
  }
  async function invokeByScheme(cmd, args, options) {
    const headers = { 'x-ovs-key': KEY };
    let body;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      headers['content-type'] = 'application/octet-stream';
      body = args;
    } else {
      headers['content-type'] = 'application/json';
      body = args === undefined ? '' : JSON.stringify(args);
    }
    if (options && options.headers) {
      for (const [k, v] of Object.entries(options.headers)) {
        const l = String(k).toLowerCase();
        if (l !== 'x-ovs-key' && l !== 'content-type') headers[l] = String(v);
      }
    }
    let r, text;
    try {
      r = await fetch('ipc://localhost/' + encodeURIComponent(String(cmd)), { method: 'POST', headers, body });
      text = await r.text();
    } catch (e) {
      throw String((e && e.message) || e);
    }
    if (r.status === 200) return text === '' ? null : JSON.parse(text);
    throw text;
  }
  function fire(set, payload) {
    for (const cb of [...set]) {
      try {
        cb(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  const api = {
    invoke,
    listen(event, cb) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      const entry = (p) => cb(p);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    open(options) {
      return invoke('plugin:dialog|open', options || {});
    },
    message() {
      return Promise.reject('message dialogs are not available to the page');
    },
    onDragDrop(cb) {
      const entry = (p) => cb(p);
      drops.add(entry);
      return () => {
        drops.delete(entry);
      };
    },
  };
  const deliver = (kind, name, payload) => {
    if (kind === 'dragdrop') fire(drops, payload);
    else {
      const set = listeners.get(name);
      if (set) fire(set, payload);
    }
  };
  Object.defineProperty(window, '__OVS__', { value: Object.freeze(api), enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__OVS_DELIVER__', { value: deliver, enumerable: false, configurable: false, writable: false });
})();

// Exercises the page bridge and reports what it saw through the "report" command.
(async () => {
  const O = window.__OVS__;
  const report = (phase, data, done) => O.invoke('report', { phase, data, done: !!done });
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  const caught = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };

  if (!O) return;
  if (sessionStorage.getItem('phase') === 'reloading') {
    sessionStorage.setItem('phase', 'after');
    const echo = await caught(O.invoke('echo', { after: 'reload' }));
    await report('reloaded', { echo, inlineRan: window.inlineRan === true });
    O.listen('open-files', (files) => { report('open-files', files, true); });
    await report('listening', {});
    return;
  }

  const r = {};
  await new Promise((res) => setTimeout(res, 50));
  r.inlineRan = window.inlineRan === true;
  r.violations = violations.slice();
  r.echo = await caught(O.invoke('echo', { a: 1, s: 'h\u00e9llo "q"' }));
  r.noArgs = await caught(O.invoke('echo'));
  r.raw = await caught(O.invoke('bytes', new Uint8Array([1, 2, 3, 250]), { headers: { 'X-Name': 'a%20b' } }));
  r.fail = await caught(O.invoke('fail', {}));
  r.notFound = await caught(O.invoke('no_such_command', {}));
  r.messageRefused = await caught(O.message('hi'));
  const bad = await fetch('ipc://localhost/echo', {
    method: 'POST', body: '{}', headers: { 'x-ovs-key': '00000000000000000000', 'content-type': 'application/json' },
  });
  r.wrongKey = bad.status + ' ' + (await bad.text());
  const none = await fetch('ipc://localhost/echo', { method: 'POST', body: '{}', headers: { 'content-type': 'application/json' } });
  r.noKey = none.status + ' ' + (await none.text());
  // JSON calls travel as messages with a reply: the same key check, any command name.
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovs;
  r.viaMessage = !!channel;
  if (channel) {
    r.messageWrongKey = await channel.postMessage(['00000000000000000000', 'echo', '{}']);
    r.messageMalformed = await channel.postMessage({ cmd: 'echo' });
  }
  r.oddName = await caught(O.invoke('no such?/cmd#%41', {}));
  r.event = await new Promise((res) => {
    const un = O.listen('ping', (p) => { un(); res(p); });
    O.invoke('emit', { n: 7 });
  });
  r.unlisten = await new Promise((res) => {
    let count = 0;
    const un = O.listen('ping', () => { count++; });
    un();
    const un2 = O.listen('ping', () => { un2(); setTimeout(() => res(count), 100); });
    O.invoke('emit', { n: 8 });
  });
  r.window = await caught(O.invoke('window_info', {}));
  r.missingAsset = (await fetch('/app/missing.js')).status;
  r.newWindow = window.open('ovs://localhost/app/index.html') === null;
  r.bridgeFrozen = Object.isFrozen(O);
  await report('main', r);

  // A page that tries to leave the asset origin stays where it is.
  location.href = 'http://127.0.0.1:65000/elsewhere';
  await new Promise((res) => setTimeout(res, 400));
  await report('navigation', { href: location.href });

  // A call still running when the page reloads is answered into the void.
  sessionStorage.setItem('phase', 'reloading');
  O.invoke('slow', {}).catch(() => {});
  await report('before-reload', {});
  location.reload();
})();

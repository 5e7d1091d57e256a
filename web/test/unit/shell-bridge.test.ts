// The shell's page-side bridge script (src/shell/bridge.js), run here against a fake fetch
// exactly as the shell injects it: with its key filled in, on a window of its own.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const SOURCE = readFileSync(resolve(import.meta.dirname, '../../../src/shell/bridge.js'), 'utf8');
const KEY = 'k3y:0f+Th1s-Run';

type Sent = { url: string; method: string; headers: Record<string, string>; body: unknown };
type Reply = { status: number; text: string } | Error;

interface Bridge {
  invoke(cmd: string, args?: unknown, options?: { headers?: Record<string, unknown> }): Promise<unknown>;
  listen(event: string, cb: (p: unknown) => void): () => void;
  open(options?: unknown): Promise<unknown>;
  message(): Promise<unknown>;
  onDragDrop(cb: (p: unknown) => void): () => void;
}

function load(replies: Reply[] = [], channel?: (message: unknown) => Promise<unknown>) {
  const sent: Sent[] = [];
  const errors: unknown[] = [];
  const win: Record<string, unknown> = {};
  if (channel) win.webkit = { messageHandlers: { ovs: { postMessage: channel } } };
  const fetch = async (url: string, init: { method: string; headers: Record<string, string>; body: unknown }) => {
    sent.push({ url, method: init.method, headers: { ...init.headers }, body: init.body });
    const r = replies.shift() ?? { status: 200, text: '' };
    if (r instanceof Error) throw r;
    return { status: r.status, text: async () => r.text };
  };
  const console = { error: (e: unknown) => errors.push(e) };
  const script = SOURCE.replace('@KEY@', KEY);
  new Function('window', 'fetch', 'console', script)(win, fetch, console);
  const bridge = win.__OVS__ as Bridge;
  const deliver = win.__OVS_DELIVER__ as (kind: string, name: string, payload: unknown) => void;
  return { win, bridge, deliver, sent, errors, script };
}

describe('shell bridge script', () => {
  it("sends JSON calls as messages with a reply where the shell's handler is there", async () => {
    const messages: unknown[] = [];
    const answers: (string | Error | number)[] = ['1{"a":[1,2]}', '1', '0boom: the error text', new Error('gone'), 7];
    const { bridge, sent } = load(
      [
        { status: 200, text: '{"raw":true}' },
        { status: 200, text: '1' },
      ],
      async (m) => {
        messages.push(m);
        const a = answers.shift();
        if (a instanceof Error) throw a;
        return a;
      },
    );
    expect(await bridge.invoke('probe', { path: '/v/a b.mp4' })).toEqual({ a: [1, 2] });
    expect(await bridge.invoke('ping')).toBeNull();
    await expect(bridge.invoke('fail', {})).rejects.toBe('boom: the error text');
    await expect(bridge.invoke('x', [1])).rejects.toBe('gone');
    await expect(bridge.invoke('y', {})).rejects.toBe('invalid answer');
    expect(messages).toEqual([
      [KEY, 'probe', '{"path":"/v/a b.mp4"}'],
      [KEY, 'ping', ''],
      [KEY, 'fail', '{}'],
      [KEY, 'x', '[1]'],
      [KEY, 'y', '{}'],
    ]);
    // Raw bodies and calls with headers of their own keep the scheme.
    expect(await bridge.invoke('save', new Uint8Array([1, 2]))).toEqual({ raw: true });
    expect(await bridge.invoke('z', {}, { headers: { 'x-name': 'a' } })).toBe(1);
    expect(sent.map((x) => x.url)).toEqual(['ipc://localhost/save', 'ipc://localhost/z']);
  });

  it('carries exactly one key placeholder, which the shell fills in', () => {
    expect(SOURCE.split('@KEY@').length).toBe(2);
    expect(load().script).toContain(`'${KEY}'`);
  });

  it('sends JSON calls as POSTs with the key, the encoded command and the JSON body', async () => {
    const { bridge, sent } = load([
      { status: 200, text: '{"a":[1,2]}' },
      { status: 200, text: '' },
      { status: 200, text: 'null' },
    ]);
    expect(await bridge.invoke('probe', { path: '/v/a b.mp4' })).toEqual({ a: [1, 2] });
    expect(await bridge.invoke('plugin:dialog|open')).toBeNull();
    expect(await bridge.invoke('x', null)).toBeNull();
    expect(sent).toEqual([
      {
        url: 'ipc://localhost/probe',
        method: 'POST',
        headers: { 'x-ovs-key': KEY, 'content-type': 'application/json' },
        body: '{"path":"/v/a b.mp4"}',
      },
      {
        url: 'ipc://localhost/plugin%3Adialog%7Copen',
        method: 'POST',
        headers: { 'x-ovs-key': KEY, 'content-type': 'application/json' },
        body: '',
      },
      {
        url: 'ipc://localhost/x',
        method: 'POST',
        headers: { 'x-ovs-key': KEY, 'content-type': 'application/json' },
        body: 'null',
      },
    ]);
  });

  it("sends raw bodies untouched as octet-stream, with the caller's headers lower-cased", async () => {
    const { bridge, sent } = load();
    const bytes = new Uint8Array([0, 1, 254, 255]);
    const buffer = new ArrayBuffer(3);
    await bridge.invoke('save_bytes', bytes, { headers: { 'X-Name': 'a.srt', Size: 4 } });
    await bridge.invoke('save_bytes', buffer);
    expect(sent[0]!.body).toBe(bytes);
    expect(sent[0]!.headers).toEqual({
      'x-ovs-key': KEY,
      'content-type': 'application/octet-stream',
      'x-name': 'a.srt',
      size: '4',
    });
    expect(sent[1]!.body).toBe(buffer);
    expect(sent[1]!.headers['content-type']).toBe('application/octet-stream');
  });

  it('never lets the caller replace the key or the content type', async () => {
    const { bridge, sent } = load();
    await bridge.invoke('x', {}, { headers: { 'X-OVS-KEY': 'forged', 'Content-Type': 'text/plain', ok: 'yes' } });
    expect(sent[0]!.headers).toEqual({ 'x-ovs-key': KEY, 'content-type': 'application/json', ok: 'yes' });
  });

  it('rejects with the answer text on an error status, and with the message when fetch fails', async () => {
    const cases: Array<[Reply, string]> = [
      [{ status: 400, text: 'file not found' }, 'file not found'],
      [{ status: 403, text: 'invalid bridge key' }, 'invalid bridge key'],
      [{ status: 404, text: '' }, ''],
      [new TypeError('Load failed'), 'Load failed'],
    ];
    for (const [reply, text] of cases) {
      const { bridge } = load([reply]);
      await expect(bridge.invoke('x', {})).rejects.toBe(text);
    }
  });

  it('rejects a 200 answer that is not JSON instead of answering garbage', async () => {
    const { bridge } = load([{ status: 200, text: '{oops' }]);
    await expect(bridge.invoke('x', {})).rejects.toBeInstanceOf(SyntaxError);
  });

  it('opens dialogs through their command and refuses message boxes', async () => {
    const { bridge, sent } = load([
      { status: 200, text: '["/a.mp4"]' },
      { status: 200, text: 'null' },
    ]);
    expect(await bridge.open({ multiple: true })).toEqual(['/a.mp4']);
    expect(await bridge.open()).toBeNull();
    expect(sent.map((s) => [s.url, s.body])).toEqual([
      ['ipc://localhost/plugin%3Adialog%7Copen', '{"multiple":true}'],
      ['ipc://localhost/plugin%3Adialog%7Copen', '{}'],
    ]);
    await expect(bridge.message()).rejects.toBe('message dialogs are not available to the page');
  });

  it('delivers events to every listener of that name until it stops listening', () => {
    const { bridge, deliver, errors } = load();
    const got: Array<[string, unknown]> = [];
    const stopA = bridge.listen('open-files', (p) => got.push(['a', p]));
    bridge.listen('open-files', () => {
      throw new Error('listener failed');
    });
    bridge.listen('open-files', (p) => got.push(['c', p]));
    bridge.listen('other', (p) => got.push(['other', p]));
    deliver('event', 'open-files', [1]);
    stopA();
    deliver('event', 'open-files', [2]);
    deliver('event', 'nobody', 3);
    expect(got).toEqual([
      ['a', [1]],
      ['c', [1]],
      ['c', [2]],
    ]);
    expect(errors).toHaveLength(2);
  });

  it('delivers drag-and-drop only to drop handlers, never to a listener named like it', () => {
    const { bridge, deliver } = load();
    const drops: unknown[] = [];
    const events: unknown[] = [];
    const stop = bridge.onDragDrop((p) => drops.push(p));
    bridge.listen('dragdrop', (p) => events.push(p));
    deliver('dragdrop', '', { type: 'drop', paths: ['/a'] });
    stop();
    deliver('dragdrop', '', { type: 'leave', paths: [] });
    expect(drops).toEqual([{ type: 'drop', paths: ['/a'] }]);
    expect(events).toEqual([]);
  });

  it('installs a frozen, non-writable bridge once and keeps the first one', () => {
    const { win, bridge } = load();
    expect(Object.isFrozen(bridge)).toBe(true);
    expect(() => {
      (win as { __OVS__: unknown }).__OVS__ = {};
    }).toThrow(TypeError);
    new Function('window', 'fetch', 'console', SOURCE.replace('@KEY@', 'other'))(win, null, null);
    expect(win.__OVS__).toBe(bridge);
    expect(Object.keys(win)).toEqual([]);
  });
});

// Watch together's video call in chromium (the desktop's web view has no WebRTC): two
// pages in one room of the cloud stand-in's relay, chromium's fake camera and microphone,
// peers on the loopback interface.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './harness.mjs';
import { startServer, tempDir } from './playback-support.mjs';
import { startCloudStandin } from '../../../tests/standins/cloud/standin.mjs';
import { useSfuBackend } from '../../../tests/standins/cloud/sfu.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));

async function buildPage() {
  const { build } = await import('vite');
  const out = tempDir('ovs-call-page-');
  await build({
    configFile: false,
    root: join(here, 'call-page'),
    base: './',
    logLevel: 'warn',
    build: { outDir: out, emptyOutDir: true, target: 'es2022', modulePreload: { polyfill: false } },
  });
  return out;
}

async function until(fn, ms = 20000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** The brightest colour channel and the picture size of a page's tile for member `id`. */
const tilePicture = (page, id) =>
  page.evaluate((id) => {
    const v = document.querySelector(`.wtc-tile[data-id="${id}"] video`);
    if (!v || !v.videoWidth) return { w: 0, h: 0, max: 0 };
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 36;
    const ctx = c.getContext('2d');
    ctx.drawImage(v, 0, 0, 64, 36);
    const d = ctx.getImageData(0, 0, 64, 36).data;
    let max = 0;
    for (let i = 0; i < d.length; i += 4) max = Math.max(max, d[i], d[i + 1], d[i + 2]);
    return { w: v.videoWidth, h: v.videoHeight, max };
  }, id);

describe('the call', () => {
  let cloud;
  let srv;
  let browser;
  let dir;

  before(async () => {
    dir = tempDir('ovs-call-');
    const r = spawnSync('ffmpeg', [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=320x180:rate=25:duration=10',
      '-f',
      'lavfi',
      '-i',
      'sine=frequency=440:duration=10',
      '-c:v',
      'libvpx',
      '-deadline',
      'realtime',
      '-threads',
      '1',
      '-b:v',
      '300k',
      '-c:a',
      'libopus',
      '-shortest',
      join(dir, 'clip.webm'),
    ]);
    assert.equal(r.status, 0, String(r.stderr));
    srv = await startServer({ pageDir: await buildPage(), mediaDir: dir });
    cloud = await startCloudStandin();
    // One usable server among ones the page must drop: another scheme and port 53.
    cloud.relayFaults({
      ice: { iceServers: [{ urls: ['stun:127.0.0.1:3478', 'stun:127.0.0.1:53', 'https://127.0.0.1/x'] }], relay: false },
    });
    browser = await launch({
      args: [
        ...cloud.chromiumArgs(),
        '--use-fake-device-for-media-stream',
        '--use-fake-ui-for-media-stream',
        '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await cloud?.close();
    await srv?.close();
  });

  const open = async (name, room = '', extra = '') => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.setViewportSize({ width: 1100, height: 640 });
    await page.goto(
      `${srv.origin}/index.html?ws=${encodeURIComponent(cloud.wsUrl)}&name=${name}&room=${room}&clip=/media/clip.webm${extra}`,
    );
    await page.waitForSelector('body[data-joined]');
    const { id, code } = await page.evaluate(() => ({ id: document.body.dataset.joined, code: window.__call.room.code }));
    return { page, problems, id, code };
  };

  it('two members see each other’s camera; leaving ends it on both sides', async () => {
    const a = await open('Ann');
    const b = await open('Bob', a.code);
    await a.page.click('.wtc-btn[data-act="join"]');
    await b.page.click('.wtc-btn[data-act="join"]');

    // Each side shows the other's fake camera: a picture with a size and real light in it.
    for (const [me, other] of [
      [a, b],
      [b, a],
    ]) {
      await me.page.waitForSelector(`.wtc-tile[data-id="${other.id}"]`);
      await me.page.waitForFunction((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth > 0, other.id);
      const pic = await tilePicture(me.page, other.id);
      assert.ok(pic.w >= 320 && pic.h >= 180, `picture ${pic.w}x${pic.h}`);
      assert.ok(pic.max > 60, `brightest channel ${pic.max}`);
      assert.equal(await me.page.textContent(`.wtc-tile[data-id="${other.id}"] .wtc-name`), other === a ? 'Ann' : 'Bob');
    }

    // The descriptions carry the tuned opus line, and the ICE servers were filtered.
    const seen = await b.page.evaluate((aid) => {
      const p = window.__call.view.mesh.peers.get(aid);
      return { remote: p.pc.remoteDescription.sdp, local: p.pc.localDescription.sdp, ice: p.pc.getConfiguration().iceServers };
    }, a.id);
    for (const sdp of [seen.remote, seen.local]) {
      const pt = /a=rtpmap:(\d+) opus\/48000/.exec(sdp)[1];
      const params = new Set(new RegExp(`a=fmtp:${pt} (.*)`).exec(sdp)[1].trim().split(';'));
      for (const want of ['stereo=1', 'sprop-stereo=1', 'maxaveragebitrate=510000', 'usedtx=0'])
        assert.ok(params.has(want), `${want} in ${[...params]}`);
    }
    assert.deepEqual(seen.ice.map((s) => s.urls).flat(), ['stun:127.0.0.1:3478']);
    // Only the member whose id sorts first made the offer; the other answered.
    assert.equal(await a.page.evaluate((bid) => window.__call.view.mesh.peers.get(bid).pc.localDescription.type, b.id), 'offer');
    assert.equal(await b.page.evaluate((aid) => window.__call.view.mesh.peers.get(aid).pc.localDescription.type, a.id), 'answer');

    await a.page.screenshot({ path: join(dir, 'call-grid.png') });
    if (process.env.OVS_SHOTS) spawnSync('cp', [join(dir, 'call-grid.png'), process.env.OVS_SHOTS]);

    await b.page.click('.wtc-btn[data-act="leave"]');
    await a.page.waitForSelector(`.wtc-tile[data-id="${b.id}"]`, { state: 'detached' });
    assert.equal(await a.page.evaluate(() => window.__call.view.mesh.peers.size), 0);
    assert.equal(await b.page.evaluate(() => window.__call.view.grid.el.hidden), true);
    assert.equal(await b.page.isVisible('.wtc-btn[data-act="join"]'), true);
    assert.deepEqual([...a.problems, ...b.problems], []);
    await a.page.close();
    await b.page.close();
  });

  it('a watcher sees the presenter’s shown video, its subtitle line, and the picture sent another way when it arrives black', async () => {
    const a = await open('Ann');
    const b = await open('Bob', a.code);
    await b.page.click('.wtc-btn[data-act="watch"]');
    await a.page.click('.wtc-btn[data-act="join"]');
    await a.page.waitForFunction(() => document.getElementById('player').readyState >= 2);
    await a.page.click('.wtc-btn[data-act="show"]');
    await b.page.waitForFunction((id) => {
      const v = document.querySelector(`.wtc-tile[data-id="${id}"] video`);
      return v && v.videoWidth === 320;
    }, a.id);
    const pic = await tilePicture(b.page, a.id);
    assert.ok(pic.max > 60, `brightest channel ${pic.max}`);
    // A presenter's senders: 8 Mbit/s for one peer, no down-scaling, 30 frames per second, 256 kbit/s of sound.
    const enc = await a.page.evaluate((bid) => {
      const senders = window.__call.view.mesh.peers.get(bid).pc.getSenders();
      const of = (k) => senders.find((x) => x.track?.kind === k).getParameters().encodings[0];
      return { v: of('video'), a: of('audio') };
    }, b.id);
    assert.deepEqual([enc.v.maxBitrate, enc.v.scaleResolutionDownBy, enc.v.maxFramerate, enc.a.maxBitrate], [8_000_000, 1, 30, 256_000]);
    // Microphone and the player's sound go out mixed in one track.
    const audio = await a.page.evaluate((bid) => {
      const m = window.__call.view.mesh;
      const sent = m.peers
        .get(bid)
        .pc.getSenders()
        .find((x) => x.track?.kind === 'audio').track.id;
      return { sent, mic: m.local.getAudioTracks()[0].id, shown: m.shown.getAudioTracks()[0]?.id };
    }, b.id);
    assert.ok(audio.shown, 'the shown video has sound');
    assert.ok(audio.sent !== audio.mic && audio.sent !== audio.shown, JSON.stringify(audio));
    // The watcher sends no picture: the presenter has no tile for it.
    assert.equal(await a.page.$(`.wtc-tile[data-id="${b.id}"]`), null);

    await a.page.evaluate(() => window.__call.view.mesh.sendSub('Hello <b>there</b>'));
    await b.page.waitForFunction(
      (id) => document.querySelector(`.wtc-tile[data-id="${id}"] .wtc-sub`)?.textContent === 'Hello <b>there</b>',
      a.id,
    );
    assert.equal(await b.page.$(`.wtc-tile[data-id="${a.id}"] .wtc-sub b`), null);
    // Above 20 peers the line goes once through the relay as `sub`; the watcher shows it the same way.
    await a.page.evaluate(() => window.__call.room.send({ t: 'sub', text: 'Through the relay' }));
    await b.page.waitForFunction(
      (id) => document.querySelector(`.wtc-tile[data-id="${id}"] .wtc-sub`)?.textContent === 'Through the relay',
      a.id,
    );
    await a.page.evaluate(() => window.__call.view.mesh.sendSub('Hello <b>there</b>', true));
    // The big tile's zoom: "Bigger" twice, "Smaller" once, kept in qn.wt.zoom.
    await b.page.click(`.wtc-tile[data-id="${a.id}"] button[data-act="wtc.bigger"]`);
    await b.page.click(`.wtc-tile[data-id="${a.id}"] button[data-act="wtc.bigger"]`);
    await b.page.click(`.wtc-tile[data-id="${a.id}"] button[data-act="wtc.smaller"]`);
    assert.equal(await b.page.evaluate(() => localStorage.getItem('qn.wt.zoom')), '1.25');
    await b.page.click(`.wtc-tile[data-id="${a.id}"] button[data-act="wtc.fit"]`);
    assert.equal(await b.page.evaluate(() => localStorage.getItem('qn.wt.zoom')), '1');
    await b.page.screenshot({ path: join(dir, 'call-watch.png') });
    if (process.env.OVS_SHOTS) spawnSync('cp', [join(dir, 'call-watch.png'), process.env.OVS_SHOTS]);

    // The watcher says the picture arrives black: the presenter sends a canvas copy of its player instead,
    // once within 8 seconds; the watcher keeps a picture and the subtitle line.
    const shownBefore = await a.page.evaluate(() => window.__call.view.mesh.shown.id);
    await b.page.evaluate((id) => window.__call.view.mesh.askRepair(id), a.id);
    await a.page.getByText('The picture arrived black — sending it another way').waitFor();
    const repaired = await a.page.evaluate(() => window.__call.view.mesh.shown.id);
    assert.notEqual(repaired, shownBefore);
    await b.page.evaluate((id) => window.__call.view.mesh.askRepair(id), a.id);
    await b.page.waitForFunction((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth === 320, a.id);
    assert.ok((await tilePicture(b.page, a.id)).max > 60);
    assert.equal(await a.page.evaluate(() => window.__call.view.mesh.shown.id), repaired);
    assert.equal(await b.page.textContent(`.wtc-tile[data-id="${a.id}"] .wtc-sub`), 'Hello <b>there</b>');

    // Stopping sends an empty line; the watcher keeps the call.
    await a.page.click('.wtc-btn[data-act="stopShow"]');
    await b.page.waitForFunction(
      (id) =>
        !document.querySelector(`.wtc-tile[data-id="${id}"] .wtc-sub`) ||
        document.querySelector(`.wtc-tile[data-id="${id}"] .wtc-sub`).hidden,
      a.id,
    );
    await a.page.close();
    await b.page.close();
  });

  const KEY = { appId: '0123456789abcdef0123456789abcdef', secret: 'test-secret_0123456789' };
  const sfuStatus = (page) => page.textContent('.wtc-sfu-status');
  const sent = (type, pred = () => true) => cloud.relayMessages.filter((x) => x.m.t === type && pred(x.m));

  it('large rooms: a malformed key is refused on the page; a service out of reach falls back to direct links', async () => {
    useSfuBackend(null);
    const a = await open('Ann');
    const b = await open('Bob', a.code);
    // Only the host gets the key form.
    assert.equal(await b.page.$('.wtc-sfu form'), null);
    assert.equal(await sfuStatus(b.page), 'Off — the host’s PC sends to each viewer directly (5–8 recommended)');

    const before = sent('sfu').length;
    await a.page.fill('.wtc-sfu input[name="appId"]', 'abc');
    await a.page.fill('.wtc-sfu input[name="secret"]', KEY.secret);
    await a.page.click('.wtc-btn[data-act="sfuOn"]');
    assert.equal(await sfuStatus(a.page), 'Check the App ID (32 characters) and App Secret.');
    assert.equal(sent('sfu').length, before);

    await a.page.fill('.wtc-sfu input[name="appId"]', KEY.appId);
    await a.page.fill('.wtc-sfu input[name="secret"]', KEY.secret);
    await a.page.click('.wtc-btn[data-act="sfuOn"]');
    await a.page.waitForFunction(() => document.querySelector('.wtc-sfu-status')?.textContent.startsWith('Large rooms are on.'));
    await b.page.waitForSelector('.wtc-sfu[data-state="on"]');
    assert.equal(await sfuStatus(b.page), 'On — play the video to send it through Cloudflare');
    // The key stays in this page's memory: nothing of it in storage.
    const stored = await a.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!stored.includes(KEY.secret) && !stored.includes(KEY.appId), stored);

    await b.page.click('.wtc-btn[data-act="watch"]');
    await a.page.click('.wtc-btn[data-act="join"]');
    await a.page.waitForFunction(() => document.getElementById('player').readyState >= 2);
    await a.page.click('.wtc-btn[data-act="show"]');
    // The publication fails at its first request: the host ends it and sends directly.
    await b.page.waitForFunction((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth === 320, a.id);
    await until(() => sent('sfu', (m) => m.unpub === true).length > 0);
    assert.deepEqual(
      sent('sfuReq').map((x) => x.m.op),
      ['new'],
    );
    assert.equal(await a.page.evaluate(() => window.__call.view.mesh.pubLive), false);
    assert.equal(await b.page.evaluate(() => window.__call.view.mesh.view), null);

    await a.page.click('.wtc-btn[data-act="sfuOff"]');
    await b.page.waitForSelector('.wtc-sfu[data-state="off"]');
    await a.page.close();
    await b.page.close();
  });

  it('large rooms: the presenter publishes once, a watcher pulls it, and a watcher whose pull fails gets a direct copy', async () => {
    // A forwarding unit made of a browser page: it takes the published tracks and sends them to each puller.
    const unit = await browser.context.newPage();
    await unit.goto(`${srv.origin}/index.html?ws=none`);
    await unit.evaluate(() => {
      window.__unit = { sessions: new Map(), tracks: new Map(), n: 0, failPullFor: new Set() };
    });
    const failing = new Set();
    useSfuBackend({
      request: (op, body, member) =>
        unit.evaluate(
          async ({ op, body, fail }) => {
            const U = window.__unit;
            const gather = (pc) =>
              new Promise((r) => {
                if (pc.iceGatheringState === 'complete') return r();
                pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
                setTimeout(r, 1500);
              });
            if (op === 'new') {
              const id = 's' + ++U.n;
              U.sessions.set(id, new RTCPeerConnection());
              return { ok: true, sessionId: id };
            }
            const pc = U.sessions.get(body.sessionId);
            if (!pc) return { ok: false, error: 'nosession' };
            if (op === 'push') {
              await pc.setRemoteDescription(body.sessionDescription);
              for (const t of body.tracks) {
                const tr = pc.getTransceivers().find((x) => x.mid === t.mid);
                if (tr) U.tracks.set(`${body.sessionId}/${t.trackName}`, tr.receiver.track);
              }
              await pc.setLocalDescription(await pc.createAnswer());
              await gather(pc);
              return { ok: true, sessionDescription: { type: 'answer', sdp: pc.localDescription.sdp } };
            }
            if (op === 'pull') {
              if (fail) return { ok: false, error: 'pull refused' };
              for (const t of body.tracks) {
                const track = U.tracks.get(`${t.sessionId}/${t.trackName}`);
                if (!track) return { ok: false, error: 'notrack' };
                pc.addTransceiver(track, { direction: 'sendonly' });
              }
              await pc.setLocalDescription(await pc.createOffer());
              await gather(pc);
              return { ok: true, sessionDescription: { type: 'offer', sdp: pc.localDescription.sdp } };
            }
            if (op === 'answer') {
              await pc.setRemoteDescription(body.sessionDescription);
              return { ok: true };
            }
            return { ok: false, error: 'bad' };
          },
          { op, body, fail: op === 'pull' && failing.has(member) },
        ),
    });
    const a = await open('Ann');
    const b = await open('Bob', a.code);
    await a.page.fill('.wtc-sfu input[name="appId"]', KEY.appId);
    await a.page.fill('.wtc-sfu input[name="secret"]', KEY.secret);
    await a.page.click('.wtc-btn[data-act="sfuOn"]');
    await b.page.waitForSelector('.wtc-sfu[data-state="on"]');
    await b.page.click('.wtc-btn[data-act="watch"]');
    await a.page.click('.wtc-btn[data-act="join"]');
    await a.page.waitForFunction(() => document.getElementById('player').readyState >= 2);
    await a.page.click('.wtc-btn[data-act="show"]');
    await a.page.waitForSelector('.wtc-sfu[data-state="sending"]');

    // The watcher's picture comes through the unit, not a direct link.
    await b.page.waitForFunction((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth === 320, a.id);
    const pic = await tilePicture(b.page, a.id);
    assert.ok(pic.max > 60, `brightest channel ${pic.max}`);
    assert.equal(await b.page.evaluate(() => window.__call.view.mesh.peers.size), 0);
    assert.ok(await b.page.evaluate(() => !!window.__call.view.mesh.view?.stream));
    assert.equal(await a.page.evaluate(() => window.__call.view.mesh.peers.size), 0);
    assert.equal(await sfuStatus(a.page), 'Sending through Cloudflare — viewers: 1');
    await a.page.screenshot({ path: join(dir, 'call-sfu.png') });
    if (process.env.OVS_SHOTS) spawnSync('cp', [join(dir, 'call-sfu.png'), process.env.OVS_SHOTS]);

    // A second watcher whose pull is refused tells the presenter, which sends it a direct copy.
    const c = await open('Cy', a.code);
    failing.add(c.id);
    await c.page.click('.wtc-btn[data-act="watch"]');
    await c.page.waitForFunction((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth === 320, a.id);
    assert.equal(await c.page.evaluate((id) => window.__call.view.mesh.peers.has(id), a.id), true);
    assert.deepEqual(await a.page.evaluate(() => [...window.__call.view.mesh.direct.members]), [c.id]);
    assert.ok(sent('rtc', (m) => m.data?.sfuFail === true).length >= 1);
    useSfuBackend(null);
    for (const p of [a, b, c]) await p.page.close();
    await unit.close();
  });

  it('a watcher turns on camera and microphone later; relay ICE servers are asked for again before they expire', async () => {
    cloud.relayFaults({
      ice: {
        iceServers: [{ urls: 'turn:127.0.0.1:3478?transport=udp', username: 'u1', credential: 'c1' }],
        relay: true,
        expiresAt: Date.now() + 30_000,
      },
    });
    try {
      const a = await open('Ann');
      const b = await open('Bob', a.code);
      await b.page.click('.wtc-btn[data-act="watch"]');
      await a.page.click('.wtc-btn[data-act="join"]');
      await a.page.waitForFunction((id) => window.__call.view.mesh.peers.get(id)?.connected, b.id);
      assert.equal(await a.page.$(`.wtc-tile[data-id="${b.id}"]`), null);
      // The servers expire within a minute, so making the peer asked for them again.
      const turns = sent('turn').filter((x) => x.id === a.id).length;
      assert.ok(turns >= 2, `turn asked ${turns} times`);
      const ice = await a.page.evaluate((id) => window.__call.view.mesh.peers.get(id).pc.getConfiguration().iceServers, b.id);
      assert.deepEqual(ice, [{ urls: ['turn:127.0.0.1:3478?transport=udp'], username: 'u1', credential: 'c1' }]);

      await b.page.click('.wtc-btn[data-act="upgrade"]');
      await a.page.waitForFunction((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth > 0, b.id);
      assert.ok((await tilePicture(a.page, b.id)).max > 60);
      assert.equal(await b.page.$('.wtc-btn[data-act="upgrade"]'), null);
      await a.page.close();
      await b.page.close();
    } finally {
      cloud.relayFaults({ ice: { iceServers: [{ urls: 'stun:127.0.0.1:3478' }], relay: false } });
    }
  });

  it('sharing the screen replaces the camera for the others until it stops', async () => {
    const a = await open('Ann');
    const b = await open('Bob', a.code);
    await a.page.click('.wtc-btn[data-act="join"]');
    await b.page.click('.wtc-btn[data-act="join"]');
    const width = () => b.page.evaluate((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth ?? 0, a.id);
    await b.page.waitForFunction((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth > 0, a.id);
    const camera = await width();

    await a.page.click('.wtc-btn[data-act="share"]');
    await b.page.waitForFunction(
      ([id, w]) => {
        const v = document.querySelector(`.wtc-tile[data-id="${id}"] video`);
        return v && v.videoWidth > 0 && v.videoWidth !== w;
      },
      [a.id, camera],
    );
    assert.equal(await a.page.isVisible('.wtc-btn[data-act="stopShare"]'), true);
    // Sharing: 8 Mbit/s for one peer and no down-scaling, but no presenter's frame cap; the track is marked for detail.
    const v = await a.page.evaluate((bid) => {
      const s = window.__call.view.mesh.peers
        .get(bid)
        .pc.getSenders()
        .find((x) => x.track?.kind === 'video');
      return { e: s.getParameters().encodings[0], hint: s.track.contentHint };
    }, b.id);
    assert.deepEqual([v.e.maxBitrate, v.e.scaleResolutionDownBy, v.e.maxFramerate, v.hint], [8_000_000, 1, undefined, 'detail']);
    await b.page.screenshot({ path: join(dir, 'call-share.png') });
    if (process.env.OVS_SHOTS) spawnSync('cp', [join(dir, 'call-share.png'), process.env.OVS_SHOTS]);

    await a.page.click('.wtc-btn[data-act="stopShare"]');
    await b.page.waitForFunction(([id, w]) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth === w, [a.id, camera]);
    assert.equal(await a.page.evaluate(() => window.__call.view.mesh.sharing), false);
    await a.page.close();
    await b.page.close();
  });

  it('the host shows a loaded video by itself once someone joins, and a guest without one joins to watch', async () => {
    const a = await open('Ann', '', '&auto=1&item=1');
    await a.page.waitForFunction(() => document.getElementById('player').readyState >= 2);
    const b = await open('Bob', a.code, '&auto=1');
    await b.page.getByText('Watching the video Ann is showing.').waitFor();
    await b.page.waitForFunction((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth === 320, a.id);
    assert.equal(await a.page.evaluate(() => window.__call.view.mesh.presenting), true);
    assert.equal(await b.page.evaluate(() => window.__call.view.mesh.watchOnly), true);
    // Watching mode: the guest bar drives the room's clock, which the host's player follows.
    await b.page.waitForSelector('.wtc-guest:not([hidden])');
    await a.page.evaluate(() => document.getElementById('player').play());
    await b.page.waitForSelector('.wtc-guest[data-playing="true"]');
    await b.page.click('.wtc-gbtn[data-act="play"]');
    await a.page.waitForFunction(() => document.getElementById('player').paused);
    await b.page.waitForSelector(`.wtc-tile[data-id="${a.id}"][data-state="hostPaused"] .wtc-state:not([hidden])`);
    await b.page.click('.wtc-gbtn[data-act="fwd"]');
    await a.page.waitForFunction(() => document.getElementById('player').currentTime > 2);
    assert.match(await b.page.textContent('.wtc-gtime'), /^0:\d\d \/ 0:10$/);
    // A click on the big tile plays again.
    await b.page.click(`.wtc-tile[data-id="${a.id}"] video`);
    await a.page.waitForFunction(() => !document.getElementById('player').paused);
    await b.page.waitForSelector(`.wtc-tile[data-id="${a.id}"][data-state="live"] .wtc-state[hidden]`, { state: 'attached' });
    await b.page.screenshot({ path: join(dir, 'call-guest.png') });
    if (process.env.OVS_SHOTS) spawnSync('cp', [join(dir, 'call-guest.png'), process.env.OVS_SHOTS]);
    // Once stopped by the host, showing does not start again by itself.
    await a.page.click('.wtc-btn[data-act="stopShow"]');
    const c = await open('Cy', a.code, '&auto=1');
    await a.page.waitForFunction(() => window.__call.room.members.length === 3);
    assert.equal(await a.page.evaluate(() => window.__call.view.mesh.presenting), false);
    // Seven present and no large rooms: the host hears about them once.
    const more = [];
    for (const n of ['Di', 'Ed', 'Flo', 'Gus']) more.push(await open(n, a.code, '&auto=1'));
    await a.page.waitForFunction(() => window.__call.room.members.length === 7);
    const many = 'Many viewers. Turn on Large rooms (your Cloudflare key) for a steadier picture.';
    await a.page.getByText(many).waitFor();
    await a.page.getByRole('button', { name: 'Large rooms' }).click();
    assert.equal(await a.page.evaluate(() => document.activeElement?.name), 'appId');
    for (const p of [a, b, c, ...more]) await p.page.close();
  });

  it('the audience of a lecture joins the call to watch without camera or microphone', async () => {
    const a = await open('Ann', '', '&mode=lecture');
    const b = await open('Bob', a.code);
    await a.page.click('.wtc-btn[data-act="join"]');
    await b.page.click('.wtc-btn[data-act="join"]');
    await b.page.getByText('Joined the lecture to watch. No camera or microphone needed.').waitFor();
    assert.equal(await b.page.evaluate(() => window.__call.view.mesh.local), null);
    await b.page.waitForFunction((id) => document.querySelector(`.wtc-tile[data-id="${id}"] video`)?.videoWidth > 0, a.id);
    // The lecturer asked for its camera as usual; the audience sends nothing to show.
    assert.equal(await a.page.evaluate(() => !!window.__call.view.mesh.local), true);
    assert.equal(await a.page.$(`.wtc-tile[data-id="${b.id}"]`), null);
    await a.page.close();
    await b.page.close();
  });
});

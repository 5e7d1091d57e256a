// Large rooms: the presenter's picture and sound go once to a selective forwarding unit
// of an outside realtime service, reached through the relay's `sfuReq` requests, and
// each viewer pulls them from there. Failures fall back to the direct peers.
import { SfuRequests, tuneOpus, type SfuAnswer } from './logic';

/** A publication as the room's SFU record gives it. */
export interface SfuPublication {
  by: string;
  sessionId: string;
  tracks: { sessionId: string; trackName: string }[];
}

/** The room's SFU record from presence: who turned it on and the live publication. */
export function cleanSfuRecord(raw: unknown): { by: string; pub: SfuPublication | null } | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const by = typeof r.by === 'string' ? r.by.slice(0, 40) : '';
  const p = r.pub as Record<string, unknown> | null | undefined;
  let pub: SfuPublication | null = null;
  if (p && typeof p === 'object' && typeof p.sessionId === 'string' && Array.isArray(p.tracks)) {
    const tracks = p.tracks
      .slice(0, 4)
      .filter(
        (t): t is { sessionId: string; trackName: string } => !!t && typeof t.sessionId === 'string' && typeof t.trackName === 'string',
      )
      .map((t) => ({ sessionId: t.sessionId.slice(0, 128), trackName: t.trackName.slice(0, 64) }));
    if (tracks.length) pub = { by: typeof p.by === 'string' ? p.by.slice(0, 40) : by, sessionId: p.sessionId.slice(0, 128), tracks };
  }
  return { by, pub };
}

/** Waits for ICE gathering to finish, at most `ms`. */
function gathered(pc: RTCPeerConnection, ms = 1500): Promise<void> {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((done) => {
    const t = setTimeout(done, ms);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') {
        clearTimeout(t);
        done();
      }
    });
  });
}

const fail = (a: SfuAnswer, what: string): never => {
  throw new Error(`${what}: ${a.error ?? 'failed'}`);
};

const sdpOf = (a: SfuAnswer): RTCSessionDescriptionInit | null => {
  const d = a.sessionDescription;
  return d && (d.type === 'offer' || d.type === 'answer') && typeof d.sdp === 'string' ? { type: d.type, sdp: d.sdp } : null;
};

export class SfuLink {
  readonly requests: SfuRequests;
  pc: RTCPeerConnection | null = null;
  sessionId = '';
  /** A view's received stream. */
  readonly stream = new MediaStream();

  constructor(
    send: (msg: Record<string, unknown>) => void,
    private readonly iceServers: RTCIceServer[],
    timeoutMs?: number,
  ) {
    this.requests = new SfuRequests(send, timeoutMs);
  }

  private open(): RTCPeerConnection {
    this.pc = new RTCPeerConnection({ iceServers: this.iceServers, bundlePolicy: 'max-bundle' });
    this.pc.ontrack = (e) => {
      if (!this.stream.getTracks().includes(e.track)) this.stream.addTrack(e.track);
    };
    return this.pc;
  }

  /** Publishes a picture and sound; answers the publication's tracks. Throws on any failure. */
  async publish(video: MediaStreamTrack | null, audio: MediaStreamTrack | null): Promise<SfuPublication['tracks']> {
    const pc = this.open();
    const v = pc.addTransceiver(video ?? 'video', { direction: 'sendonly' });
    const a = pc.addTransceiver(audio ?? 'audio', { direction: 'sendonly' });
    const offer = await pc.createOffer();
    await pc.setLocalDescription({ type: 'offer', sdp: tuneOpus(offer.sdp ?? '') });
    await gathered(pc);
    const made = await this.requests.request('new');
    if (!made.ok || typeof made.sessionId !== 'string') fail(made, 'new');
    this.sessionId = made.sessionId as string;
    const pushed = await this.requests.request('push', {
      sessionId: this.sessionId,
      sessionDescription: { type: 'offer', sdp: pc.localDescription?.sdp },
      tracks: [
        { location: 'local', mid: v.mid, trackName: 'v' },
        { location: 'local', mid: a.mid, trackName: 'a' },
      ],
    });
    const answer = pushed.ok ? sdpOf(pushed) : null;
    if (!answer || answer.type !== 'answer') return fail(pushed, 'push');
    await pc.setRemoteDescription(answer);
    const params = v.sender.getParameters();
    for (const e of params.encodings ?? []) e.maxBitrate = 6_000_000;
    (params as { degradationPreference?: string }).degradationPreference = 'balanced';
    await v.sender.setParameters(params).catch(() => {});
    return [
      { sessionId: this.sessionId, trackName: 'v' },
      { sessionId: this.sessionId, trackName: 'a' },
    ];
  }

  /** Replaces the published tracks (the shown picture changed). */
  async replace(video: MediaStreamTrack | null, audio: MediaStreamTrack | null): Promise<void> {
    for (const tr of this.pc?.getTransceivers() ?? []) {
      const kind = tr.sender.track?.kind ?? tr.receiver.track?.kind;
      await tr.sender.replaceTrack(kind === 'video' ? video : audio).catch(() => {});
    }
  }

  /** Pulls a publication; the received stream fills `stream`. Throws on any failure. */
  async view(pub: SfuPublication): Promise<MediaStream> {
    const pc = this.open();
    const made = await this.requests.request('new');
    if (!made.ok || typeof made.sessionId !== 'string') fail(made, 'new');
    this.sessionId = made.sessionId as string;
    const pulled = await this.requests.request('pull', {
      sessionId: this.sessionId,
      tracks: pub.tracks.map((t) => ({ location: 'remote', sessionId: t.sessionId, trackName: t.trackName })),
    });
    const offer = pulled.ok ? sdpOf(pulled) : null;
    if (!offer || offer.type !== 'offer') return fail(pulled, 'pull');
    await pc.setRemoteDescription(offer);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    await gathered(pc);
    const done = await this.requests.request('answer', {
      sessionId: this.sessionId,
      sessionDescription: { type: 'answer', sdp: pc.localDescription?.sdp },
    });
    if (!done.ok) fail(done, 'answer');
    return this.stream;
  }

  close(): void {
    this.requests.failAll();
    if (this.pc) {
      this.pc.ontrack = null;
      this.pc.close();
    }
    this.pc = null;
    for (const t of this.stream.getTracks()) t.stop();
  }
}

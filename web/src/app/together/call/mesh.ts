// The room's video call: one peer connection per member (a full mesh) signalled through
// the relay's `rtc` messages, in order per member; the own outgoing tracks (camera and
// microphone, a shown video, a shared screen); ICE servers from the relay's `turn`; the
// black-picture repair; and the presenter's subtitle line. The room side (socket, members)
// is handed in; the grid draws what this holds.
import { SfuLink, cleanSfuRecord, type SfuPublication } from './sfu';
import {
  CandidateQueue,
  DirectCopies,
  SignalChains,
  SubPacer,
  defaultIce,
  filterIceServers,
  iceDeadline,
  linkState,
  senderPlan,
  shouldOffer,
  tuneOpus,
  type IceServer,
} from './logic';

/** A member as the relay describes it. */
export interface CallMember {
  id: string;
  name: string;
  color?: string;
  host?: boolean;
  call?: boolean;
  watch?: boolean;
  show?: boolean;
}

/** What the call needs of the room. */
export interface CallRoom {
  readonly you: string;
  readonly members: readonly CallMember[];
  send(msg: Record<string, unknown>): void;
}

export interface Peer {
  id: string;
  pc: RTCPeerConnection;
  stream: MediaStream;
  /** The member says it sends a picture. */
  video: boolean;
  /** The member's subtitle line under its tile. */
  sub: string;
  white: boolean;
  connected: boolean;
  queue: CandidateQueue<RTCIceCandidateInit>;
}

export type CallNote =
  'nodevice' | 'denied' | 'lecture-watch' | 'black-repair' | 'screen-unavailable' | 'show-failed' | 'show-cross-origin' | 'sfu-failed';

export interface CallOptions {
  stun?: string;
  /** Asks for camera and microphone (the browser's by default). */
  getUserMedia?: (c: MediaStreamConstraints) => Promise<MediaStream>;
  /** Something changed that the grid shows. */
  onChange?: () => void;
  /** A message for the user. */
  onNote?: (n: CallNote) => void;
  /** The presenter is told its picture arrives black; answers whether it could repair. */
  onBlack?: (from: string) => void;
  now?: () => number;
  /** How long an SFU request waits for its answer (15 s). */
  sfuTimeoutMs?: number;
}

const AUDIO: MediaTrackConstraints = { echoCancellation: true, noiseSuppression: true };
const CAMERA: MediaTrackConstraints = { facingMode: 'user', width: { ideal: 640 }, height: { ideal: 360 } };

export class CallMesh {
  readonly peers = new Map<string, Peer>();
  /** Camera and microphone (or nothing when watching only). */
  local: MediaStream | null = null;
  /** A shown video (the player's own capture) or a shared screen. */
  shown: MediaStream | null = null;
  sharing = false;
  presenting = false;
  watchOnly = false;
  inCall = false;
  /** While the own media are being asked for. */
  private starting: Promise<void> | null = null;
  /** The microphone and the shown sound mixed, while both are sent. */
  private mix: { ctx: AudioContext; mic: MediaStreamTrack; shown: MediaStreamTrack; track: MediaStreamTrack } | null = null;
  private ice: IceServer[];
  private iceUntil = Infinity;
  private iceWait: ((m: unknown) => void) | null = null;
  private readonly failedAt = new Map<string, number>();
  /** Video flags that came before their peer existed. */
  private readonly hints = new Map<string, boolean>();
  private readonly chains = new SignalChains((from, e) => console.warn('call signalling', from, e));
  private readonly subs = new SubPacer();
  /** One stream id for every sent track, so a peer sees sound and picture as one stream. */
  private readonly out = new MediaStream();
  private readonly retry = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly now: () => number;
  /** The room's SFU record: who turned large rooms on, and the live publication. */
  sfu: { by: string; pub: SfuPublication | null } | null = null;
  /** Own publication (live once `pubLive`). */
  private pub: SfuLink | null = null;
  pubLive = false;
  /** The publication failed during this presentation: direct links only. */
  private pubFailed = false;
  /** Own view of someone's publication. */
  view: { link: SfuLink; from: string; sessionId: string; stream: MediaStream | null } | null = null;
  private viewFailed = '';
  readonly direct = new DirectCopies();
  private directPump: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly room: CallRoom,
    private readonly opts: CallOptions = {},
  ) {
    this.ice = defaultIce(opts.stun);
    this.now = opts.now ?? (() => Date.now());
  }

  // ---- joining and leaving ---------------------------------------------------------

  /**
   * Joins the call: microphone with camera, then the microphone alone (when a camera was
   * wanted), else watch only. `askMedia` false joins to watch without asking.
   */
  async start(o: { camera: boolean; askMedia?: boolean; lecture?: boolean } = { camera: true }): Promise<void> {
    if (this.inCall) return;
    this.inCall = true;
    // Until the own media and the ICE servers are known, no peer is made: offers and answers wait.
    let ready = () => {};
    this.starting = new Promise<void>((r) => (ready = r));
    try {
      this.local = o.askMedia === false ? null : await this.askMedia(o.camera);
      this.watchOnly = !this.local;
      if (!this.local && o.askMedia === false && o.lecture) this.note('lecture-watch');
      this.announce();
      await this.askIce();
    } finally {
      this.starting = null;
      ready();
    }
    if (!this.inCall) return;
    this.connectPeers();
    this.changed();
  }

  /** A watch-only member turns on camera and microphone. */
  async upgrade(): Promise<boolean> {
    if (!this.inCall || this.local) return !!this.local;
    const s = await this.askMedia(true);
    if (!s || !this.inCall) return false;
    this.local = s;
    this.watchOnly = false;
    this.tracksChanged();
    this.connectPeers();
    return true;
  }

  private async askMedia(camera: boolean): Promise<MediaStream | null> {
    const gum = this.opts.getUserMedia ?? ((c: MediaStreamConstraints) => navigator.mediaDevices.getUserMedia(c));
    const tries: MediaStreamConstraints[] = camera ? [{ audio: AUDIO, video: CAMERA }, { audio: AUDIO }] : [{ audio: AUDIO }];
    let denied = false;
    for (const c of tries) {
      try {
        return await gum(c);
      } catch (e) {
        if ((e as DOMException)?.name === 'NotAllowedError') denied = true;
      }
    }
    this.note(denied ? 'denied' : 'nodevice');
    return null;
  }

  /** Leaves the call: showing and sharing stop, every track ends, every peer closes. */
  end(): void {
    if (!this.inCall) return;
    this.stopShow(false);
    this.stopView();
    this.endMix();
    for (const t of this.local?.getTracks() ?? []) t.stop();
    this.local = null;
    for (const id of [...this.peers.keys()]) this.dropPeer(id);
    for (const t of this.retry.values()) clearTimeout(t);
    this.retry.clear();
    this.inCall = false;
    this.watchOnly = false;
    this.subs.reset();
    this.room.send({ t: 'call', on: false });
    this.changed();
  }

  /** `call` {on, watch, show} as this member now is. */
  private announce(): void {
    if (!this.inCall) return;
    this.room.send({ t: 'call', on: true, watch: this.watchOnly && !this.shown, show: !!this.shown });
  }

  // ---- ICE servers ---------------------------------------------------------------

  /** Asks the relay for ICE servers and waits at most 4 seconds (else the list stays). */
  async askIce(): Promise<void> {
    const got = new Promise<unknown>((r) => {
      this.iceWait = r;
      setTimeout(() => r(null), 4000);
    });
    this.room.send({ t: 'turn' });
    const m = await got;
    this.iceWait = null;
    if (m && typeof m === 'object') {
      const r = m as Record<string, unknown>;
      this.ice = filterIceServers(r.iceServers, this.opts.stun);
      this.iceUntil = iceDeadline(r.relay === true, r.expiresAt, this.now());
    }
  }

  /** The relay's `turn` answer. */
  onIce(msg: unknown): void {
    if (this.iceWait) this.iceWait(msg);
  }

  get iceServers(): readonly IceServer[] {
    return this.ice;
  }

  // ---- members and peers --------------------------------------------------------

  /** The room's member list changed: peers of members gone or out of the call go. */
  onMembers(members: readonly CallMember[]): void {
    // After a rejoin the relay knows this member afresh: the call is announced again.
    const me = members.find((m) => m.id === this.room.you);
    if (this.inCall && me && !me.call) this.announce();
    const inCall = new Set(members.filter((m) => m.call && m.id !== this.room.you).map((m) => m.id));
    for (const id of [...this.peers.keys()]) if (!inCall.has(id)) this.dropPeer(id);
    if (this.inCall) this.connectPeers();
    this.changed();
  }

  /** Offers to every member in the call that has no peer yet, when this side offers. */
  connectPeers(): void {
    if (!this.inCall || this.starting) return;
    const me = this.room.you;
    const iWatch = this.watchOnly && !this.shown;
    for (const m of this.room.members) {
      if (m.id === me || !m.call || this.peers.has(m.id)) continue;
      const offer = shouldOffer({
        me,
        peer: m.id,
        peerWatch: !!m.watch,
        iWatch,
        publishing: this.pubLive,
        peerDirect: this.direct.members.has(m.id),
        viewingPeer: !!this.view && this.view.from === m.id,
      });
      if (offer) void this.chains.run(m.id, () => this.offerTo(m.id));
    }
  }

  private async offerTo(id: string): Promise<void> {
    if (this.peers.has(id) || !this.inCall) return;
    const p = await this.makePeer(id);
    for (const kind of ['audio', 'video'] as const) {
      p.pc.addTransceiver(this.track(kind) ?? kind, { direction: 'sendrecv', streams: [this.outStream()] });
    }
    const offer = await p.pc.createOffer();
    await p.pc.setLocalDescription({ type: 'offer', sdp: tuneOpus(offer.sdp ?? '') });
    this.rtc(id, { sdp: { type: 'offer', sdp: p.pc.localDescription?.sdp } });
    this.tune(p);
  }

  private async makePeer(id: string): Promise<Peer> {
    if (this.now() >= this.iceUntil) await this.askIce();
    const pc = new RTCPeerConnection({ iceServers: this.ice, bundlePolicy: 'max-bundle' });
    const p: Peer = {
      id,
      pc,
      stream: new MediaStream(),
      video: this.hints.get(id) ?? false,
      sub: '',
      white: false,
      connected: false,
      queue: new CandidateQueue(),
    };
    this.hints.delete(id);
    this.peers.set(id, p);
    pc.onicecandidate = (e) => {
      if (e.candidate) this.rtc(id, { ice: e.candidate.toJSON() });
    };
    pc.ontrack = (e) => {
      if (!p.stream.getTracks().includes(e.track)) p.stream.addTrack(e.track);
      e.track.onunmute = () => this.changed();
      this.changed();
    };
    pc.onconnectionstatechange = () => {
      if (this.peers.get(id) !== p) return;
      const s = pc.connectionState;
      p.connected = s === 'connected';
      if (s === 'connected') {
        this.failedAt.delete(id);
        this.tune(p);
      }
      if (s === 'failed') {
        this.failedAt.set(id, this.now());
        this.dropPeer(id);
        this.retry.set(
          id,
          setTimeout(() => {
            this.retry.delete(id);
            this.connectPeers();
          }, 1500),
        );
      }
      this.changed();
    };
    this.rtc(id, { video: !!this.track('video') });
    if (this.presenting && this.subs.current) this.rtc(id, { sub: this.subs.current });
    return p;
  }

  private dropPeer(id: string): void {
    const p = this.peers.get(id);
    if (!p) return;
    this.peers.delete(id);
    this.chains.drop(id);
    p.pc.onicecandidate = p.pc.ontrack = p.pc.onconnectionstatechange = null;
    p.pc.close();
    for (const t of p.stream.getTracks()) t.stop();
  }

  /** Link state of a member for the member list. */
  link(id: string): 'connected' | 'failed' | 'connecting' | 'none' {
    const p = this.peers.get(id);
    return linkState({ connected: !!p?.connected, failedAt: this.failedAt.get(id), hasPeer: !!p, now: this.now() });
  }

  // ---- signalling --------------------------------------------------------------

  private rtc(to: string, data: Record<string, unknown>): void {
    this.room.send({ t: 'rtc', to, data });
  }

  /** An `rtc` message from a member; one member's messages are handled strictly in order. */
  onRtc(from: string, data: unknown): void {
    if (!data || typeof data !== 'object' || typeof from !== 'string') return;
    const d = data as Record<string, unknown>;
    void this.chains.run(from, () => this.handle(from, d));
  }

  private async handle(from: string, d: Record<string, unknown>): Promise<void> {
    if (typeof d.video === 'boolean') {
      const p = this.peers.get(from);
      if (p) p.video = d.video;
      else this.hints.set(from, d.video);
      this.changed();
    }
    if (typeof d.sub === 'string') {
      const p = this.peers.get(from);
      if (p) p.sub = d.sub.slice(0, 500);
      this.changed();
    }
    if (typeof d.white === 'boolean') {
      const p = this.peers.get(from);
      if (p) p.white = d.white;
      this.changed();
    }
    if (d.black === true && this.presenting) this.opts.onBlack?.(from);
    if (d.sfuFail === true && this.pubLive) this.askDirect(from);
    const sdp = d.sdp as { type?: unknown; sdp?: unknown } | undefined;
    if (sdp && (sdp.type === 'offer' || sdp.type === 'answer') && typeof sdp.sdp === 'string') {
      await this.onDescription(from, sdp.type, sdp.sdp);
    }
    if (d.ice && typeof d.ice === 'object') {
      const p = this.peers.get(from);
      const c = d.ice as RTCIceCandidateInit;
      if (p?.pc.remoteDescription) await p.pc.addIceCandidate(c).catch(() => {});
      else if (p) p.queue.push(c);
    }
  }

  private async onDescription(from: string, type: 'offer' | 'answer', sdp: string): Promise<void> {
    if (type === 'answer') {
      const p = this.peers.get(from);
      if (!p || p.pc.signalingState !== 'have-local-offer') return;
      await p.pc.setRemoteDescription({ type, sdp });
      await this.flush(p);
      return;
    }
    if (this.starting) await this.starting;
    if (!this.inCall) return;
    let p = this.peers.get(from);
    if (p && p.pc.signalingState === 'have-local-offer') {
      // Both offered at once: the member whose id sorts first keeps its offer.
      if (
        !shouldOffer({
          me: from,
          peer: this.room.you,
          peerWatch: false,
          iWatch: false,
          publishing: false,
          peerDirect: false,
          viewingPeer: false,
        })
      )
        return;
      await p.pc.setLocalDescription({ type: 'rollback' });
    }
    p ??= await this.makePeer(from);
    await p.pc.setRemoteDescription({ type, sdp });
    await this.flush(p);
    for (const tr of p.pc.getTransceivers()) {
      if (tr.currentDirection === 'stopped' || !tr.receiver.track) continue;
      tr.direction = 'sendrecv';
      const kind = tr.receiver.track.kind as 'audio' | 'video';
      await tr.sender.replaceTrack(this.track(kind));
      tr.sender.setStreams?.(this.outStream());
    }
    const answer = await p.pc.createAnswer();
    await p.pc.setLocalDescription({ type: 'answer', sdp: tuneOpus(answer.sdp ?? '') });
    this.rtc(from, { sdp: { type: 'answer', sdp: p.pc.localDescription?.sdp } });
    this.tune(p);
  }

  private async flush(p: Peer): Promise<void> {
    for (const c of p.queue.drain()) await p.pc.addIceCandidate(c).catch(() => {});
  }

  // ---- outgoing tracks ------------------------------------------------------------

  /** The own outgoing track of a kind: shown or shared first, then camera and microphone. */
  track(kind: 'audio' | 'video'): MediaStreamTrack | null {
    const pick = (s: MediaStream | null) => (kind === 'audio' ? s?.getAudioTracks()[0] : s?.getVideoTracks()[0]) ?? null;
    if (kind === 'audio') {
      const mic = pick(this.local);
      const shown = pick(this.shown);
      if (mic && shown) return this.mixed(mic, shown);
    }
    return pick(this.shown) ?? pick(this.local);
  }

  /** The microphone and the shown sound mixed into one track (made once per pair). */
  private mixed(mic: MediaStreamTrack, shown: MediaStreamTrack): MediaStreamTrack | null {
    if (this.mix && this.mix.mic === mic && this.mix.shown === shown) return this.mix.track;
    this.endMix();
    try {
      const ctx = new AudioContext();
      const dest = ctx.createMediaStreamDestination();
      for (const t of [mic, shown]) ctx.createMediaStreamSource(new MediaStream([t])).connect(dest);
      const track = dest.stream.getAudioTracks()[0] ?? null;
      if (!track) {
        void ctx.close();
        return shown;
      }
      void ctx.resume().catch(() => {});
      this.mix = { ctx, mic, shown, track };
      return track;
    } catch {
      return shown;
    }
  }

  private endMix(): void {
    if (!this.mix) return;
    this.mix.track.stop();
    void this.mix.ctx.close().catch(() => {});
    this.mix = null;
  }

  private outStream(): MediaStream {
    return this.out;
  }

  /** The own tracks changed: every peer gets them, learns whether a picture comes, and the call state is re-announced. */
  tracksChanged(): void {
    for (const p of this.peers.values()) {
      for (const tr of p.pc.getTransceivers()) {
        const kind = tr.receiver.track?.kind as 'audio' | 'video' | undefined;
        if (!kind || tr.currentDirection === 'stopped') continue;
        void tr.sender.replaceTrack(this.track(kind)).catch(() => {});
      }
      this.rtc(p.id, { video: !!this.track('video') });
      this.tune(p);
    }
    if (this.pub) void this.pub.replace(this.track('video'), this.track('audio'));
    this.announce();
    this.changed();
  }

  /** Shows a stream (the player's own capture) to the call as the outgoing picture and sound. */
  show(stream: MediaStream, sharing = false): void {
    // A presenter's picture swapped for another source (the black-picture repair) keeps presenting.
    if (!(this.shown && this.presenting && !sharing)) this.stopShow(false);
    this.shown = stream;
    this.sharing = sharing;
    this.presenting = !sharing;
    for (const t of stream.getVideoTracks()) t.onended = () => this.shown === stream && this.stopShow();
    this.tracksChanged();
    this.connectPeers();
    this.syncSfu();
  }

  /** Ends showing or sharing; `tell` false when the call is ending anyway. */
  stopShow(tell = true): void {
    if (!this.shown) return;
    const was = this.shown;
    if (this.presenting) this.sendSub('', true);
    this.shown = null;
    this.presenting = false;
    this.stopPublish(true);
    this.pubFailed = false;
    if (this.sharing) for (const t of was.getTracks()) t.stop();
    this.sharing = false;
    this.endMix();
    if (tell) this.tracksChanged();
  }

  /** Shares the screen: 30 frames per second ideal, no sound, marked for detail. */
  async shareScreen(): Promise<boolean> {
    let s: MediaStream;
    try {
      s = await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: { ideal: 30 } }, audio: false });
    } catch (e) {
      if ((e as DOMException)?.name !== 'NotAllowedError') this.note('screen-unavailable');
      return false;
    }
    for (const t of s.getVideoTracks()) t.contentHint = 'detail';
    this.show(s, true);
    return true;
  }

  /** Applies the sender settings to one peer. */
  private tune(p: Peer): void {
    const plan = senderPlan({ presenting: this.presenting, sharing: this.sharing, peers: this.peers.size });
    for (const s of p.pc.getSenders()) {
      const kind = s.track?.kind;
      if (!kind) continue;
      const want = kind === 'video' ? plan.video : plan.audio;
      const params = s.getParameters();
      if (!params.encodings?.length) continue;
      for (const e of params.encodings) {
        if (!Object.keys(want).length) {
          delete e.maxBitrate;
          delete e.maxFramerate;
        }
        Object.assign(e, want);
      }
      if (kind === 'video' && plan.videoDegradation)
        (params as { degradationPreference?: string }).degradationPreference = plan.videoDegradation;
      void s.setParameters(params).catch(() => {});
    }
  }

  // ---- large rooms ---------------------------------------------------------------

  /** The relay's SFU messages: answers to requests, and the room's SFU record. */
  onSfu(msg: Record<string, unknown>): void {
    if (msg.t === 'sfuRes') {
      if (!this.pub?.requests.answer(msg)) this.view?.link.requests.answer(msg);
      return;
    }
    if (msg.t === 'presence' || msg.t === 'sfuRecord') {
      this.sfu = cleanSfuRecord(msg.sfu);
      this.syncSfu();
    }
  }

  /** Starts or ends the own publication and view as the room's SFU record says. */
  syncSfu(): void {
    const rec = this.sfu;
    if (rec && rec.by === this.room.you && this.presenting && this.inCall && !this.pubFailed && !this.pub) void this.startPublish();
    if ((!rec || rec.by !== this.room.you) && this.pub) this.stopPublish(false);
    const pub = rec?.pub;
    if (this.view && (!pub || pub.sessionId !== this.view.sessionId)) this.stopView(true);
    if (pub && pub.by !== this.room.you && this.inCall && !this.pub && this.viewFailed !== pub.sessionId && !this.view)
      void this.startView(pub);
  }

  private async startPublish(): Promise<void> {
    const link = new SfuLink((m) => this.room.send(m), defaultIce(this.opts.stun), this.opts.sfuTimeoutMs);
    this.pub = link;
    try {
      await link.publish(this.track('video'), this.track('audio'));
      if (this.pub !== link) return link.close();
      this.pubLive = true;
      // Watchers are served by the publication now, unless they have a direct copy.
      for (const m of this.room.members) if (m.watch && this.peers.has(m.id) && !this.direct.members.has(m.id)) this.dropPeer(m.id);
      this.changed();
    } catch {
      if (this.pub !== link) return;
      this.stopPublish(true);
      this.pubFailed = true;
      this.note('sfu-failed');
      this.connectPeers();
    }
  }

  private stopPublish(tell: boolean): void {
    if (!this.pub) return;
    this.pub.close();
    this.pub = null;
    const was = this.pubLive;
    this.pubLive = false;
    this.direct.clear();
    if (this.directPump) clearInterval(this.directPump);
    this.directPump = null;
    if (tell) this.room.send({ t: 'sfu', unpub: true });
    if (was) this.connectPeers();
    this.changed();
  }

  private async startView(pub: SfuPublication): Promise<void> {
    const link = new SfuLink((m) => this.room.send(m), defaultIce(this.opts.stun), this.opts.sfuTimeoutMs);
    this.view = { link, from: pub.by, sessionId: pub.sessionId, stream: null };
    // The view stands in for the publisher's direct peer.
    if (this.watchOnly && !this.shown) this.dropPeer(pub.by);
    try {
      const stream = await link.view(pub);
      if (this.view?.link !== link) return link.close();
      this.view.stream = stream;
      this.changed();
    } catch {
      if (this.view?.link !== link) return;
      this.viewFailed = pub.sessionId;
      this.stopView(false);
      this.rtc(pub.by, { sfuFail: true });
      this.connectPeers();
    }
  }

  private stopView(reconnect = false): void {
    if (!this.view) return;
    this.view.link.close();
    this.view = null;
    if (reconnect) this.connectPeers();
    this.changed();
  }

  /** A watcher whose view failed gets a direct copy: at most 8, one new each second. */
  private askDirect(id: string): void {
    this.direct.ask(id);
    if (this.directPump) return;
    const pump = () => {
      const next = this.direct.take(this.now());
      if (next) void this.chains.run(next, () => this.offerTo(next));
      if (!this.direct.pending && this.directPump) {
        clearInterval(this.directPump);
        this.directPump = null;
      }
    };
    this.directPump = setInterval(pump, 250);
    pump();
  }

  // ---- subtitles and small messages ---------------------------------------------

  /** The presenter's current subtitle line: to each peer, or once through the relay above 20 peers. */
  sendSub(text: string, force = false): void {
    if (!this.presenting) return;
    if (force) this.subs.reset();
    const go = this.subs.next(text, this.now(), this.peers.size);
    if (!go) return;
    if (go.via === 'relay') this.room.send({ t: 'sub', text: go.text });
    else for (const id of this.peers.keys()) this.rtc(id, { sub: go.text });
  }

  /** A presenter's line through the relay. */
  onSub(from: string, text: unknown): void {
    const p = this.peers.get(from);
    if (p && typeof text === 'string') {
      p.sub = text.slice(0, 500);
      this.changed();
    }
  }

  /** Tells a member its picture arrives black. */
  askRepair(id: string): void {
    this.rtc(id, { black: true });
  }

  /** The whiteboard state to the call's peers while presenting. */
  sendWhite(on: boolean): void {
    if (this.presenting) for (const id of this.peers.keys()) this.rtc(id, { white: on });
  }

  private changed(): void {
    this.opts.onChange?.();
  }

  private note(n: CallNote): void {
    this.opts.onNote?.(n);
  }
}

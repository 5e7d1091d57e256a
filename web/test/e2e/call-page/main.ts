// Test page of the call: the room client on the cloud stand-in's relay (?ws=, room code
// in ?room= or a new room), the call view mounted in #call, and a small player (?clip=)
// that "Show my video" sends. The tests drive it through its buttons and read `__call`.
import { CallView } from '../../../src/app/together/call/index';
import { RoomClient, type SocketLike } from '../../../src/app/together/room';

const q = new URLSearchParams(location.search);
const player = document.getElementById('player') as HTMLVideoElement;
if (q.get('clip')) player.src = q.get('clip')!;

const room = new RoomClient({
  relay: q.get('ws') ?? '',
  open: (url) => new WebSocket(url) as unknown as SocketLike,
  storage: sessionStorage,
  // With ?item=1 the page's player is the room's item and follows the room's state.
  player:
    q.get('item') === '1'
      ? {
          snapshot: () =>
            player.readyState
              ? { time: player.currentTime, rate: player.playbackRate, paused: player.paused, duration: player.duration }
              : null,
          item: () => ({ name: 'clip.webm', size: null, duration: player.duration || null }),
          apply: (plan) => {
            if (plan.seek !== undefined) player.currentTime = plan.seek;
            if (plan.rate !== undefined) player.playbackRate = plan.rate;
            if (plan.play) void player.play();
            if (plan.pause) player.pause();
          },
        }
      : { snapshot: () => null, item: () => null, apply: () => {} },
  emit: (ev) => {
    if (ev.k === 'error' && ev.code.startsWith('sfu')) view.sfuError(ev.code);
  },
});
const view = new CallView({
  room,
  mount: document.getElementById('call')!,
  player: () => player,
  isHost: () => room.isHost,
  code: () => room.code,
  // With ?auto=1 the page says whether its player has an item of its own (?item=1).
  ...(q.get('auto') ? { hasItem: () => q.get('item') === '1' } : {}),
  audience: () => room.mode === 'lecture' && !room.isHost,
  mesh: { sfuTimeoutMs: Number(q.get('sfuTimeout')) || undefined },
  control: {
    canControl: () => room.canControl,
    clock: () => room.clock(),
    state: () => room.roomState?.state ?? null,
    duration: () => room.media?.dur ?? 0,
    mediaBy: () => room.media?.by ?? '',
    set: (playing, time, rate) => room.remoteSet(playing, time, rate),
  },
});
room.setCallHooks(view.hooks());
(window as unknown as { __call: unknown }).__call = { view, room };

const name = q.get('name') ?? 'Guest';
const code = q.get('room');
void (code ? room.join(code, name) : room.create(name, q.get('mode') === 'lecture' ? 'lecture' : 'party')).then(
  () => {
    document.body.dataset.joined = room.you;
    if (q.get('item') === '1') {
      const announce = () => room.itemLoaded();
      if (player.readyState >= 1) announce();
      else player.addEventListener('loadedmetadata', announce, { once: true });
    }
  },
  (e: unknown) => (document.body.dataset.failed = String((e as Error)?.message ?? e)),
);

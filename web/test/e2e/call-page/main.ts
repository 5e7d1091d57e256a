// Test page of the call: a room over the test relay (its address in ?ws=), the call view
// mounted in #call, and a small player (?clip=) that "Show my video" sends. The tests
// drive it through its buttons and read it through `__call`.
import { CallView } from '../../../src/app/together/call/index';
import type { CallMember } from '../../../src/app/together/call/mesh';

const q = new URLSearchParams(location.search);
const ws = new WebSocket(q.get('ws') ?? '');
const room = { you: '', members: [] as CallMember[], send: (m: Record<string, unknown>) => ws.readyState === 1 && ws.send(JSON.stringify(m)) };
const player = document.getElementById('player') as HTMLVideoElement;
if (q.get('clip')) player.src = q.get('clip')!;
let view: CallView | null = null;

ws.onopen = () => room.send({ t: 'join', room: 'TESTER', name: q.get('name') ?? 'Guest' });
ws.onmessage = (e) => {
  const m = JSON.parse(String(e.data)) as Record<string, unknown>;
  if (m.t === 'joined') {
    room.you = String(m.you);
    room.members = m.members as CallMember[];
    view = new CallView({ room, mount: document.getElementById('call')!, player: () => player });
    (window as unknown as { __call: unknown }).__call = { view, room };
    view.hooks().onMembers(room.members);
    document.body.dataset.joined = room.you;
    return;
  }
  if (!view) return;
  const h = view.hooks();
  if (m.t === 'presence') {
    room.members = m.members as CallMember[];
    h.onMembers(room.members);
  } else if (m.t === 'rtc') h.onRtc(String(m.from), m.data);
  else if (m.t === 'turn') h.onIce(m);
  else if (m.t === 'sub') h.onSub(String(m.from), m.text);
  else if (m.t === 'sfuok' || m.t === 'sfuRes') h.onSfu(m);
};

// The relay's call messages, for the cloud stand-in's rooms: a member's call state, `rtc`
// signalling to one member of the same room, a presenter's subtitle line to the others,
// ICE servers on `turn`, and the large-room (SFU) switch with its session requests.
//
//   call {on, watch, show}          → the member's flags; `call` {from, on, watch, show} and presence to the room
//   rtc {to, data}                  → `rtc` {from, data} to that member of the room (64 KiB at most)
//   sub {text}                      → `sub` {from, text} to the others (500 characters at most)
//   turn                            → `turn` {iceServers, relay, expiresAt} from `opts.ice()`
//   sfu {appId, secret}             → `sfuok` or `error` {code: sfubad | sfuhost | sfuauth | sfufail}
//   sfu {off: true} / {unpub: true} → large rooms off / the publication ended; presence
//   sfuReq {id, op, …}              → `sfuRes` {id, ok, …} from `opts.sfu.request(room, op, body)`
//
// A room is {members: Map<id, member>, sfu}; a member is {id, ws, name, host, call, watch, show}.
// `say(ws, msg)` sends one message; `presence(room)` tells everyone the member list.

const SFU_ID = /^[0-9a-fA-F]{32}$/;
const SFU_SECRET = /^[A-Za-z0-9_.-]{20,256}$/;

/** The default ICE answer: the stand-in's STUN server only. */
export const plainIce = () => ({ iceServers: [{ urls: 'stun:127.0.0.1:3478' }], relay: false });

/**
 * Handles one call message of `me` in `room`; false when `m` is not a call message.
 * `opts`: {ice() → turn answer, sfu: {check(appId, secret) → Promise<code|null>, request(room, op, body) → Promise<answer>}}.
 */
export function handleCall(room, me, m, { say, presence, ice = plainIce, sfu = null } = {}) {
  const others = () => [...room.members.values()].filter((x) => x !== me);
  switch (m.t) {
    case 'call':
      me.call = m.on === true;
      me.watch = me.call && m.watch === true;
      me.show = me.call && m.show === true;
      for (const x of others()) say(x.ws, { t: 'call', from: me.id, on: me.call, watch: me.watch, show: me.show });
      presence(room);
      return true;
    case 'rtc': {
      const to = room.members.get(String(m.to));
      if (!to || to === me || JSON.stringify(m.data ?? null).length > 64 * 1024) return true;
      say(to.ws, { t: 'rtc', from: me.id, data: m.data });
      return true;
    }
    case 'sub':
      if (typeof m.text !== 'string') return true;
      for (const x of others()) say(x.ws, { t: 'sub', from: me.id, text: m.text.slice(0, 500) });
      return true;
    case 'turn':
      say(me.ws, { t: 'turn', ...ice() });
      return true;
    case 'sfu':
      if (m.off === true) {
        room.sfu = null;
        presence(room);
      } else if (m.unpub === true) {
        if (room.sfu) room.sfu.pub = null;
        presence(room);
      } else if (!me.host) say(me.ws, { t: 'error', code: 'sfuhost' });
      else if (typeof m.appId !== 'string' || typeof m.secret !== 'string' || !SFU_ID.test(m.appId) || !SFU_SECRET.test(m.secret)) {
        say(me.ws, { t: 'error', code: 'sfubad' });
      } else {
        void Promise.resolve(sfu ? sfu.check(m.appId, m.secret) : 'sfufail').then((code) => {
          if (code) return say(me.ws, { t: 'error', code });
          room.sfu = { appId: m.appId, secret: m.secret, by: me.id, pub: null };
          say(me.ws, { t: 'sfuok' });
          presence(room);
        });
      }
      return true;
    case 'sfuReq': {
      const id = m.id;
      if (!room.sfu || !sfu) {
        say(me.ws, { t: 'sfuRes', id, ok: false, error: 'sfuoff' });
        return true;
      }
      const { t: _t, id: _id, op, ...body } = m;
      void Promise.resolve(sfu.request(room, me, String(op), body))
        .catch((e) => ({ ok: false, error: String(e?.message ?? e) }))
        .then((a) => say(me.ws, { t: 'sfuRes', id, ...a }));
      return true;
    }
    default:
      return false;
  }
}

/** The room's SFU record as presence shows it: who turned it on and the live publication (never the key). */
export const sfuPresence = (room) => (room.sfu ? { by: room.sfu.by, pub: room.sfu.pub ?? null } : null);

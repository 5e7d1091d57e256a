// Watch-together rooms of the relay stand-in. `roomHandlers(relay)` answers a table from
// message type to handler(conn, m); the relay calls it for every message of a socket and
// `onClose(conn)` when the socket goes. A handler for a type the table lacks (for example
// the selective forwarding unit's `sfuReq`) can be added by another module through
// `relay.extend({type: handler})`.
//
// What the service leaves open is fixed here as follows:
//   - member ids are "m" and a counter; room codes are 6 upper-case letters and digits;
//     host keys and rejoin tokens are 24 hex digits;
//   - host-only messages (mode, host, lock, kick, poll, sfu) from others answer error
//     "bad" ("sfuhost" for sfu); state/media/draw from a member not allowed to answer "bad";
//   - `rtc` reaches only a member of the same room;
//   - chat: more than 5 lines in 5 s from one member are dropped and answered `slow`;
//   - limits: 50 members a room ("roomfull"), 40 a network ("ipfull"), 20 rooms a network
//     ("iprooms"); more rooms than `limits.rooms` close the socket with 1013; more than
//     `limits.attempts` create/join messages from one socket a minute close it with 1008;
//   - a member whose socket drops keeps its id for `limits.graceMs` (a rejoin with its token
//     takes the place back); a room without members goes after `limits.emptyMs`.
import { randomBytes } from 'node:crypto';

const MODES = new Set(['party', 'host', 'lecture', 'board']);
const EMOJI = new Set(['👍', '😂', '😮', '😢', '🔥', '👏', '❤️', '🎉']);
const COLORS = ['#ff3b6b', '#3b82f6', '#22c55e', '#f59e0b', '#a855f7', '#06b6d4', '#ef4444', '#84cc16'];
const CODE_CHARS = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

const token = () => randomBytes(12).toString('hex');
const str = (v, max) => (typeof v === 'string' ? v.slice(0, max) : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function defaultRoomLimits() {
  return { members: 50, perIp: 40, roomsPerIp: 20, rooms: 500, attempts: 40, graceMs: 60000, emptyMs: 120000 };
}

export function roomHandlers(relay) {
  const rooms = new Map();
  let nextId = 1;
  const limits = relay.limits;

  const memberView = (m) => ({ id: m.id, name: m.name, color: m.color, host: m.room.host === m.id, call: m.call, watch: m.watch, show: m.show });
  const present = (room) => [...room.members.values()].filter((m) => m.conn);
  const toRoom = (room, msg, except = null) => {
    for (const m of present(room)) if (m !== except) relay.say(m.conn.ws, msg);
  };
  const presence = (room) =>
    toRoom(room, { t: 'presence', members: present(room).map(memberView), host: room.host, mode: room.mode, locked: room.locked, sfu: !!room.sfu });
  const stateNow = (room) =>
    room.state ? { playing: room.state.playing, time: room.state.time, rate: room.state.rate, age: Date.now() - room.state.at } : null;
  const pollView = (room, forHost) => {
    const p = room.poll;
    if (!p) return null;
    const counts = p.opts.map((_, i) => [...p.votes.values()].filter((v) => v === i).length);
    const hidden = p.answer !== null && p.open;
    return {
      t: 'poll',
      id: p.id,
      q: p.q,
      opts: p.opts,
      counts: hidden && !forHost ? p.opts.map(() => 0) : counts,
      open: p.open,
      answer: p.open ? null : p.answer,
      hidden,
    };
  };
  const sendPoll = (room) => {
    for (const m of present(room)) relay.say(m.conn.ws, pollView(room, m.id === room.host));
  };
  const isHost = (c) => c.member && c.member.room.host === c.member.id;
  const canControl = (c) => c.member && (c.member.room.mode === 'party' || c.member.room.mode === 'board' || isHost(c));
  const canDraw = canControl;
  const ipOf = (c) => c.ip;
  const countOnIp = (room, ip) => present(room).filter((m) => m.conn.ip === ip).length;

  function newCode() {
    let code;
    do code = Array.from(randomBytes(6), (b) => CODE_CHARS[b % CODE_CHARS.length]).join('');
    while (rooms.has(code));
    return code;
  }

  function attempt(c) {
    const now = Date.now();
    c.attempts = (c.attempts ?? []).filter((t) => now - t < 60000);
    c.attempts.push(now);
    if (c.attempts.length > limits.attempts) {
      c.ws.close(1008, 'slowdown');
      return false;
    }
    return true;
  }

  function enter(c, room, member) {
    member.conn = c;
    clearTimeout(member.graceTimer);
    c.member = member;
    clearTimeout(room.emptyTimer);
    const isH = room.host === member.id;
    relay.say(c.ws, {
      t: 'joined',
      room: room.code,
      you: member.id,
      mode: room.mode,
      locked: room.locked,
      host: room.host,
      members: present(room).map(memberView),
      hostKey: isH ? room.hostKey : '',
      rejoin: member.rejoin,
      strokes: room.strokes,
      media: room.media,
      white: room.white,
      state: stateNow(room),
    });
    if (room.poll) relay.say(c.ws, pollView(room, isH));
    presence(room);
  }

  function drop(member) {
    const room = member.room;
    room.members.delete(member.id);
    if (room.host === member.id) {
      const next = present(room)[0];
      room.host = next ? next.id : room.host;
      if (next) {
        room.hostKey = token();
        relay.say(next.conn.ws, { t: 'hostkey', key: room.hostKey });
      }
    }
    if (!present(room).length) {
      room.emptyTimer = setTimeout(() => {
        if (!present(room).length) rooms.delete(room.code);
      }, limits.emptyMs);
    }
  }

  function leaveRoom(c, how) {
    const member = c.member;
    if (!member) return;
    c.member = null;
    const room = member.room;
    member.conn = null;
    if (how === 'leave' || how === 'kicked') {
      drop(member);
      toRoom(room, { t: 'sys', k: how === 'kicked' ? 'kicked' : 'leave', name: member.name });
    } else {
      // A dropped link: the place is held for a while for a rejoin.
      member.graceTimer = setTimeout(() => {
        if (!member.conn && room.members.get(member.id) === member) {
          drop(member);
          toRoom(room, { t: 'sys', k: 'leave', name: member.name });
          presence(room);
        }
      }, limits.graceMs);
    }
    presence(room);
  }

  const newMember = (room, name, c) => ({
    id: `m${nextId++}`,
    name: str(name, 24).trim() || 'Guest',
    color: COLORS[(nextId - 2) % COLORS.length],
    room,
    conn: null,
    rejoin: token(),
    call: false,
    watch: false,
    show: false,
    ip: ipOf(c),
  });

  const handlers = {
    create(c, m) {
      if (!attempt(c)) return;
      if (c.member) leaveRoom(c, 'leave');
      if (rooms.size >= limits.rooms) return c.ws.close(1013, 'full');
      const mine = [...rooms.values()].filter((r) => r.ip === c.ip).length;
      if (mine >= limits.roomsPerIp) return relay.say(c.ws, { t: 'error', code: 'iprooms' });
      const room = {
        code: newCode(),
        mode: MODES.has(m.mode) ? m.mode : 'party',
        host: '',
        hostKey: token(),
        locked: false,
        members: new Map(),
        strokes: [],
        media: null,
        white: m.mode === 'board',
        state: null,
        poll: null,
        pollSeq: 0,
        sfu: null,
        ip: c.ip,
        kicked: new Set(),
      };
      rooms.set(room.code, room);
      const member = newMember(room, m.name, c);
      room.members.set(member.id, member);
      room.host = member.id;
      enter(c, room, member);
    },
    join(c, m) {
      if (!attempt(c)) return;
      const room = rooms.get(str(m.room, 6).toUpperCase());
      if (!room) return relay.say(c.ws, { t: 'error', code: 'notfound' });
      if (c.member) leaveRoom(c, 'leave');
      const rejoin = str(m.rejoin, 64);
      let member = rejoin ? [...room.members.values()].find((x) => x.rejoin === rejoin) : undefined;
      if (rejoin && room.kicked.has(rejoin)) return relay.say(c.ws, { t: 'error', code: 'kicked' });
      const key = str(m.key, 64);
      const hostBack = key && key === room.hostKey;
      if (member && member.conn) {
        // The same member on a new socket: the old one is closed.
        const old = member.conn;
        old.member = null;
        old.ws.close();
      }
      if (!member) {
        if (room.locked && !hostBack) return relay.say(c.ws, { t: 'error', code: 'locked' });
        if (present(room).length >= limits.members) return relay.say(c.ws, { t: 'error', code: 'roomfull' });
        if (countOnIp(room, c.ip) >= limits.perIp) return relay.say(c.ws, { t: 'error', code: 'ipfull' });
        member = newMember(room, m.name, c);
        if (rejoin) member.rejoin = rejoin;
        room.members.set(member.id, member);
        toRoom(room, { t: 'sys', k: 'join', name: member.name });
      } else if (typeof m.name === 'string' && m.name.trim()) member.name = str(m.name, 24).trim();
      if (hostBack && room.host !== member.id) room.host = member.id;
      enter(c, room, member);
    },
    leave(c) {
      leaveRoom(c, 'leave');
    },
    state(c, m) {
      if (!c.member) return relay.say(c.ws, { t: 'error', code: 'noroom' });
      if (!canControl(c)) return relay.say(c.ws, { t: 'error', code: 'bad' });
      const time = num(m.time);
      const rate = num(m.rate) ?? 1;
      if (typeof m.playing !== 'boolean' || time === null) return relay.say(c.ws, { t: 'error', code: 'bad' });
      const room = c.member.room;
      room.state = { playing: m.playing, time, rate, at: Date.now() };
      toRoom(room, { t: 'state', playing: m.playing, time, rate, age: 0 }, c.member);
    },
    media(c, m) {
      if (!c.member) return relay.say(c.ws, { t: 'error', code: 'noroom' });
      if (!canControl(c)) return relay.say(c.ws, { t: 'error', code: 'bad' });
      const room = c.member.room;
      room.media = { name: str(m.name, 300), size: num(m.size), url: str(m.url, 2048), dur: num(m.dur), by: c.member.id, from: c.member.name };
      room.state = null;
      toRoom(room, { t: 'media', ...room.media }, c.member);
    },
    chat(c, m) {
      if (!c.member) return relay.say(c.ws, { t: 'error', code: 'noroom' });
      const text = str(m.text, 500).trim();
      if (!text) return;
      const now = Date.now();
      c.chatAt = (c.chatAt ?? []).filter((t) => now - t < 5000);
      if (c.chatAt.length >= 5) return relay.say(c.ws, { t: 'slow' });
      c.chatAt.push(now);
      const me = c.member;
      toRoom(me.room, { t: 'chat', from: me.id, name: me.name, color: me.color, text, at: now });
    },
    react(c, m) {
      if (!c.member || !EMOJI.has(m.e)) return;
      toRoom(c.member.room, { t: 'react', e: m.e, name: c.member.name, from: c.member.id });
    },
    draw(c, m) {
      if (!c.member) return;
      if (!canDraw(c)) return relay.say(c.ws, { t: 'error', code: 'bad' });
      if (!Array.isArray(m.pts) || m.pts.length > 2000) return relay.say(c.ws, { t: 'error', code: 'bad' });
      const room = c.member.room;
      const stroke = { pts: m.pts, color: str(m.color, 16), w: num(m.w) ?? 0.006, by: c.member.id };
      room.strokes.push(stroke);
      if (room.strokes.length > 3000) room.strokes.shift();
      toRoom(room, { t: 'draw', ...stroke }, c.member);
    },
    undo(c) {
      if (!c.member) return;
      const room = c.member.room;
      for (let i = room.strokes.length - 1; i >= 0; i--) {
        if (room.strokes[i].by === c.member.id) {
          room.strokes.splice(i, 1);
          break;
        }
      }
      toRoom(room, { t: 'undo', by: c.member.id }, c.member);
    },
    clear(c) {
      if (!c.member) return;
      if (!canDraw(c)) return relay.say(c.ws, { t: 'error', code: 'bad' });
      c.member.room.strokes = [];
      toRoom(c.member.room, { t: 'clear', by: c.member.id }, c.member);
    },
    white(c, m) {
      if (!c.member) return;
      c.member.room.white = !!m.on;
      toRoom(c.member.room, { t: 'white', by: c.member.id, on: !!m.on }, c.member);
    },
    mode(c, m) {
      if (!isHost(c) || !MODES.has(m.mode)) return relay.say(c.ws, { t: 'error', code: 'bad' });
      c.member.room.mode = m.mode;
      presence(c.member.room);
    },
    host(c, m) {
      const room = c.member?.room;
      const to = room?.members.get(str(m.id, 32));
      if (!isHost(c) || !to || !to.conn) return relay.say(c.ws, { t: 'error', code: 'bad' });
      room.host = to.id;
      room.hostKey = token();
      relay.say(to.conn.ws, { t: 'hostkey', key: room.hostKey });
      presence(room);
    },
    lock(c, m) {
      if (!isHost(c)) return relay.say(c.ws, { t: 'error', code: 'bad' });
      c.member.room.locked = !!m.on;
      presence(c.member.room);
    },
    kick(c, m) {
      const room = c.member?.room;
      const who = room?.members.get(str(m.id, 32));
      if (!isHost(c) || !who || who === c.member) return relay.say(c.ws, { t: 'error', code: 'bad' });
      room.kicked.add(who.rejoin);
      if (who.conn) {
        const wc = who.conn;
        relay.say(wc.ws, { t: 'kicked' });
        leaveRoom(wc, 'kicked');
      } else {
        drop(who);
        presence(room);
      }
    },
    poll(c, m) {
      if (!isHost(c)) return relay.say(c.ws, { t: 'error', code: 'bad' });
      const room = c.member.room;
      if (m.close) {
        if (room.poll) room.poll.open = false;
      } else {
        const opts = Array.isArray(m.opts) ? m.opts.map((o) => str(o, 60).trim()).filter(Boolean).slice(0, 4) : [];
        const q = str(m.q, 140).trim();
        if (!q || opts.length < 2) return relay.say(c.ws, { t: 'error', code: 'bad' });
        const a = Number.isInteger(m.answer) && m.answer >= 0 && m.answer < opts.length ? m.answer : null;
        room.poll = { id: `p${++room.pollSeq}`, q, opts, answer: a, open: true, votes: new Map() };
      }
      sendPoll(room);
    },
    vote(c, m) {
      const room = c.member?.room;
      const p = room?.poll;
      if (!p || !p.open || p.id !== m.id || !Number.isInteger(m.i) || m.i < 0 || m.i >= p.opts.length) return;
      p.votes.set(c.member.rejoin, m.i);
      sendPoll(room);
    },
    call(c, m) {
      if (!c.member) return;
      const me = c.member;
      me.call = !!m.on;
      me.watch = !!m.on && !!m.watch;
      me.show = !!m.on && !!m.show;
      toRoom(me.room, { t: 'call', from: me.id, on: me.call, watch: me.watch, show: me.show }, me);
      presence(me.room);
    },
    rtc(c, m) {
      const to = c.member?.room.members.get(str(m.to, 32));
      if (!to || !to.conn) return;
      relay.say(to.conn.ws, { t: 'rtc', from: c.member.id, data: m.data });
    },
    sub(c, m) {
      if (!c.member) return;
      toRoom(c.member.room, { t: 'sub', from: c.member.id, text: str(m.text, 500) }, c.member);
    },
    turn(c) {
      const ice = relay.ice;
      relay.say(c.ws, { t: 'turn', iceServers: ice.iceServers, relay: !!ice.relay, expiresAt: ice.expiresAt ?? Date.now() + 3600000 });
    },
    sfu(c, m) {
      if (!c.member) return relay.say(c.ws, { t: 'error', code: 'noroom' });
      const room = c.member.room;
      if (m.off || m.unpub) {
        if (m.off) room.sfu = null;
        return presence(room);
      }
      if (!isHost(c)) return relay.say(c.ws, { t: 'error', code: 'sfuhost' });
      if (!/^[0-9a-f]{32}$/i.test(str(m.appId, 64)) || !/^[A-Za-z0-9_.-]{20,256}$/.test(str(m.secret, 300)))
        return relay.say(c.ws, { t: 'error', code: 'sfubad' });
      room.sfu = { by: c.member.id };
      relay.say(c.ws, { t: 'sfuok' });
      presence(room);
    },
    sfuReq(c, m) {
      relay.say(c.ws, { t: 'sfuRes', id: m.id, ok: false, error: 'nosfu' });
    },
  };

  return {
    rooms,
    handlers,
    onClose(c) {
      leaveRoom(c, 'drop');
    },
    /** Forgets every room, as a restarted service would. */
    reset() {
      for (const r of rooms.values()) {
        clearTimeout(r.emptyTimer);
        for (const m of r.members.values()) clearTimeout(m.graceTimer);
      }
      rooms.clear();
    },
  };
}

// The relay stand-in's large-room requests: `sfuReq` {id, op, sessionId, sessionDescription,
// tracks} from a member of a room with large rooms on, answered `sfuRes` {id, ok, …}. The
// outside realtime service cannot be reached from tests, so the answers come from the
// backend a test sets with `useSfuBackend(backend)`: `backend.request(op, body, member)`
// resolves to the answer ({ok, error, sessionId, sessionDescription, …}). Without one every
// request fails with "sfufail", as a service out of reach would. A successful "push"
// becomes the room's live publication, which presence carries to everyone.
let backend = null;

/** Sets (or with null clears) the service behind the requests, for every stand-in of this process. */
export function useSfuBackend(b) {
  backend = b;
}

export function install(relay) {
  relay.extend({
    sfuReq(c, m) {
      const me = c.member;
      const room = me?.room;
      const answer = (a) => relay.say(c.ws, { t: 'sfuRes', id: m.id, ...a });
      if (!room || !room.sfu) return answer({ ok: false, error: 'sfuoff' });
      const op = String(m.op);
      if (!['new', 'push', 'pull', 'answer'].includes(op)) return answer({ ok: false, error: 'bad' });
      const body = { sessionId: m.sessionId, sessionDescription: m.sessionDescription, tracks: m.tracks };
      Promise.resolve(backend ? backend.request(op, body, me.id) : { ok: false, error: 'sfufail' })
        .catch((e) => ({ ok: false, error: String(e?.message ?? e).slice(0, 80) }))
        .then((a) => {
          if (a === null) return; // a backend that never answers
          answer(a);
          if (op === 'push' && a.ok && room.sfu) {
            const tracks = (Array.isArray(m.tracks) ? m.tracks : []).map((t) => ({ sessionId: String(m.sessionId), trackName: String(t?.trackName) }));
            room.sfu.pub = { by: me.id, sessionId: String(m.sessionId), tracks };
            relay.presence?.(room);
          }
        });
    },
  });
}

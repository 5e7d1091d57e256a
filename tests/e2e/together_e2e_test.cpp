// Watch together in the real program: a member on the cloud stand-in's relay (a node
// client) creates a room; the player opens the room dialog with Y, joins with the code,
// shows both members, sends a chat line the other member receives, and its call controls
// say why calls are off here (this web engine has no WebRTC). The relay runs on
// 127.0.0.1 with a throwaway certificate that the web view is told to trust for that host;
// the page's sockets are sent there instead of the service's address.
// With OVS_E2E_SHOTS=<folder> it saves a screenshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "harness.h"

#if defined(OVS_PLAYER) && defined(OVS_SOURCE_DIR)
using namespace e2e;
using namespace std::chrono_literals;

namespace {

// A room member on the relay: creates a room, prints "code <CODE>", then prints every
// chat line it receives as "chat <name>: <text>".
const char* kMember = R"JS(
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
const { WebSocket } = createRequire(process.env.OVS_WEB_PACKAGE)('ws');
const ws = new WebSocket(process.env.OVS_RELAY, { ca: readFileSync(process.env.OVS_CA) });
ws.on('open', () => ws.send(JSON.stringify({ t: 'create', name: 'Host', mode: 'party' })));
ws.on('message', (d) => {
  const m = JSON.parse(String(d));
  if (m.t === 'joined') console.log(`code ${m.room}`);
  if (m.t === 'presence') console.log(`members ${m.members.length}`);
  if (m.t === 'chat') console.log(`chat ${m.name}: ${m.text}`);
  // Once the player is in, it becomes the host (to record the lesson).
  if (m.t === 'chat' && m.text === 'take the room') ws.send(JSON.stringify({ t: 'host', id: m.from }));
});
setInterval(() => ws.readyState === 1 && ws.send('{"t":"ping"}'), 5000);
)JS";

}  // namespace

TEST(WatchTogether, JoinsARoomAndExplainsWhyCallsAreOff) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root;
  auto env = gui_env(root.path);

  // The stand-in prints where it listens and its CA file.
  Program cloud({"node", std::string(OVS_SOURCE_DIR) + "/tests/standins/cloud/main.mjs"}, env);
  std::string origin, ca;
  for (int i = 0; i < 40 && (origin.empty() || ca.empty()); i++) {
    auto l = cloud.line(20s);
    ASSERT_TRUE(l) << cloud.stderr_text();
    std::smatch m;
    if (std::regex_search(*l, m, std::regex(R"re("origin": "(https://127\.0\.0\.1:\d+)")re"))) origin = m[1];
    if (std::regex_search(*l, m, std::regex(R"re("ca": "([^"]+)")re"))) ca = m[1];
  }
  ASSERT_FALSE(origin.empty());
  const std::string relay = "wss" + origin.substr(5) + "/ws";
  const std::string server_cert = ca.substr(0, ca.rfind('/')) + "/server.crt";

  auto member_env = env;
  member_env["OVS_WEB_PACKAGE"] = std::string(OVS_SOURCE_DIR) + "/web/package.json";
  member_env["OVS_RELAY"] = relay;
  member_env["OVS_CA"] = ca;
  Program member({"node", "--input-type=module", "-e", kMember}, member_env);
  auto code_line = member.line_starting("code ", 20s);
  ASSERT_TRUE(code_line) << member.stderr_text();
  const std::string code = code_line->substr(5);
  ASSERT_EQ(code.size(), 6u);

  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(
      wd.new_session(OVS_PLAYER, {"--automation"},
                     {{"certificates", json::array({{{"host", "127.0.0.1"}, {"certificateFile", server_cert}}})}}))
      << wd.last_error;
  ASSERT_TRUE(until(wd, "window.__ctl && document.documentElement.dataset.boot === 'done'"));
  ASSERT_TRUE(reload_page(wd,
                          "localStorage.setItem('qn.defaultAsked', String(Date.now() + 315360000000));"
                          "localStorage.setItem('qn.diagAsked', String(Date.now()))",
                          "window.__ctl && document.documentElement.dataset.boot === 'done'"));
  // The page's sockets go to the stand-in; the address it asked for is noted.
  ASSERT_EQ(wd.execute("const W = window.WebSocket, to = arguments[0]; window.__wsUrls = [];"
                       "window.WebSocket = function (u, p) { window.__wsUrls.push(String(u)); return new W(to, p); };"
                       "window.WebSocket.OPEN = 1; return 1",
                       json::array({relay})),
            1)
      << wd.last_error;

  press(wd, {"y"});
  ASSERT_TRUE(until(wd, "document.getElementById('dlgRoom') && document.getElementById('dlgRoom').open"));
  EXPECT_EQ(wd.execute("return document.getElementById('wtTitle').textContent"), "Watch together");
  // The dialog already says that calls are off here, and why.
  EXPECT_TRUE(until(wd, "!document.getElementById('wtCallNote').hidden"));
  wd.execute("const i = document.getElementById('wtNick'); i.value = 'Desk'; return 1");
  wd.execute(
      "const i = document.getElementById('wtCode'); i.value = arguments[0]; "
      "i.dispatchEvent(new Event('input')); return 1",
      json::array({code}));
  ASSERT_TRUE(click(wd, "#wtJoin"));
  ASSERT_TRUE(until(wd, "window.__room && window.__room() && window.__room().active", 20s))
      << wd.execute("return document.getElementById('wtErr').textContent").dump() << member.stderr_text();
  EXPECT_EQ(wd.execute("return window.__wsUrls"), json::array({"wss://api.orvellascope.app/ws"}));
  EXPECT_EQ(wd.execute("return window.__room().code"), code);
  EXPECT_TRUE(until(wd, "document.querySelectorAll('#wtMembers li').length === 2"));
  EXPECT_EQ(wd.execute("return [...document.querySelectorAll('#wtMembers .wt-name')].map((e) => e.textContent)"),
            json::array({"Host", "Desk (you)"}));
  EXPECT_TRUE(until(wd, "/👥 2 · /.test(document.getElementById('wtPill').textContent)"));

  // The call controls: off, with the reason.
  EXPECT_EQ(wd.execute("return typeof window.RTCPeerConnection"), "undefined");
  EXPECT_EQ(wd.execute("return document.getElementById('wtCallBtn').disabled"), true);
  EXPECT_EQ(wd.execute("return document.getElementById('wtCallWhy').textContent"),
            "Video calls need the web version: this window’s web engine (WebKitGTK) has no WebRTC. Sync, chat, drawing "
            "and polls work here.");

  // A chat line reaches the other member.
  wd.execute(
      "const i = document.getElementById('wtChatIn'); i.value = 'hello from the desktop'; "
      "document.getElementById('wtSend').click(); return 1");
  auto chat = member.line_starting("chat ", 20s);
  ASSERT_TRUE(chat);
  EXPECT_EQ(*chat, "chat Desk: hello from the desktop");
  shot(wd, "together-01-joined");

  // As host it records the lesson: a 1280×720 video saved as it is made.
  wd.execute(
      "const i = document.getElementById('wtChatIn'); i.value = 'take the room'; "
      "document.getElementById('wtSend').click(); return 1");
  ASSERT_TRUE(until(wd, "window.__room().isHost && !!document.getElementById('wtRec')"));
  ASSERT_TRUE(click(wd, "#wtRec"));
  ASSERT_TRUE(until(wd, "document.getElementById('wtRec').textContent === 'Stop & save recording'"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(click(wd, "#wtRec"));
  EXPECT_TRUE(until(wd,
                    "[...document.querySelectorAll('#toast .toast-msg')].some((e) => "
                    "e.textContent.startsWith('Recording saved: lecture_'))",
                    30s))
      << wd.execute("return document.getElementById('toast').textContent").dump();
  std::string lesson;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root.path))
    if (f.path().filename().string().rfind("lecture_" + code + "_", 0) == 0) lesson = f.path().string();
  ASSERT_FALSE(lesson.empty());
  Program probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                 "csv=p=0", lesson},
                env);
  EXPECT_EQ(probe.line(30s).value_or(""), "1280,720") << lesson;

  ASSERT_TRUE(click(wd, "#wtLeave"));
  EXPECT_TRUE(until(wd, "!window.__room().active && document.getElementById('wtPill').hidden"));
  member.kill9();
  cloud.kill9();
}
#endif

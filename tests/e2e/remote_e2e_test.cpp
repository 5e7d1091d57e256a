// The phone-remote dialog in the real program: "Control from your phone" in the More menu
// opens it, it asks the relay for a pairing at the service's address, and a relay that
// cannot be reached gives the offline text (the relay is sent to a closed loopback port,
// so nothing leaves the machine). With OVS_E2E_SHOTS=<folder> it saves a screenshot.
#include <gtest/gtest.h>

#include "harness.h"

#ifdef OVS_PLAYER
using namespace e2e;
using namespace std::chrono_literals;

TEST(PhoneRemote, DialogOpensFromTheMenuAndReportsAnUnreachableRelay) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(OVS_PLAYER)) << wd.last_error;
  ASSERT_TRUE(until(wd, "window.__ctl && document.documentElement.dataset.boot === 'done'"));
  wd.execute(
      "localStorage.setItem('qn.defaultAsked', String(Date.now() + 315360000000)); window.__beforeReload = 1; "
      "location.reload(); return 1");
  ASSERT_TRUE(until(wd, "!window.__beforeReload && window.__ctl && document.documentElement.dataset.boot === 'done'"));
  // Every socket the page opens is noted and sent to a closed port on loopback instead.
  ASSERT_EQ(wd.execute("const W = window.WebSocket; window.__wsUrls = [];"
                       "window.WebSocket = function (u, p) { window.__wsUrls.push(String(u));"
                       " return new W('wss://127.0.0.1:1/ws', p); };"
                       "window.WebSocket.OPEN = 1; return window.__wsUrls.length + 1"),
            1)
      << wd.last_error;

  ASSERT_TRUE(click(wd, "#moreBtn"));
  if (!until(wd, "document.querySelector('[role=menu]')", 3s)) {
    // A start-up toast can still stand over the bar: the button's own click opens the menu.
    wd.execute("document.getElementById('moreBtn').click(); return 1");
  }
  ASSERT_TRUE(until(wd, "document.querySelector('[role=menu]')"))
      << wd.execute("return document.elementFromPoint(innerWidth - 40, innerHeight - 20)?.outerHTML?.slice(0, 200)")
             .dump();
  ASSERT_TRUE(click(wd, ".menu-item", "Control from your phone"));
  ASSERT_TRUE(until(wd, "document.getElementById('dlgRemote') && document.getElementById('dlgRemote').open"));
  EXPECT_EQ(wd.execute("return document.getElementById('rmTitle').textContent"), "Your phone as a remote");
  EXPECT_TRUE(until(wd,
                    "document.getElementById('rmStatus').textContent === "
                    "'Could not reach the server. Check your internet connection.'"))
      << wd.execute("return document.getElementById('rmStatus').textContent").dump();
  EXPECT_EQ(wd.execute("return window.__wsUrls"), json::array({"wss://api.orvellascope.app/ws"}));
  EXPECT_EQ(wd.execute("return document.getElementById('dlgRemote').dataset.status"), "off");
  // Nothing to open or copy without a pairing; "Show QR" tries again.
  EXPECT_EQ(
      wd.execute("return document.getElementById('rmOpen').disabled && document.getElementById('rmCopy').disabled"),
      true);
  EXPECT_EQ(wd.execute("return sessionStorage.getItem('qn.rm.pair')"), nullptr);
  EXPECT_TRUE(until(wd, "document.getElementById('rmPrivacy').textContent.includes('stores nothing')"));
  shot(wd, "remote-01-offline");
  ASSERT_TRUE(click(wd, "#rmShow"));
  EXPECT_TRUE(until(wd, "window.__wsUrls.length === 2"));
  EXPECT_TRUE(until(wd,
                    "document.getElementById('rmStatus').textContent === "
                    "'Could not reach the server. Check your internet connection.'"));
  ASSERT_TRUE(click(wd, "#rmClose"));
  EXPECT_TRUE(until(wd, "!document.getElementById('dlgRemote').open"));
}
#endif

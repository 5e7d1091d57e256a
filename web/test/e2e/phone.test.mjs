// The phone-app build in chromium: a stand-in phone shell reports a native
// platform and hands the page a shared content:// address.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { booted, distInBrowser, openPage } from './harness.mjs';

const dist = distInBrowser();

function fakePhone({ launchUrl }) {
  const calls = [];
  window.__phoneCalls = calls;
  window.Capacitor = {
    isNativePlatform: () => true,
    getPlatform: () => 'android',
    Plugins: {
      App: {
        getLaunchUrl: async () => ({ url: launchUrl }),
        addListener: (ev) => {
          calls.push('listen:' + ev);
          return { remove() {} };
        },
      },
      BackgroundPlay: {
        // The file information never arrives: the page must not wait for it longer than 1.5 s.
        fileInfo: () => new Promise(() => {}),
        start: async (o) => calls.push(['start', o]),
        stop: async () => calls.push('stop'),
        saveFile: async () => ({}),
        addListener: () => ({ remove() {} }),
      },
    },
  };
}

it('phone build: native platform, phone texts, hidden controls, a shared content address becomes a link item', async () => {
  const { page, problems } = await openPage(dist.browser.context, null, {
    init: { fn: fakePhone, arg: { launchUrl: 'content://com.android.providers.media.documents/document/video%3A1234' } },
  });
  await page.goto(dist.srv.origin + '/app/');
  await booted(page);
  assert.equal(await page.getAttribute('html', 'data-build'), 'phone');
  assert.equal(await page.isHidden('#openFolderBtn'), true);
  assert.equal(await page.isHidden('#onTopBtn'), true);
  // The find dialog speaks of the phone app, and has no network row there.
  await page.evaluate(() => __qn.grab.openFind());
  assert.equal(
    await page.textContent('#findHint'),
    'Paste a web page address to list the videos and music on it, or scan the clipboard. Anything found plays right away.',
  );
  assert.equal(await page.textContent('#findPolicy'), 'Streaming platforms (YouTube, Netflix…) and DRM content are never listed.');
  assert.equal(await page.$('#findNet'), null);
  await page.evaluate(() => document.getElementById('dlgFind').close());
  const calls = await page.evaluate(() => window.__phoneCalls);
  assert.ok(calls.includes('listen:backButton') && calls.includes('listen:appUrlOpen'));
  await page.waitForFunction(() => document.querySelectorAll('#plList li').length === 1, null, { timeout: 5000 });
  assert.equal(await page.textContent('#plList .pl-name'), 'Shared video');
  assert.equal(
    await page.evaluate(() => 'serviceWorker' in navigator && !!navigator.serviceWorker.controller),
    false,
    'no service worker outside the web build',
  );
  assert.deepEqual(
    problems.filter(
      (p) =>
        !/Failed to load resource|media-src content|connect-src content|from  'content:|connect to 'content:|Connecting to 'content:|Fetch API cannot load content:/.test(
          p,
        ),
    ),
    [],
  );
  await page.close();
});

// Regenerates url_cases.json: what the browser's URL parser (Node's WHATWG URL)
// makes of each input. Run: node tests/net/gen_url_cases.mjs > tests/net/url_cases.json
const absolute = [
  "http://example.com", "HTTP://EXAMPLE.COM/A/B?Q=1#F", "http://Example.COM:80/", "https://example.com:443/x",
  "https://example.com:8443/x", "http://example.com:/x", "http://127.0.0.1/", "http://2130706433/",
  "http://0x7f.1/", "http://127.1/", "http://0177.0.0.1/", "http://%31%32%37.0.0.1/", "http://0x7f000001/",
  "http://127.0.0.1./", "http://1.2.3/", "http://256.1.1.1/", "http://1.2.3.4.5/", "http://4294967296/",
  "http://0xffffffff/", "http://[::1]/", "http://[0:0::1]:8080/p", "http://[::ffff:127.0.0.1]/",
  "http://[2001:DB8::10]/", "http://[64:ff9b::7f00:1]/", "http://[fe80::1%25eth0]/",
  "http://a.com\\@b.com/", "http://a.com\\path\\x", "http://user:pass@host.com/", "http://user@host.com/",
  "http://u:p@a@host.com/", "http://ex ample.com/", "http://example.com/a b", "http://example.com/a?b c#d e",
  "http://example.com/%7e?%7e", "http://example.com/a/./b/../c", "http://example.com/\u00e9?\u00e9#\u00e9",
  "http://example.com/a\"b<c>", "http://example.com?x", "http://example.com#f", "http://example.com/?",
  "  http://example.com/  ", "http://exa\tmple.com/", "http:example.com/x", "http:///example.com/",
  "https://example.com:65536/", "https://example.com:0/", "http://", "http://:80/", "example.com",
  "//example.com", "/path", "mailto:someone@example.com", "mailto:a@b.com?subject=hi",
  "data:text/plain,hi", "file:///etc/passwd", "ftp://example.com:21/x", "javascript:alert(1)",
  "http://EXAMPLE.com.:8080/x", "http://x.y.localhost/", "http://sub.example.com/path;p?a=1&b=2",
  "http://example.com/a?x=%2F+y", "http://[::]/", "http://0/", "http://0.0.0.0/", "http://example.com/%zz",
  "http://h.com/a/%2e%2e/b", "http://h.com/a/%2E/b", "http://h.com/a/.%2E/b", "http://h.com/a/%2e./b/%2e%2e",
  "http://h.com/a/%2e%2ex/b", "http://h.com/%2e%2e%2fetc", "http://B\u00fccher.example/", "http://fa\u00df.de/",
  "http://\u00e9.com/", "http://%C3%A9.com/", "http://%%32a/", "http://a%2eb/", "http://%25/", "http://\u65e5\u672c\u8a9e\u3002jp/",
];
const relative = [
  ["http://a.com/b/c/d.m3u8?x=1", "seg1.ts"], ["http://a.com/b/c/d.m3u8?x=1", "../e/f.ts"],
  ["http://a.com/b/c/d.m3u8?x=1", "/root.ts"], ["http://a.com/b/c/d.m3u8?x=1", "//cdn.com/x.ts"],
  ["http://a.com/b/c/d.m3u8?x=1", "?y=2"], ["http://a.com/b/c/d.m3u8?x=1", "#frag"],
  ["http://a.com/b/c/d.m3u8?x=1", ""], ["http://a.com/b/c/d.m3u8?x=1", "https://other.com:444/z"],
  ["http://a.com/b/c/d.m3u8", "seg 1.ts"], ["http://a.com/b/c/d.m3u8", "..\\x.ts"],
  ["http://a.com/b/c/", "./"], ["http://a.com/b/c/d", "../../../../x"], ["http://a.com:8080/b/", "c?q#f"],
  ["https://a.com/b", "http:x"], ["http://a.com/b", "data:text/plain,x"], ["http://a.com/b", "//127.1/x"],
  ["http://[::1]:81/a/b", "c"], ["http://a.com/b", "mailto:x@y"], ["http://a.com/b/c", "//"],
  ["http://a.com/b/c/d.m3u8", "%2e%2e/x.ts"], ["http://a.com/b/c/d.m3u8", "%2E%2e/%2e%2e/x.ts"],
  ["http://a.com/b/c/d.m3u8", "%2e/x.ts"], ["http://a.com/b/c/d.m3u8", "/%2e%2e/%2e%2e/x.ts"],
];
function describe(u) {
  return { href: u.href, protocol: u.protocol, hostname: u.hostname, port: u.port, pathname: u.pathname,
           search: u.search, hash: u.hash, username: u.username, password: u.password };
}
const out = [];
for (const input of absolute) {
  let r; try { r = describe(new URL(input)); } catch { r = null; }
  out.push({ input, base: null, expect: r });
}
for (const [base, input] of relative) {
  let r; try { r = describe(new URL(input, base)); } catch { r = null; }
  out.push({ input, base, expect: r });
}
console.log(JSON.stringify(out, null, 1));

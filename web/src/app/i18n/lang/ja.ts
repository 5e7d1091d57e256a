// ja: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Orvellascope プレーヤー",
  "home.open": "ファイルを開く",
  "home.openFolder": "フォルダーを開く",
  "home.hint": "動画や音楽ファイルをここにドロップするか、選択してください。",
  "dl.cancel": "キャンセル",
  "ask.ok": "OK",
  "quick.close": "閉じる",
  "net.online": "オンラインに戻りました",
  "tips.ok": "了解",
  "set.language": "言語",
  "ctl.play": "再生",
  "ctl.pause": "一時停止",
  "tool.sheetNeedsVideo": "先に動画を開いてください。",
};
export default table;

// zh-TW: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Orvellascope 播放器",
  "home.open": "開啟檔案",
  "home.openFolder": "開啟資料夾",
  "home.hint": "將影片或音樂檔案拖曳到這裡，或選擇檔案。",
  "dl.cancel": "取消",
  "ask.ok": "確定",
  "quick.close": "關閉",
  "net.online": "已恢復連線",
  "tips.ok": "知道了",
  "set.language": "語言",
  "ctl.play": "播放",
  "ctl.pause": "暫停",
  "tool.sheetNeedsVideo": "請先開啟影片。",
};
export default table;

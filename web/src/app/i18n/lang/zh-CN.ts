// zh-CN: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Orvellascope 播放器",
  "home.open": "打开文件",
  "home.openFolder": "打开文件夹",
  "home.hint": "将视频或音乐文件拖到这里，或选择文件。",
  "dl.cancel": "取消",
  "ask.ok": "确定",
  "quick.close": "关闭",
  "net.online": "已恢复联网",
  "tips.ok": "知道了",
  "set.language": "语言",
  "ctl.play": "播放",
  "ctl.pause": "暂停",
  "tool.sheetNeedsVideo": "请先打开视频。",
};
export default table;

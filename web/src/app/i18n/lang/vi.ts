// vi: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Trình phát Orvellascope",
  "home.open": "Mở tệp",
  "home.openFolder": "Mở thư mục",
  "home.hint": "Thả tệp video hoặc nhạc vào đây, hoặc chọn tệp.",
  "dl.cancel": "Hủy",
  "ask.ok": "OK",
  "quick.close": "Đóng",
  "net.online": "Đã trực tuyến trở lại",
  "tips.ok": "Đã hiểu",
  "set.language": "Ngôn ngữ",
  "ctl.play": "Phát",
  "ctl.pause": "Tạm dừng",
  "tool.sheetNeedsVideo": "Hãy mở một video trước.",
};
export default table;

// id: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Pemutar Orvellascope",
  "home.open": "Buka file",
  "home.openFolder": "Buka folder",
  "home.hint": "Letakkan file video atau musik di sini, atau pilih file.",
  "dl.cancel": "Batal",
  "ask.ok": "OK",
  "quick.close": "Tutup",
  "net.online": "Kembali online",
  "tips.ok": "Mengerti",
  "set.language": "Bahasa",
  "ctl.play": "Putar",
  "ctl.pause": "Jeda",
  "tool.sheetNeedsVideo": "Buka video terlebih dahulu.",
};
export default table;

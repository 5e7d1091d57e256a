// ru: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Плеер Orvellascope",
  "home.open": "Открыть файлы",
  "home.openFolder": "Открыть папку",
  "home.hint": "Перетащите сюда видео или музыку или выберите файлы.",
  "dl.cancel": "Отмена",
  "ask.ok": "ОК",
  "quick.close": "Закрыть",
  "net.online": "Снова в сети",
  "tips.ok": "Понятно",
  "set.language": "Язык",
  "ctl.play": "Воспроизвести",
  "ctl.pause": "Пауза",
  "tool.sheetNeedsVideo": "Сначала откройте видео.",
};
export default table;

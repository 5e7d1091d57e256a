// de: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Orvellascope Player",
  "home.open": "Dateien öffnen",
  "home.openFolder": "Ordner öffnen",
  "home.hint": "Video- oder Musikdateien hier ablegen oder auswählen.",
  "dl.cancel": "Abbrechen",
  "ask.ok": "OK",
  "quick.close": "Schließen",
  "net.online": "Wieder online",
  "tips.ok": "Verstanden",
  "set.language": "Sprache",
  "ctl.play": "Abspielen",
  "ctl.pause": "Pause",
  "tool.sheetNeedsVideo": "Öffne zuerst ein Video.",
};
export default table;

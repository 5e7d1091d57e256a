// fr: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Lecteur Orvellascope",
  "home.open": "Ouvrir des fichiers",
  "home.openFolder": "Ouvrir un dossier",
  "home.hint": "Déposez ici des fichiers vidéo ou audio, ou choisissez-les.",
  "dl.cancel": "Annuler",
  "ask.ok": "OK",
  "quick.close": "Fermer",
  "net.online": "De nouveau en ligne",
  "tips.ok": "Compris",
  "set.language": "Langue",
  "ctl.play": "Lecture",
  "ctl.pause": "Pause",
  "tool.sheetNeedsVideo": "Ouvrez d'abord une vidéo.",
};
export default table;

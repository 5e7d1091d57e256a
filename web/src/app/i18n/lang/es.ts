// es: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Reproductor Orvellascope",
  "home.open": "Abrir archivos",
  "home.openFolder": "Abrir carpeta",
  "home.hint": "Suelta aquí archivos de vídeo o música, o elígelos.",
  "dl.cancel": "Cancelar",
  "ask.ok": "Aceptar",
  "quick.close": "Cerrar",
  "net.online": "De nuevo en línea",
  "tips.ok": "Entendido",
  "set.language": "Idioma",
  "ctl.play": "Reproducir",
  "ctl.pause": "Pausa",
  "tool.sheetNeedsVideo": "Abre primero un vídeo.",
};
export default table;

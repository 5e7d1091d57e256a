// pt: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Reprodutor Orvellascope",
  "home.open": "Abrir arquivos",
  "home.openFolder": "Abrir pasta",
  "home.hint": "Solte aqui arquivos de vídeo ou música, ou escolha-os.",
  "dl.cancel": "Cancelar",
  "ask.ok": "OK",
  "quick.close": "Fechar",
  "net.online": "De volta on-line",
  "tips.ok": "Entendi",
  "set.language": "Idioma",
  "ctl.play": "Reproduzir",
  "ctl.pause": "Pausar",
  "tool.sheetNeedsVideo": "Abra um vídeo primeiro.",
};
export default table;

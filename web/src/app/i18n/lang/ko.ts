// ko: laid over the English table; missing keys fall back to English.
const table: Record<string, string> = {
  "app.title": "Orvellascope 플레이어",
  "home.open": "파일 열기",
  "home.openFolder": "폴더 열기",
  "home.hint": "동영상이나 음악 파일을 여기에 놓거나 선택하세요.",
  "dl.cancel": "취소",
  "ask.ok": "확인",
  "quick.close": "닫기",
  "net.online": "다시 온라인 상태입니다",
  "tips.ok": "알겠습니다",
  "set.language": "언어",
  "ctl.play": "재생",
  "ctl.pause": "일시 정지",
  "tool.sheetNeedsVideo": "먼저 동영상을 여세요.",
  "panel.already": "이미 재생 목록에 있습니다",
  "panel.added": "재생 목록에 추가됨 ({n})",
};
export default table;

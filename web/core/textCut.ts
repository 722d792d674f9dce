// Cutting text by length in UTF-16 code units, as the limits are counted,
// without leaving half of a surrogate pair at the end: the shell's JSON
// reader refuses a lone surrogate and with it the whole command.
export function cutText(text: string, maxUnits: number): string {
  if (text.length <= maxUnits) return text;
  const end = Math.max(0, maxUnits);
  const last = text.charCodeAt(end - 1);
  const isLead = last >= 0xd800 && last <= 0xdbff;
  return text.slice(0, isLead ? end - 1 : end);
}

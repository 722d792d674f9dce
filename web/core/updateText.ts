// Texts of the download progress, shared by the settings block and the
// forced-update notice.

import type { UpdaterState } from './updater';

export function progressPercent(s: Pick<UpdaterState, 'downloaded' | 'total'>): number {
  if (!s.total || s.total <= 0) return 0;
  return Math.min(100, Math.round((s.downloaded / s.total) * 100));
}

function megabytes(bytes: number): string {
  return (bytes / 1024 / 1024).toFixed(1);
}

export function progressText(s: Pick<UpdaterState, 'phase' | 'downloaded' | 'total'>): string {
  if (s.phase === 'installing') return '安装中…';
  if (s.total && s.total > 0) return `${progressPercent(s)}%（${megabytes(s.downloaded)} MB）`;
  return `已下载 ${megabytes(s.downloaded)} MB`;
}

// What the user keeps in the page's storage (kept articles, written marks,
// templates, radar rules and sound, pins, time zone, goal alerts) has a
// durable copy in the shell, one file in the application's data folder. The
// engine's own store commits seconds late and discards itself when it finds
// itself damaged or the disk full; at start the main window puts the copy
// back before anything reads the storage.

import { ref } from 'vue';
import { errorText, hasBridge, invoke } from './bridge';

/** The keys whose values are the user's own work and choices. */
export const USER_DATA_KEYS: readonly string[] = [
  'mrv-kept-articles',
  'mrv-written-matches',
  'mrv-custom-templates',
  'mrv-template-id',
  'mrv-opening-line',
  'mrv-sync-consent',
  'kavelt.radar.rules.v2',
  'kavelt.radar.rules.unread',
  'kavelt.radar.sound.v2',
  'mrv-pinned-matches',
  'mrv-goal-alert',
  'kavelt.tz',
  'desktop.tz',
];

export const LOST_TEXT = '本机保存的稿件、规则和设置已损坏，无法恢复';
export const NOT_LOADED_TEXT = '本机存储不可用：已保存的稿件、规则和设置本次无法载入（备份仍在，重启后再试）';

/** What the main window tells once about the user's stored data; '' when all is well. */
export const userDataNotice = ref('');

export function clearUserDataNotice(): void {
  userDataNotice.value = '';
}

interface Snapshot {
  entries: Record<string, string> | null;
  damaged: boolean;
  problem: string | null;
}

interface Waiter {
  resolve: () => void;
  reject: (e: Error) => void;
}

// The next change of each key not yet handed to the shell; one write is in
// flight at a time, so a later value never lands before an earlier one.
const queued = new Map<string, { value: string | null; waiters: Waiter[] }>();
let flushing = false;
// A background save that failed is said once a run; a later one says nothing new.
let failureTold = false;

async function flush(): Promise<void> {
  flushing = true;
  while (queued.size > 0) {
    const batch = [...queued.values()];
    const changes = Object.fromEntries([...queued].map(([key, slot]) => [key, slot.value]));
    queued.clear();
    let failure: Error | null = null;
    try {
      await invoke('user_data_write', { changes });
    } catch (e) {
      failure = new Error(errorText(e));
    }
    for (const waiter of batch.flatMap((slot) => slot.waiters)) {
      if (failure) waiter.reject(failure);
      else waiter.resolve();
    }
  }
  flushing = false;
}

/**
 * Hands a key's new value (null: removed) to the durable copy; settles once
 * it is on disk, rejecting with the shell's reason. Keys that are not the
 * user's own, and pages outside the desktop host, have no copy.
 */
export function persistUserData(key: string, value: string | null): Promise<void> {
  if (!USER_DATA_KEYS.includes(key) || !hasBridge()) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const slot = queued.get(key);
    if (slot) {
      slot.value = value;
      slot.waiters.push({ resolve, reject });
    } else queued.set(key, { value, waiters: [{ resolve, reject }] });
    if (!flushing) void flush();
  });
}

/** Like `persistUserData` for changes nobody waits for: a failure is told once. */
export function persistInBackground(key: string, value: string | null): void {
  persistUserData(key, value).catch((e: unknown) => {
    if (failureTold) return;
    failureTold = true;
    userDataNotice.value = errorText(e);
  });
}

function writeStorage(key: string, value: string | null): void {
  if (value === null) localStorage.removeItem(key);
  else localStorage.setItem(key, value);
}

/**
 * Writes the page's storage (throwing when it refuses) and the durable copy;
 * settles once the copy has it.
 */
export function storeUserData(key: string, value: string | null): Promise<void> {
  writeStorage(key, value);
  return persistUserData(key, value);
}

/** Like `storeUserData` for changes nobody waits for (the storage may still throw). */
export function storeInBackground(key: string, value: string | null): void {
  writeStorage(key, value);
  persistInBackground(key, value);
}

function storedValue(storage: Storage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

/**
 * Run by the main window before its views read the storage: the copy wins
 * where the two differ (the engine loses its last seconds of writes), and a
 * first start makes the copy from what the storage holds. Answers whether
 * any value of the storage changed.
 */
export async function restoreUserData(storage: Storage = localStorage): Promise<boolean> {
  if (!hasBridge()) return false;
  let snapshot: Snapshot;
  try {
    snapshot = await invoke<Snapshot>('user_data_load');
  } catch (e) {
    console.error(e);
    return false;
  }
  if (snapshot.problem) userDataNotice.value = snapshot.problem;
  if (!snapshot.entries) {
    const present = USER_DATA_KEYS.map((key) => [key, storedValue(storage, key)] as const).filter(
      ([, value]) => value !== null,
    );
    // A copy that could not be read and a storage that holds nothing either:
    // what the user kept is gone, and they should know it.
    if (snapshot.damaged && present.length === 0 && !snapshot.problem) userDataNotice.value = LOST_TEXT;
    if (!snapshot.problem) {
      const seed = Object.fromEntries(present);
      await invoke('user_data_write', { changes: seed }).catch((e: unknown) => {
        if (!userDataNotice.value) userDataNotice.value = errorText(e);
      });
    }
    return false;
  }
  let changed = false;
  try {
    for (const key of USER_DATA_KEYS) {
      const kept = Object.prototype.hasOwnProperty.call(snapshot.entries, key) ? snapshot.entries[key] : null;
      if (storage.getItem(key) === kept) continue;
      if (kept === null) storage.removeItem(key);
      else storage.setItem(key, kept);
      changed = true;
    }
  } catch (e) {
    console.error(e);
    userDataNotice.value = NOT_LOADED_TEXT;
  }
  return changed;
}

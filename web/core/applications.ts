// Review states of the user's host (streamer) and expert applications,
// reloaded on every session change and read reactively by the views.

import { reactive } from 'vue';
import { SIGN_IN_FIRST } from './account';
import { api, ApiError } from './api';
import { getAccessToken, onSessionChange } from './session';

export type ApplicationStatus = 'NONE' | 'PENDING' | 'RESUBMITTED' | 'REJECTED' | 'APPROVED' | 'ERROR';

export interface ApplicationState {
  status: ApplicationStatus;
  loading: boolean;
  reviewComment: string | null;
}

const SERVER_STATUSES: ReadonlySet<string> = new Set(['PENDING', 'RESUBMITTED', 'REJECTED', 'APPROVED']);

export const hostApplyState = reactive<ApplicationState>({
  status: 'NONE',
  loading: false,
  reviewComment: null,
});
export const expertApplyState = reactive<ApplicationState>({
  status: 'NONE',
  loading: false,
  reviewComment: null,
});

// Bumped by a reset: loads that were under way then leave the states alone.
let generation = 0;
const pendingLoads = new Map<ApplicationState, Promise<void>>();

function settle(state: ApplicationState, status: ApplicationStatus, reviewComment: string | null) {
  state.status = status;
  state.reviewComment = reviewComment;
}

function load(state: ApplicationState, path: string): Promise<void> {
  const running = pendingLoads.get(state);
  if (running) return running;
  const g = generation;
  state.loading = true;
  const run: Promise<void> = (async () => {
    try {
      const token = await getAccessToken();
      if (!token) {
        if (g === generation) settle(state, 'NONE', null);
        return;
      }
      let reply: { status?: unknown; reviewComment?: unknown } | null;
      try {
        // Read past the cache: a submission a moment ago must show.
        reply = await api('GET', path, { token, fresh: true });
      } catch {
        if (g === generation) settle(state, 'ERROR', null);
        return;
      }
      if (g !== generation) return;
      if (!reply || typeof reply !== 'object' || reply.status === undefined || reply.status === null) {
        settle(state, 'NONE', null);
      } else if (typeof reply.status === 'string' && SERVER_STATUSES.has(reply.status)) {
        const comment = typeof reply.reviewComment === 'string' ? reply.reviewComment : null;
        settle(state, reply.status as ApplicationStatus, comment);
      } else {
        settle(state, 'ERROR', null);
      }
    } finally {
      if (g === generation) state.loading = false;
    }
  })();
  // Registered before anyone awaits, so a caller resuming after the end starts a new load.
  const clear = () => {
    if (pendingLoads.get(state) === run) pendingLoads.delete(state);
  };
  run.then(clear, clear);
  pendingLoads.set(state, run);
  return run;
}

export function loadHostApply(): Promise<void> {
  return load(hostApplyState, '/users/me/host-apply');
}

export function loadExpertApply(): Promise<void> {
  return load(expertApplyState, '/users/me/expert-apply');
}

export function resetApplications(): void {
  generation++;
  // A load for the next session must not join one of the last.
  pendingLoads.clear();
  for (const state of [hostApplyState, expertApplyState]) {
    settle(state, 'NONE', null);
    state.loading = false;
  }
}

async function submit(path: string, reason: string, reload: () => Promise<void>): Promise<void> {
  const token = await getAccessToken();
  if (!token) throw new ApiError(0, SIGN_IN_FIRST, 0);
  await api('POST', path, { token, body: { reason, materialUrl: null } });
  await reload();
}

export function submitHostApply(reason: string): Promise<void> {
  return submit('/users/me/host-apply', reason, loadHostApply);
}

export function submitExpertApply(reason: string): Promise<void> {
  return submit('/users/me/expert-apply', reason, loadExpertApply);
}

onSessionChange((session) => {
  if (session) {
    void loadHostApply();
    void loadExpertApply();
  } else {
    resetApplications();
  }
});

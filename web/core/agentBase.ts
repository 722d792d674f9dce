// Base URL of the maker's cloud agent server: the build's default until the
// shell's endpoints record names one.

import { endpoints } from './api';

function withoutTrailingSlash(base: string): string {
  return base.endsWith('/') ? base.slice(0, -1) : base;
}

let agentBase = __KAVELT_SETTINGS__.agentBase;

endpoints().then(
  (e) => {
    if (e && typeof e.agentBase === 'string' && e.agentBase) agentBase = e.agentBase;
  },
  // The build's default stays usable when the shell cannot answer.
  () => undefined,
);

/** The agent base without one trailing "/". */
export function getAgentBase(): string {
  return withoutTrailingSlash(agentBase);
}

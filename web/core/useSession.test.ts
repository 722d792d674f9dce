import { afterEach, expect, it } from 'vitest';
import { effectScope } from 'vue';
import { setSession } from './session';
import { installFakeBridge } from './testing/fakeBridge';
import { useSession } from './useSession';

const bridge = installFakeBridge()
  .handle('token_store', () => null)
  .handle('token_clear', () => null);
afterEach(() => bridge.uninstall());

it('follows the session until its scope ends', async () => {
  const scope = effectScope();
  const state = scope.run(() => useSession())!;
  expect(state.signedIn.value).toBe(false);

  const expert = {
    account: 'li',
    accessToken: 'a',
    refreshToken: 'r',
    expiresAt: 0,
    clientRole: 'CERTIFIED_EXPERT' as const,
  };
  await setSession(expert);
  expect(state.session.value).toEqual(expert);
  expect(state.certifiedExpert.value).toBe(true);

  scope.stop();
  await setSession(null);
  expect(state.session.value).toEqual(expert);
});

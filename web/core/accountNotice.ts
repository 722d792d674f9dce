// A notice about the account that outlives the view that raised it (the
// sign-in form is gone by the time a registration's avatar upload fails).
// The root view shows it under the header.

import { ref } from 'vue';

export const accountNotice = ref('');

export function reportAccountNotice(text: string): void {
  accountNotice.value = text;
}

export function clearAccountNotice(): void {
  accountNotice.value = '';
}

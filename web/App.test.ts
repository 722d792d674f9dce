import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import App from './App.vue';

describe('App', () => {
  it('shows the application version from the build settings', () => {
    expect(mount(App).text()).toContain('0.6.0');
  });
});

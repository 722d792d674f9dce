/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

// Build settings generated from config/hosts.cmake (see web/vite.config.ts).
declare const __KAVELT_SETTINGS__: {
  version: string;
  agentBase: string;
  updateBase: string;
  downloadServer: string;
  profile: string;
};

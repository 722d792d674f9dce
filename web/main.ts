import { createApp } from 'vue';
import App from './App.vue';
import { windowRoleOf } from './core/appShell';
import { guardClickSequences } from './core/clickGuard';
import { refreshTimeZone } from './core/time';
import { restoreUserData } from './core/userData';
import './style.css';

// In every window; on the window in the capture phase, ahead of every handler.
guardClickSequences(window);

const app = createApp(App);
// One faulty component must not stop the page; say where it happened.
app.config.errorHandler = (err, _instance, info) => {
  console.error(`[app] 未捕获错误（${info}）`, err);
};
// The main window puts the user's kept data back before any view reads it;
// the other windows open later, from it.
const restored = windowRoleOf(location.search) === 'main' ? restoreUserData() : Promise.resolve(false);
void restored
  .then((changed) => {
    if (changed) refreshTimeZone();
  })
  .finally(() => app.mount('#app'));

import { createApp } from 'vue';
import App from './App.vue';
import { guardClickSequences } from './core/clickGuard';
import './style.css';

// In every window; on the window in the capture phase, ahead of every handler.
guardClickSequences(window);

const app = createApp(App);
// One faulty component must not stop the page; say where it happened.
app.config.errorHandler = (err, _instance, info) => {
  console.error(`[app] 未捕获错误（${info}）`, err);
};
app.mount('#app');

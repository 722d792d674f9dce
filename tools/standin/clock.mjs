// The world's clock. Frozen, it stands still until a test moves it, so that
// every reply is reproducible; running, it follows the wall clock.
export class Clock {
  constructor({ frozen = false, now } = {}) {
    this.offset = now != null && !frozen ? now - Date.now() : 0;
    this.frozenAt = frozen ? (now ?? Date.now()) : null;
  }

  now() {
    return this.frozenAt ?? Date.now() + this.offset;
  }

  get frozen() {
    return this.frozenAt != null;
  }

  freeze(at) {
    this.frozenAt = at ?? this.now();
  }

  resume() {
    if (this.frozenAt == null) return;
    this.offset = this.frozenAt - Date.now();
    this.frozenAt = null;
  }

  advance(ms) {
    if (this.frozenAt != null) this.frozenAt += ms;
    else this.offset += ms;
  }

  set(at) {
    if (this.frozenAt != null) this.frozenAt = at;
    else this.offset = at - Date.now();
  }
}

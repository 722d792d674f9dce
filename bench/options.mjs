// What every benchmark reads from its command line and prints beside a figure.
import { loadavg } from 'node:os';

/** `--name=value` as a string, a bare `--name` as true, else `fallback`. */
export function option(name, fallback) {
  const arg = process.argv.find((a) => a === `--${name}` || a.startsWith(`--${name}=`));
  if (!arg) return fallback;
  return arg.includes('=') ? arg.slice(arg.indexOf('=') + 1) : true;
}

/** The machine's load averages over 1, 5 and 15 minutes, as printed beside a figure. */
export function loadText() {
  return loadavg()
    .map((x) => x.toFixed(2))
    .join(' ');
}

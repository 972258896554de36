// Starts the companion website with the settings of the environment
// (README.md lists them). Ends with status 2 when a setting is missing or
// wrong, and closes cleanly on SIGTERM and SIGINT.
import { createWebsite } from './src/app.js';
import { settingsFromEnv } from './src/config.js';

let settings;
let website;
try {
  settings = settingsFromEnv();
  website = createWebsite(settings);
} catch (err) {
  console.error(`[website] cannot start: ${err.message}`);
  process.exit(2);
}
try {
  await website.listen(settings.port, settings.host);
} catch (err) {
  console.error(`[website] cannot listen on ${settings.host}:${settings.port}: ${err.message}`);
  process.exit(2);
}
console.log(`[website] listening on ${settings.host}:${website.port} for the backend ${settings.backendUrl}`);

const stop = async () => {
  await website.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

import { defineConfig } from 'vite';
import { resolve } from 'node:path';
import { readFileSync } from 'node:fs';

// Build-time settings arrive from the native build (CMake cache variables) as
// environment variables; build-settings.json holds the defaults, which point at
// the local stand-in in devstack/.
const defaults = JSON.parse(readFileSync(resolve(import.meta.dirname, 'build-settings.json'), 'utf8'));
const settings = {
  backendUrl: process.env.ORVANE_BACKEND_URL || defaults.backend_url,
  anonKey: process.env.ORVANE_ANON_KEY || defaults.anon_key,
  websiteUrl: process.env.ORVANE_WEBSITE_URL || defaults.website_url,
  globalChannelId: process.env.ORVANE_GLOBAL_CHANNEL_ID || defaults.global_channel_id,
  feed: process.env.ORVANE_FEED || defaults.feed,
};
if (!['live', 'scaled'].includes(settings.feed)) {
  throw new Error(`ORVANE_FEED must be "live" or "scaled", not "${settings.feed}"`);
}

// The pages are public: a service key built into them would hand every
// player the rights of the website. Refuse it outright.
function keyRole(key) {
  if (key.startsWith('sb_secret_')) return 'service_role';
  try {
    return JSON.parse(Buffer.from(key.split('.')[1], 'base64url').toString('utf8')).role;
  } catch {
    return undefined;
  }
}
if (keyRole(settings.anonKey) === 'service_role') {
  throw new Error('ORVANE_ANON_KEY is a service-role key; build the overlay with the project\'s anon (public) key');
}

const PROFILE = 'public-profile';

export default defineConfig({
  root: resolve(import.meta.dirname, 'pages'),
  base: '/',
  publicDir: resolve(import.meta.dirname, 'pages/public'),
  define: {
    __ORVANE_BACKEND_URL__: JSON.stringify(settings.backendUrl),
    __ORVANE_ANON_KEY__: JSON.stringify(settings.anonKey),
    __ORVANE_WEBSITE_URL__: JSON.stringify(settings.websiteUrl.replace(/\/+$/, '')),
    __ORVANE_GLOBAL_CHANNEL_ID__: JSON.stringify(settings.globalChannelId),
    __ORVANE_FEED__: JSON.stringify(settings.feed),
  },
  build: {
    outDir: resolve(import.meta.dirname, 'dist'),
    emptyOutDir: true,
    // The pages run in the system webview only; no legacy targets.
    target: 'es2022',
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, 'pages/index.html'),
        [PROFILE]: resolve(import.meta.dirname, 'pages/public-profile.html'),
      },
      output: {
        // The profile page's own script and sheet live at fixed paths; the
        // backend client library (with its settings) is one file of its own
        // that both pages load.
        entryFileNames: (chunk) => (chunk.name === PROFILE ? `${PROFILE}.js` : 'assets/[name]-[hash].js'),
        assetFileNames: (asset) => (asset.names?.includes(`${PROFILE}.css`) ? `${PROFILE}.css` : 'assets/[name]-[hash][extname]'),
        codeSplitting: {
          groups: [{ name: 'backend', test: /[\\/](node_modules[\\/]@supabase|pages[\\/]lib)[\\/]/ }],
        },
      },
    },
  },
});

// The stand-in's servers in one process: gateway, the companion website
// (website/), optional chatter.
import { resolveSettings, superuserUrl, authenticatorUrl } from './config.js';
import { createPools } from './db.js';
import { loadSchema } from './schema.js';
import { createGateway } from './gateway.js';
import { createWebsite } from '../../website/src/app.js';
import { startChatter } from './chatter.js';
import { apiKey } from './jwt.js';

/**
 * Starts gateway and website against a running, migrated database. Ports may
 * be 0 (tests); the actual URLs are returned.
 */
export async function startServers(options = {}) {
  const settings = resolveSettings(options);
  settings.pgUrl ||= superuserUrl(settings);
  settings.authenticatorUrl ||= authenticatorUrl(settings);
  const pools = createPools(settings);
  let gateway;
  let website;
  let chatter;
  try {
    const schema = await loadSchema(pools.admin);
    gateway = createGateway({ settings, pools, schema });
    await gateway.listen(settings.gatewayPort);
    // The deployable website itself, against the stand-in as against a
    // hosted project. Every test and the chatter come from the loopback
    // address and a handful of demo players, so its per-address and
    // per-player limits are set far above the defaults; the page tests load
    // the pages from loopback origins of their own, so any origin may read
    // its answers (as the overlay's own may).
    website = createWebsite({
      backendUrl: gateway.url,
      serviceKey: apiKey('service_role', settings.jwtSecret),
      anonKey: apiKey('anon', settings.jwtSecret),
      allowedOrigins: ['*'],
      moderationPerMinute: 100000,
      moderationPerPlayerPerMinute: 100000,
      authPerMinute: 100000,
      log: (line) => console.log(line),
    });
    await website.listen(settings.websitePort, settings.host);
    if (settings.chatter) {
      chatter = startChatter({
        settings, pools, backendUrl: gateway.url, anonKey: apiKey('anon', settings.jwtSecret), websiteUrl: website.url, log: (t) => console.error(t),
      });
    }
  } catch (err) {
    await gateway?.close().catch(() => {});
    await pools.end();
    throw err;
  }
  return {
    settings,
    pools,
    gateway,
    website,
    backendUrl: gateway.url,
    websiteUrl: website.url,
    anonKey: apiKey('anon', settings.jwtSecret),
    serviceKey: apiKey('service_role', settings.jwtSecret),
    async close() {
      chatter?.stop();
      await Promise.allSettled([gateway.close(), website.close()]);
      await pools.end();
    },
  };
}

// Request limits per client address and per player, counted in this process
// only: several copies behind a load balancer each count their own share.
import { BlockList, isIP } from 'node:net';

// How many keys a limiter follows at most. When that many are within their
// window, a key it does not follow yet is refused until the oldest window
// ends: a flood of made-up addresses can neither grow the memory without end
// nor wipe the counts of the clients already followed.
export const MAX_TRACKED = 100000;

/**
 * A window of windowMs per key, opened by the key's first request, allowing
 * max requests in it.
 */
export function createLimiter({ max, windowMs, maxTracked = MAX_TRACKED, now = () => Date.now() }) {
  if (!Number.isInteger(max) || max < 1) throw new TypeError(`a limit must be a positive whole number, got ${max}`);
  if (!Number.isInteger(windowMs) || windowMs < 1) throw new TypeError(`a window must be a positive whole number of ms, got ${windowMs}`);
  if (!Number.isInteger(maxTracked) || maxTracked < 1) throw new TypeError(`maxTracked must be a positive whole number, got ${maxTracked}`);
  // Key -> { start, count }, in the order the windows opened: the oldest
  // first, so the ended ones are always at the front.
  const windows = new Map();
  const seconds = (ms) => Math.max(1, Math.ceil(ms / 1000));

  function dropEnded(t) {
    for (const [key, w] of windows) {
      if (t - w.start < windowMs) break;
      windows.delete(key);
    }
  }

  return {
    /** Counts one request of key: { ok, retryAfter (seconds) }. */
    hit(key) {
      const t = now();
      dropEnded(t);
      let w = windows.get(key);
      if (!w) {
        if (windows.size >= maxTracked) {
          const oldest = windows.values().next().value;
          return { ok: false, retryAfter: seconds(oldest.start + windowMs - t) };
        }
        w = { start: t, count: 0 };
        windows.set(key, w);
      }
      w.count += 1;
      return { ok: w.count <= max, retryAfter: seconds(w.start + windowMs - t) };
    },
    get size() {
      return windows.size;
    },
  };
}

function bare(address) {
  const text = String(address || '');
  return text.startsWith('::ffff:') && isIP(text.slice(7)) === 4 ? text.slice(7) : text;
}

/** The eight groups of an IPv6 address, as numbers. */
function ipv6Groups(address) {
  let text = address.split('%')[0];
  // An IPv4 tail ("::ffff:1.2.3.4", "64:ff9b::1.2.3.4") as two groups.
  const v4 = /(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(text);
  if (v4) {
    const [a, b, c, d] = v4.slice(1).map(Number);
    text = `${text.slice(0, v4.index)}${((a << 8) | b).toString(16)}:${((c << 8) | d).toString(16)}`;
  }
  const [head, tail] = text.split('::');
  const part = (s) => (s ? s.split(':').map((g) => parseInt(g, 16)) : []);
  const front = part(head);
  const back = tail === undefined ? [] : part(tail);
  return [...front, ...Array(8 - front.length - back.length).fill(0), ...back];
}

/**
 * What a client address is counted as: an IPv4 address as itself, an IPv6
 * address by its /64 network, since one subscriber is usually given a whole
 * /64 and could otherwise take a fresh address for every request.
 */
export function limitKey(address) {
  const a = bare(address);
  if (isIP(a) !== 6) return a;
  return `${ipv6Groups(a).slice(0, 4).map((g) => g.toString(16)).join(':')}::/64`;
}

/**
 * The trusted proxies ("10.0.0.1, 10.1.0.0/16, ::1") as a matcher with
 * `any` telling whether any is set. Throws a TypeError naming an entry that
 * is neither an address nor a network.
 */
export function trustedProxies(list) {
  const blocks = new BlockList();
  let any = false;
  for (const entry of list) {
    const [addr, prefix, extra] = entry.split('/');
    const family = isIP(addr);
    const bits = prefix === undefined ? null : Number(prefix);
    if (!family || extra !== undefined || (bits !== null && (!/^\d{1,3}$/.test(prefix) || bits > (family === 4 ? 32 : 128)))) {
      throw new TypeError(`a trusted proxy must be an address or a network such as 10.0.0.0/8, got "${entry}"`);
    }
    const type = family === 4 ? 'ipv4' : 'ipv6';
    if (bits === null) blocks.addAddress(addr, type);
    else blocks.addSubnet(addr, bits, type);
    any = true;
  }
  const isTrusted = (address) => {
    if (!any) return false;
    const a = bare(address);
    const family = isIP(a);
    return family !== 0 && blocks.check(a, family === 4 ? 'ipv4' : 'ipv6');
  };
  isTrusted.any = any;
  return isTrusted;
}

/**
 * The address a request comes from. Behind trusted proxies it is the last
 * address of X-Forwarded-For that no trusted proxy added; what a client
 * writes into the header itself is never believed beyond that.
 */
export function clientAddress(req, isTrusted) {
  let address = bare(req.socket.remoteAddress);
  if (!isTrusted(address)) return address;
  const header = req.headers['x-forwarded-for'];
  const hops = (Array.isArray(header) ? header.join(',') : String(header || '')).split(',').map((h) => bare(h.trim())).filter(Boolean);
  while (hops.length) {
    const hop = hops.pop();
    if (!isIP(hop)) break;
    address = hop;
    if (!isTrusted(hop)) break;
  }
  return address;
}

/** Whether a request carries a header that proxies add for the client's address. */
export function hasForwardedFor(req) {
  return req.headers['x-forwarded-for'] !== undefined || req.headers.forwarded !== undefined || req.headers['x-real-ip'] !== undefined;
}

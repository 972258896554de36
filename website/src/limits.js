// Per-address request limits, counted in this process only: several copies
// behind a load balancer each count their own share.
import { BlockList, isIP } from 'node:net';

// Beyond this many addresses in one window the oldest window is dropped
// early, so a flood of made-up addresses cannot grow the memory without end.
const MAX_TRACKED = 100000;

/** A fixed window of windowMs allowing max requests per key. */
export function createLimiter({ max, windowMs, now = () => Date.now() }) {
  if (!Number.isInteger(max) || max < 1) throw new TypeError(`a limit must be a positive whole number, got ${max}`);
  if (!Number.isInteger(windowMs) || windowMs < 1) throw new TypeError(`a window must be a positive whole number of ms, got ${windowMs}`);
  let windowStart = now();
  let counts = new Map();
  return {
    /** Counts one request of key: { ok, retryAfter (seconds) }. */
    hit(key) {
      const t = now();
      if (t - windowStart >= windowMs || counts.size >= MAX_TRACKED) {
        windowStart = t;
        counts = new Map();
      }
      const n = (counts.get(key) || 0) + 1;
      counts.set(key, n);
      return { ok: n <= max, retryAfter: Math.max(1, Math.ceil((windowStart + windowMs - t) / 1000)) };
    },
  };
}

function bare(address) {
  const text = String(address || '');
  return text.startsWith('::ffff:') && isIP(text.slice(7)) === 4 ? text.slice(7) : text;
}

/**
 * The trusted proxies ("10.0.0.1, 10.1.0.0/16, ::1") as a matcher. Throws a
 * TypeError naming an entry that is neither an address nor a network.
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
  return (address) => {
    if (!any) return false;
    const a = bare(address);
    const family = isIP(a);
    return family !== 0 && blocks.check(a, family === 4 ? 'ipv4' : 'ipv6');
  };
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

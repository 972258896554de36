// The hosted realtime service's quotas per project, as its limits page gives
// them for each plan, and the counters that enforce them the way it does:
//   connections     sockets with a joined channel at once; one more is
//                   refused at its first join
//   joins           channel joins per second; past it the join is refused and
//                   the socket closed
//   messages        every message delivered to, or sent from, a client (a
//                   change seen by N subscribers is N; a broadcast 1 + N),
//                   as a rolling one-minute average in twelve 5 s buckets
//   channels        channels joined on one socket

export const PLANS = Object.freeze({
  free: Object.freeze({ connections: 200, joinsPerSecond: 100, messagesPerSecond: 100, channelsPerConnection: 100 }),
  pro: Object.freeze({ connections: 500, joinsPerSecond: 500, messagesPerSecond: 500, channelsPerConnection: 100 }),
  team: Object.freeze({ connections: 10000, joinsPerSecond: 2500, messagesPerSecond: 2500, channelsPerConnection: 100 }),
});

// The hosted reasons, word for word.
export const REASONS = Object.freeze({
  connections: 'ConnectionRateLimitReached: Too many connected users',
  joins: 'ClientJoinRateLimitReached: Too many joins per second',
  channels: 'ChannelRateLimitReached: Too many channels',
  messages: 'Too many messages per second',
});

const BUCKET_MS = 5000;
const BUCKETS = 12;
const WINDOW_S = (BUCKET_MS * BUCKETS) / 1000;

/** The quotas of a plan with explicit overrides; misuse throws a TypeError. */
export function resolveQuota(plan, overrides = {}) {
  const base = PLANS[plan];
  if (!base) throw new TypeError(`realtime plan must be one of ${Object.keys(PLANS).join(', ')}, got "${plan}"`);
  const quota = { plan, ...base };
  for (const [key, value] of Object.entries(overrides)) {
    if (value === undefined || value === null) continue;
    if (!(key in base)) throw new TypeError(`unknown realtime quota "${key}"`);
    if (typeof value !== 'number' || !(value > 0)) throw new TypeError(`realtime quota ${key} must be a positive number, got ${value}`);
    quota[key] = value;
  }
  return quota;
}

/**
 * The project's counters. `now` is injectable for tests of the stand-in
 * itself; the servers use the clock.
 */
export function createQuota(limits, { now = () => Date.now() } = {}) {
  const buckets = new Array(BUCKETS).fill(0);
  let bucketStart = Math.floor(now() / BUCKET_MS) * BUCKET_MS;
  let joins = [];
  let total = 0;

  function roll() {
    const current = Math.floor(now() / BUCKET_MS) * BUCKET_MS;
    const steps = Math.min(BUCKETS, (current - bucketStart) / BUCKET_MS);
    for (let i = 0; i < steps; i += 1) {
      buckets.copyWithin(1, 0, BUCKETS - 1);
      buckets[0] = 0;
    }
    bucketStart = current;
  }

  return {
    limits,
    /** Messages per second over the last minute. */
    rate() {
      roll();
      return buckets.reduce((a, b) => a + b, 0) / WINDOW_S;
    },
    /** True once the rolling average has passed the plan's messages per second. */
    overMessages() {
      return this.rate() > limits.messagesPerSecond;
    },
    countMessages(n = 1) {
      if (n <= 0) return;
      roll();
      buckets[0] += n;
      total += n;
    },
    /** Every message counted since the start, for the figures of a benchmark. */
    totalMessages() {
      return total;
    },
    /** Takes one join; false when this second already had the plan's joins. */
    takeJoin() {
      const t = now();
      joins = joins.filter((at) => t - at < 1000);
      if (joins.length >= limits.joinsPerSecond) return false;
      joins.push(t);
      return true;
    },
  };
}

// HS256 JSON Web Tokens, the only kind the stand-in issues and accepts.
import { createHmac, timingSafeEqual } from 'node:crypto';

const HEADER = Buffer.from(JSON.stringify({ alg: 'HS256', typ: 'JWT' })).toString('base64url');

export class JwtError extends Error {
  constructor(message, reason) {
    super(message);
    this.reason = reason; // 'malformed' | 'signature' | 'expired' | 'claims'
  }
}

function mac(secret, data) {
  return createHmac('sha256', secret).update(data).digest('base64url');
}

export function sign(claims, secret) {
  const body = Buffer.from(JSON.stringify(claims)).toString('base64url');
  const data = `${HEADER}.${body}`;
  return `${data}.${mac(secret, data)}`;
}

/** leeway: seconds past exp a token is still accepted (PostgREST allows 30). */
export function verify(token, secret, now = Math.floor(Date.now() / 1000), leeway = 0) {
  if (typeof token !== 'string') throw new JwtError('Expected a JWT', 'malformed');
  const parts = token.split('.');
  if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]*$/.test(p))) {
    throw new JwtError('Expected 3 parts in JWT; got ' + parts.length, 'malformed');
  }
  let header;
  let claims;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    throw new JwtError('JWT cannot be decoded', 'malformed');
  }
  if (!header || header.alg !== 'HS256') throw new JwtError('Wrong or unsupported encoding algorithm', 'malformed');
  if (!claims || typeof claims !== 'object' || Array.isArray(claims)) throw new JwtError('JWT claims are not an object', 'malformed');
  const expected = Buffer.from(mac(secret, `${parts[0]}.${parts[1]}`));
  const given = Buffer.from(parts[2]);
  if (expected.length !== given.length || !timingSafeEqual(expected, given)) {
    throw new JwtError('JWSInvalidSignature', 'signature');
  }
  if (claims.exp !== undefined && (typeof claims.exp !== 'number' || claims.exp + leeway <= now)) {
    throw new JwtError('JWT expired', 'expired');
  }
  return claims;
}

// The hosted service's keys are 208 characters long; the pages' build setting
// expects the same shape, so the reference is padded to reach it.
const KEY_IAT = 1765800000;
const KEY_EXP = 2081160000;

export function apiKey(role, secret) {
  const pad = 'orvanelocaldevstack0000000000000000000000';
  for (let n = 8; n <= pad.length; n++) {
    const token = sign({ iss: 'supabase', ref: pad.slice(0, n), role, iat: KEY_IAT, exp: KEY_EXP }, secret);
    if (token.length >= 208) return token;
  }
  throw new Error('unreachable');
}

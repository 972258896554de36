// The realtime wire frames of both protocol versions, as the official client
// writes and reads them:
//   1.0.0  JSON objects {topic, event, payload, ref, join_ref}
//   2.0.0  JSON arrays [join_ref, ref, topic, event, payload], except a
//          player's broadcast, which travels binary both ways: the client
//          pushes kind 3 (join_ref, ref, topic, event, metadata, payload) and
//          the server delivers kind 4 (topic, event, metadata, payload); the
//          payload is JSON (encoding 1) or raw bytes (encoding 0).

const KIND_PUSH = 3;
const KIND_BROADCAST = 4;
const JSON_ENCODING = 1;

export class FrameError extends Error {}

function text(bytes, start, length) {
  if (start + length > bytes.length) throw new FrameError('binary frame shorter than its header says');
  return bytes.subarray(start, start + length).toString('utf8');
}

/** A frame from a client as { join_ref, ref, topic, event, payload }; throws FrameError. */
export function decodeFrame(data, isBinary) {
  if (isBinary) return decodeBinaryPush(Buffer.isBuffer(data) ? data : Buffer.from(data));
  let msg;
  try {
    msg = JSON.parse(data.toString('utf8'));
  } catch {
    throw new FrameError('frame is not JSON');
  }
  if (Array.isArray(msg) && msg.length === 5) {
    msg = { join_ref: msg[0], ref: msg[1], topic: msg[2], event: msg[3], payload: msg[4] };
  }
  if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.topic !== 'string' || typeof msg.event !== 'string'
    || (msg.payload !== undefined && (msg.payload === null || typeof msg.payload !== 'object'))) {
    throw new FrameError('malformed frame');
  }
  return msg;
}

function decodeBinaryPush(bytes) {
  if (bytes.length < 7 || bytes[0] !== KIND_PUSH) throw new FrameError('binary frames other than a broadcast push are not accepted');
  const [joinRefSize, refSize, topicSize, eventSize, metaSize, encoding] = bytes.subarray(1, 7);
  let at = 7;
  const take = (size) => {
    const value = text(bytes, at, size);
    at += size;
    return value;
  };
  const joinRef = take(joinRefSize);
  const ref = take(refSize);
  const topic = take(topicSize);
  const event = take(eventSize);
  const metaText = take(metaSize);
  const rest = bytes.subarray(at);
  let meta = {};
  let payload;
  try {
    if (metaText) meta = JSON.parse(metaText);
    payload = encoding === JSON_ENCODING ? JSON.parse(rest.toString('utf8')) : Buffer.from(rest);
  } catch {
    throw new FrameError('binary broadcast push with a payload that is not JSON');
  }
  return {
    join_ref: joinRef || null,
    ref: ref || null,
    topic,
    event: 'broadcast',
    payload: { ...(meta && typeof meta === 'object' ? meta : {}), type: 'broadcast', event, payload },
  };
}

/** A frame for a client of protocol `vsn` (a text, or a Buffer for a 2.0.0 broadcast). */
export function encodeFrame(vsn, frame) {
  if (vsn !== '2.0.0') return JSON.stringify(frame);
  if (frame.event === 'broadcast' && frame.payload?.type === 'broadcast') return encodeBinaryBroadcast(frame);
  return JSON.stringify([frame.join_ref ?? null, frame.ref ?? null, frame.topic, frame.event, frame.payload]);
}

function encodeBinaryBroadcast(frame) {
  const { event, payload, meta } = frame.payload;
  const topic = Buffer.from(frame.topic, 'utf8');
  const userEvent = Buffer.from(String(event), 'utf8');
  const metadata = Buffer.from(meta ? JSON.stringify(meta) : '', 'utf8');
  const binary = Buffer.isBuffer(payload);
  const body = binary ? payload : Buffer.from(JSON.stringify(payload ?? {}), 'utf8');
  if (topic.length > 255 || userEvent.length > 255 || metadata.length > 255) {
    // The binary form cannot carry it; the client also reads array frames.
    return JSON.stringify([null, null, frame.topic, frame.event, frame.payload]);
  }
  const header = Buffer.from([KIND_BROADCAST, topic.length, userEvent.length, metadata.length, binary ? 0 : JSON_ENCODING]);
  return Buffer.concat([header, topic, userEvent, metadata, body]);
}

"""Verification of signed API requests and signaling registrations."""

import base64
import binascii
import hashlib
import re
import time

from cryptography.exceptions import InvalidSignature

from .canonical import CanonicalError, canonical_bytes, parse_json

DEVICE_ID_HEADER = 'X-Quillbay-Device-Id'
TIMESTAMP_HEADER = 'X-Quillbay-Timestamp'
NONCE_HEADER = 'X-Quillbay-Nonce'
SIGNATURE_HEADER = 'X-Quillbay-Signature'
AUTH_HEADERS = (DEVICE_ID_HEADER, TIMESTAMP_HEADER, NONCE_HEADER, SIGNATURE_HEADER)

_TIMESTAMP = re.compile(r'(?:0|[1-9][0-9]*)\Z')
_NONCE = re.compile(r'[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z')
_BASE64_SIGNATURE = re.compile(r'[A-Za-z0-9+/]{86}==\Z')


def now_millis():
    return time.time_ns() // 1_000_000


class AuthError(Exception):
    """A refused request; `revoked` is set when a revoked device proved who it is."""

    def __init__(self, message, revoked=False):
        super().__init__(message)
        self.message = message
        self.revoked = revoked


class BadRequest(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


def body_hash(body):
    """Lower-case hex SHA-256 of the canonical text of a raw JSON body ('' without a body)."""
    if not body:
        return hashlib.sha256(b'').hexdigest()
    try:
        return hashlib.sha256(canonical_bytes(parse_json(body))).hexdigest()
    except CanonicalError as error:
        raise BadRequest('The request body is not valid JSON: %s' % error) from error


def request_string_to_sign(method, path, device_id, timestamp, nonce, digest):
    return ':'.join((method.strip().upper(), path.strip(), device_id, timestamp, nonce, digest))


def registration_text(device_id, timestamp, nonce):
    return 'register:%s:%s:%s' % (device_id, timestamp, nonce)


def decode_signature(text):
    if not isinstance(text, str) or not _BASE64_SIGNATURE.match(text):
        raise AuthError('The request signature is malformed.')
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error as error:
        raise AuthError('The request signature is malformed.') from error


class NonceStore:
    """Nonces seen per device, kept until their timestamp has left the window."""

    def __init__(self, window_ms):
        self.window_ms = window_ms
        self.seen = {}

    def prune(self, now):
        stale = [key for key, expiry in self.seen.items() if expiry < now]
        for key in stale:
            del self.seen[key]

    def used(self, device_id, nonce):
        return (device_id, nonce) in self.seen

    def remember(self, device_id, nonce, timestamp, now):
        self.prune(now)
        self.seen[(device_id, nonce)] = timestamp + self.window_ms

    def dump(self):
        return [[device, nonce, expiry] for (device, nonce), expiry in self.seen.items()]

    def load(self, entries):
        self.seen = {(device, nonce): expiry for device, nonce, expiry in entries}


class Authenticator:
    def __init__(self, devices, window_ms=300_000, clock=now_millis):
        self.devices = devices
        self.window_ms = window_ms
        self.clock = clock
        self.nonces = NonceStore(window_ms)

    def _device(self, device_id):
        device = self.devices.get(device_id)
        if device is None:
            raise AuthError('Unknown device.')
        return device

    def _check_time(self, timestamp, now):
        if abs(now - timestamp) > self.window_ms:
            raise AuthError('The request timestamp is outside the accepted window.')

    def _check_signature(self, device, signature, message):
        try:
            device.public_key.verify(signature, message.encode('utf-8'))
        except (InvalidSignature, UnicodeEncodeError) as error:
            raise AuthError('The request signature is invalid.') from error

    def _finish(self, device, nonce, timestamp, now):
        if device.revoked:
            raise AuthError('This device has been revoked.', revoked=True)
        if self.nonces.used(device.device_id, nonce):
            raise AuthError('The request nonce has already been used.')
        self.nonces.remember(device.device_id, nonce, timestamp, now)
        self.devices.touch(device.device_id, now)
        return device

    def check_request(self, method, raw_path, headers, body):
        """The device that signed this request, or AuthError / BadRequest."""
        values = {}
        for name in AUTH_HEADERS:
            found = headers.getall(name, [])
            if len(found) != 1:
                raise AuthError('Missing authentication header %s.' % name)
            values[name] = found[0]
        device_id = values[DEVICE_ID_HEADER]
        timestamp_text = values[TIMESTAMP_HEADER]
        nonce = values[NONCE_HEADER]
        device = self._device(device_id)
        if not _TIMESTAMP.match(timestamp_text):
            raise AuthError('The request timestamp is malformed.')
        now = self.clock()
        self._check_time(int(timestamp_text), now)
        if not _NONCE.match(nonce):
            raise AuthError('The request nonce is malformed.')
        signature = decode_signature(values[SIGNATURE_HEADER])
        digest = body_hash(body)
        message = request_string_to_sign(method, raw_path, device_id, timestamp_text, nonce, digest)
        self._check_signature(device, signature, message)
        return self._finish(device, nonce, int(timestamp_text), now)

    def check_registration(self, frame):
        """The device that sent this parsed registration frame, or AuthError."""
        if not isinstance(frame, dict) or frame.get('type') != 'register':
            raise AuthError('The first message must be a registration.')
        device_id = frame.get('deviceId')
        timestamp = frame.get('timestamp')
        nonce = frame.get('nonce')
        if not isinstance(device_id, str):
            raise AuthError('The registration has no device id.')
        if isinstance(timestamp, bool) or not isinstance(timestamp, int) or timestamp < 0:
            raise AuthError('The registration timestamp is malformed.')
        if not isinstance(nonce, str) or not _NONCE.match(nonce):
            raise AuthError('The registration nonce is malformed.')
        device = self._device(device_id)
        now = self.clock()
        self._check_time(timestamp, now)
        signature = decode_signature(frame.get('signature'))
        self._check_signature(device, signature, registration_text(device_id, timestamp, nonce))
        return self._finish(device, nonce, timestamp, now)

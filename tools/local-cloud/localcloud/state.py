"""The device table, the test switches and the request log."""

import base64
import binascii
import copy
import hashlib
import json
import os
import tempfile
from dataclasses import dataclass

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

PLATFORMS = ('windows', 'linux', 'macos')


class EnrollmentError(ValueError):
    pass


def load_public_key(text):
    """An Ed25519 public key from SubjectPublicKeyInfo PEM or Base64 of its 32 raw bytes."""
    if not isinstance(text, str) or not text.strip():
        raise EnrollmentError('publicKey must be a PEM or Base64 text.')
    try:
        if text.lstrip().startswith('-----BEGIN'):
            key = serialization.load_pem_public_key(text.encode('ascii'))
        else:
            raw = base64.b64decode(text.strip(), validate=True)
            key = Ed25519PublicKey.from_public_bytes(raw)
    except (ValueError, TypeError, binascii.Error, UnicodeEncodeError) as error:
        raise EnrollmentError('publicKey is not a readable Ed25519 public key.') from error
    if not isinstance(key, Ed25519PublicKey):
        raise EnrollmentError('publicKey is not an Ed25519 key.')
    return key


def raw_public_key(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


@dataclass
class Device:
    device_id: str
    key_id: str
    name: str
    platform: str
    public_key: Ed25519PublicKey
    account: str
    last_seen_at: int | None = None
    revoked: bool = False

    def to_state(self):
        return {
            'deviceId': self.device_id,
            'deviceKeyId': self.key_id,
            'name': self.name,
            'platform': self.platform,
            'publicKey': base64.b64encode(raw_public_key(self.public_key)).decode('ascii'),
            'account': self.account,
            'lastSeenAt': self.last_seen_at,
            'revoked': self.revoked,
        }


def device_from_enrollment(body):
    if not isinstance(body, dict):
        raise EnrollmentError('The enrollment must be a JSON object.')

    def text(name, required=True):
        value = body.get(name)
        if value is None and not required:
            return None
        if not isinstance(value, str):
            raise EnrollmentError('%s must be a text.' % name)
        return value

    device_id = text('deviceId')
    if not device_id:
        raise EnrollmentError('deviceId must not be empty.')
    platform = text('platform')
    if platform not in PLATFORMS:
        raise EnrollmentError('platform must be one of windows, linux, macos.')
    account = text('account')
    if not account:
        raise EnrollmentError('account must not be empty.')
    key = load_public_key(body.get('publicKey'))
    key_id = text('deviceKeyId', required=False)
    if key_id is None:
        key_id = hashlib.sha256(raw_public_key(key)).hexdigest()[:32]
    last_seen = body.get('lastSeenAt')
    if last_seen is not None and (isinstance(last_seen, bool) or not isinstance(last_seen, int) or last_seen < 0):
        raise EnrollmentError('lastSeenAt must be null or a non-negative integer.')
    return Device(device_id, key_id, text('name'), platform, key, account, last_seen,
                  bool(body.get('revoked', False)))


class DeviceTable:
    """Devices in enrollment order; saved to a state file after each change when one is given."""

    def __init__(self, state_path=None):
        self.state_path = state_path
        self.devices = {}
        self.nonce_source = None

    def get(self, device_id):
        return self.devices.get(device_id)

    def enroll(self, device):
        if device.device_id in self.devices:
            raise EnrollmentError('Device %s is already enrolled.' % device.device_id)
        self.devices[device.device_id] = device
        self.save()

    def remove(self, device_id):
        device = self.devices.pop(device_id, None)
        self.save()
        return device

    def revoke(self, device_id):
        device = self.devices.get(device_id)
        if device is None or device.revoked:
            return False
        device.revoked = True
        self.save()
        return True

    def rename(self, device_id, name):
        self.devices[device_id].name = name
        self.save()

    def touch(self, device_id, now):
        self.devices[device_id].last_seen_at = now
        self.save()

    def account_devices(self, account):
        return [d for d in self.devices.values() if d.account == account and not d.revoked]

    def save(self):
        if not self.state_path:
            return
        state = {
            'devices': [d.to_state() for d in self.devices.values()],
            'nonces': self.nonce_source.dump() if self.nonce_source else [],
        }
        folder = os.path.dirname(os.path.abspath(self.state_path))
        handle, temporary = tempfile.mkstemp(prefix='.state-', dir=folder)
        try:
            with os.fdopen(handle, 'w', encoding='utf-8') as out:
                json.dump(state, out, indent=2)
            os.replace(temporary, self.state_path)
        except BaseException:
            os.unlink(temporary)
            raise

    def load(self):
        if not self.state_path or not os.path.exists(self.state_path):
            return
        with open(self.state_path, encoding='utf-8') as source:
            state = json.load(source)
        for entry in state.get('devices', []):
            device = device_from_enrollment(entry)
            self.devices[device.device_id] = device
        if self.nonce_source:
            self.nonce_source.load(state.get('nonces', []))


API_ROUTES = ('list-devices', 'rename-device', 'remove-devices', 'ice-servers')
SIGNALING_ROUTE = 'signaling'
RELAY_ROUTE = 'relay'
RELAY_KINDS = ('offer', 'answer', 'candidate')


class SwitchError(ValueError):
    pass


class Switches:
    """Misbehaviour set through the control endpoint: one behaviour per route."""

    def __init__(self):
        self.behaviours = {}

    def set(self, body):
        if not isinstance(body, dict) or not isinstance(body.get('route'), str):
            raise SwitchError('A switch needs a route.')
        route = body['route']
        if route not in API_ROUTES and route not in (SIGNALING_ROUTE, RELAY_ROUTE):
            raise SwitchError('Unknown route %s.' % route)
        behaviour = {k: v for k, v in body.items() if k != 'route'}
        if not behaviour:
            self.behaviours.pop(route, None)
            return
        if route == SIGNALING_ROUTE:
            _check_script(behaviour)
        elif route == RELAY_ROUTE:
            _check_relay(behaviour)
        else:
            _check_api_behaviour(route, behaviour)
        self.behaviours[route] = behaviour

    def clear(self):
        self.behaviours.clear()

    def api(self, route):
        return self.behaviours.get(route)

    def swallows(self, kind):
        """Whether relayed frames of this kind are dropped instead of delivered."""
        return kind in self.behaviours.get(RELAY_ROUTE, {}).get('swallow', ())

    def impersonation_partner(self, sender_id):
        """Where a frame from this device to a device that does not exist goes, if anywhere."""
        pair = self.behaviours.get(RELAY_ROUTE, {}).get('impersonate')
        if pair is None:
            return None
        if sender_id == pair['by']:
            return pair['of']
        if sender_id == pair['of']:
            return pair['by']
        return None

    def take_signaling_script(self, device_id):
        """The scripted answer for this registration, if one applies; counts down `sessions`."""
        behaviour = self.behaviours.get(SIGNALING_ROUTE)
        if behaviour is None:
            return None
        target = behaviour.get('deviceId')
        if target is not None and target != device_id:
            return None
        remaining = behaviour.get('sessions')
        if remaining is not None:
            if remaining <= 1:
                del self.behaviours[SIGNALING_ROUTE]
            else:
                behaviour['sessions'] = remaining - 1
        return copy.deepcopy(behaviour['script'])


_API_FIELDS = {'status', 'body', 'contentType', 'hang', 'endless', 'trickleMs', 'expiresInMs', 'emptyList',
               'nullUsername'}
_ICE_ONLY = {'expiresInMs', 'emptyList', 'nullUsername'}


def _check_relay(behaviour):
    unknown = set(behaviour) - {'swallow', 'impersonate'}
    if unknown:
        raise SwitchError('Unknown switch fields: %s.' % ', '.join(sorted(unknown)))
    if 'swallow' in behaviour:
        kinds = behaviour['swallow']
        if not isinstance(kinds, list) or not kinds or not all(k in RELAY_KINDS for k in kinds):
            raise SwitchError('swallow takes a list of: %s.' % ', '.join(RELAY_KINDS))
    if 'impersonate' in behaviour:
        pair = behaviour['impersonate']
        if (not isinstance(pair, dict) or set(pair) != {'by', 'of'} or
                not all(isinstance(v, str) and v for v in pair.values()) or pair['by'] == pair['of']):
            raise SwitchError('impersonate takes {"by": device id, "of": another device id}.')


def _check_api_behaviour(route, behaviour):
    unknown = set(behaviour) - _API_FIELDS
    if unknown:
        raise SwitchError('Unknown switch fields: %s.' % ', '.join(sorted(unknown)))
    if route != 'ice-servers' and set(behaviour) & _ICE_ONLY:
        raise SwitchError('Only the ice-servers route has ICE switches.')
    status = behaviour.get('status')
    if status is not None and (isinstance(status, bool) or not isinstance(status, int) or not 100 <= status <= 999):
        raise SwitchError('status must be a three-digit number.')
    if 'body' in behaviour and behaviour['body'] is not None and not isinstance(behaviour['body'], str):
        raise SwitchError('body must be a text or null.')
    if 'body' in behaviour and status is None:
        raise SwitchError('A canned body needs a status.')
    trickle = behaviour.get('trickleMs')
    if trickle is not None and (isinstance(trickle, bool) or not isinstance(trickle, int) or trickle < 0):
        raise SwitchError('trickleMs must be a number of milliseconds.')
    expires = behaviour.get('expiresInMs')
    if expires is not None and (isinstance(expires, bool) or not isinstance(expires, int)):
        raise SwitchError('expiresInMs must be an integer.')


_ACTIONS = {'registered', 'send', 'close', 'ping', 'binary', 'unanswerablePings', 'peerList'}


def _check_script(behaviour):
    unknown = set(behaviour) - {'script', 'sessions', 'deviceId'}
    if unknown:
        raise SwitchError('Unknown switch fields: %s.' % ', '.join(sorted(unknown)))
    script = behaviour.get('script')
    if not isinstance(script, list):
        raise SwitchError('A signaling switch needs a script (a list of actions).')
    for action in script:
        if not isinstance(action, dict) or len(set(action) & _ACTIONS) != 1:
            raise SwitchError('Each action has exactly one of: %s.' % ', '.join(sorted(_ACTIONS)))
        if 'send' in action and not isinstance(action['send'], str):
            raise SwitchError('send takes a text.')
        if 'close' in action:
            code = action['close']
            if code is not None and (isinstance(code, bool) or not isinstance(code, int)):
                raise SwitchError('close takes a code or null.')
        for counted in ('unanswerablePings', 'peerList'):
            if counted in action:
                count = action[counted]
                if isinstance(count, bool) or not isinstance(count, int) or count < 1:
                    raise SwitchError('%s takes a positive count.' % counted)
    sessions = behaviour.get('sessions')
    if sessions is not None and (isinstance(sessions, bool) or not isinstance(sessions, int) or sessions < 1):
        raise SwitchError('sessions must be a positive integer.')


class RequestLog:
    """API requests as received, for tests that count requests."""

    def __init__(self):
        self.entries = []

    def add(self, method, path):
        entry = {'method': method, 'path': path, 'deviceId': None, 'status': None, 'body': None}
        self.entries.append(entry)
        return entry

    def clear(self):
        self.entries.clear()

"""The HTTPS API: device list, rename, removal and ICE servers, each signed."""

import asyncio
import base64
import hashlib
import hmac
import json
from urllib.parse import unquote_to_bytes

from aiohttp import web

from .auth import AuthError, BadRequest
from .canonical import CanonicalError, parse_json

DEVICES_PATH = '/api/v1/devices'
REMOVE_PATH = '/api/v1/devices/remove'
ICE_PATH = '/api/v1/ice-servers'
SIGNALING_PATH = '/api/v1/signaling'


def json_response(status, body):
    return web.Response(status=status, text=json.dumps(body, ensure_ascii=False, separators=(',', ':')),
                        content_type='application/json')


def message_response(status, message):
    return json_response(status, {'message': message})


def match_route(method, path):
    """(route, device id or None) for a raw path, or an error response."""
    routes = {DEVICES_PATH: {'GET': 'list-devices'},
              REMOVE_PATH: {'POST': 'remove-devices'},
              ICE_PATH: {'GET': 'ice-servers'}}
    if path in routes:
        route = routes[path].get(method)
        if route is None and not (path == REMOVE_PATH and method == 'PATCH'):
            return None, None, message_response(405, 'Method not allowed.')
        if route is not None:
            return route, None, None
    prefix = DEVICES_PATH + '/'
    if path.startswith(prefix) and '/' not in path[len(prefix):]:
        if method != 'PATCH':
            return None, None, message_response(405, 'Method not allowed.')
        try:
            device_id = unquote_to_bytes(path[len(prefix):]).decode('utf-8')
        except UnicodeDecodeError:
            return None, None, message_response(404, 'Device not found.')
        return 'rename-device', device_id, None
    return None, None, message_response(404, 'Not found.')


async def endless_response(request):
    """A 200 answer whose JSON body never ends: chunks are written until the client goes away."""
    response = web.StreamResponse(status=200)
    response.content_type = 'application/json'
    await response.prepare(request)
    chunk = b'0,' * 32768
    try:
        await response.write(b'{"devices":[')
        # Writes to a lost connection do not fail, and a write that the socket
        # takes at once does not yield: both are checked for each chunk.
        while request.transport is not None and not request.transport.is_closing():
            await response.write(chunk)
            await asyncio.sleep(0)
    except (ConnectionError, RuntimeError):
        pass
    return response


async def trickled_response(request, answer, interval_ms):
    """`answer` with its length announced, its body written one byte every `interval_ms`."""
    body = answer.body or b''
    response = web.StreamResponse(status=answer.status)
    response.content_type = answer.content_type
    response.content_length = len(body)
    await response.prepare(request)
    try:
        for i in range(len(body)):
            if request.transport is None or request.transport.is_closing():
                break
            await asyncio.sleep(interval_ms / 1000)
            await response.write(body[i:i + 1])
    except (ConnectionError, RuntimeError):
        pass
    return response


def turn_credentials(secret, username):
    """coturn's time-limited credential (use-auth-secret): Base64 of HMAC-SHA1 over the user name."""
    digest = hmac.new(secret.encode('utf-8'), username.encode('utf-8'), hashlib.sha1).digest()
    return base64.b64encode(digest).decode('ascii')


class Api:
    def __init__(self, config, devices, authenticator, switches, hub, log):
        self.config = config
        self.devices = devices
        self.authenticator = authenticator
        self.switches = switches
        self.hub = hub
        self.log = log

    async def dispatch(self, request):
        raw_path = request.raw_path
        path = raw_path.split('?', 1)[0]
        if path == SIGNALING_PATH and request.method == 'GET':
            return await self.hub.handle(request)
        entry = self.log.add(request.method, raw_path)
        behaviour = {}
        response = await self._answer(request, raw_path, path, entry, behaviour)
        entry['status'] = response.status
        if 'trickleMs' in behaviour:
            return await trickled_response(request, response, behaviour['trickleMs'])
        return response

    async def _answer(self, request, raw_path, path, entry, behaviour):
        """The answer; `behaviour` gets the route's switch once the request is authenticated."""
        route, device_id, refusal = match_route(request.method, path)
        if refusal is not None:
            return refusal
        body = await request.read()
        try:
            device = self.authenticator.check_request(request.method, raw_path, request.headers, body)
        except AuthError as error:
            return message_response(401, error.message)
        except BadRequest as error:
            return message_response(400, error.message)
        entry['deviceId'] = device.device_id

        behaviour.update(self.switches.api(route) or {})
        if behaviour.get('hang'):
            await asyncio.Event().wait()
        if behaviour.get('endless'):
            return await endless_response(request)
        if 'status' in behaviour:
            text = behaviour.get('body')
            if text is None:
                return web.Response(status=behaviour['status'])
            return web.Response(status=behaviour['status'], body=text.encode('utf-8'),
                                content_type=behaviour.get('contentType', 'application/json'))

        if route == 'list-devices':
            return self._list(device)
        if route == 'ice-servers':
            return self._ice_servers(device, behaviour)
        try:
            parsed = parse_json(body)
        except CanonicalError as error:
            return message_response(400, 'The request body is not valid JSON: %s' % error)
        entry['body'] = parsed
        if route == 'rename-device':
            return await self._rename(device, device_id, parsed)
        return await self._remove(device, parsed)

    def _list(self, device):
        return json_response(200, {'devices': [
            {'deviceId': d.device_id, 'name': d.name, 'platform': d.platform,
             'lastSeenAt': d.last_seen_at, 'current': d.device_id == device.device_id}
            for d in self.devices.account_devices(device.account)]})

    async def _rename(self, device, target_id, body):
        if not isinstance(body, dict) or not isinstance(body.get('name'), str):
            return message_response(400, 'The new name must be a text.')
        target = self.devices.get(target_id)
        if target is None or target.revoked or target.account != device.account:
            return message_response(404, 'Device not found.')
        name = body['name'].strip()
        try:
            name.encode('utf-8')
        except UnicodeEncodeError:
            return message_response(400, 'The new name is not valid Unicode.')
        if not name:
            return message_response(400, 'The device name must not be empty.')
        self.devices.rename(target_id, name)
        await self.hub.announce(device.account)
        return json_response(200, {'deviceId': target_id, 'name': name})

    async def _remove(self, device, body):
        ids = body.get('deviceIds') if isinstance(body, dict) else None
        if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
            return message_response(400, 'deviceIds must be a list of texts.')
        if not ids:
            return message_response(400, 'At least one device must be selected.')
        revoked = []
        for target_id in ids:
            target = self.devices.get(target_id)
            if target is not None and target.account == device.account and self.devices.revoke(target_id):
                revoked.append(target_id)
        for target_id in revoked:
            await self.hub.device_gone(self.devices.get(target_id))
        return json_response(200, {'revokedDeviceIds': revoked})

    def _ice_servers(self, device, behaviour):
        now = self.authenticator.clock()
        expires_at = now + behaviour.get('expiresInMs', self.config.ice_ttl_seconds * 1000)
        servers = [{'urls': list(self.config.stun_urls)}] if self.config.stun_urls else []
        if self.config.turn_urls and self.config.turn_secret:
            username = '%d:%s' % (max(expires_at, 0) // 1000, device.device_id)
            servers.append({'urls': list(self.config.turn_urls), 'username': username,
                            'credential': turn_credentials(self.config.turn_secret, username)})
        if behaviour.get('nullUsername'):
            for server in servers:
                server['username'] = None
        if behaviour.get('emptyList'):
            servers = []
        return json_response(200, {'iceServers': servers, 'expiresAt': max(expires_at, 0)})

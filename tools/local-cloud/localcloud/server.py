"""Assembly of the local cloud: the TLS site (API and signaling) and the control site."""

import asyncio
import json
import socket
import ssl
from dataclasses import dataclass, field

from aiohttp import web

from .api import Api, json_response, message_response
from .auth import Authenticator, now_millis
from .canonical import CanonicalError, parse_json
from .signaling import SignalingHub
from .state import DeviceTable, EnrollmentError, RequestLog, SwitchError, Switches, device_from_enrollment


@dataclass
class Config:
    cert_path: str
    key_path: str
    host: str = '127.0.0.1'
    port: int = 0
    control_port: int = 0
    state_path: str | None = None
    window_ms: int = 300_000
    ice_ttl_seconds: int = 86_400
    stun_urls: list = field(default_factory=list)
    turn_urls: list = field(default_factory=list)
    turn_secret: str | None = None
    ping_interval: float = 15.0
    pong_timeout: float | None = None  # half the ping interval


class Control:
    """Plain HTTP on the loopback address, for tests and development only."""

    def __init__(self, devices, switches, hub, log):
        self.devices = devices
        self.switches = switches
        self.hub = hub
        self.log = log

    def routes(self):
        return [
            web.get('/devices', self.list_devices),
            web.post('/devices', self.enroll),
            web.post('/devices/revoke', self.revoke),
            web.post('/devices/remove', self.remove),
            web.post('/switches', self.set_switch),
            web.delete('/switches', self.clear_switches),
            web.get('/requests', self.requests),
            web.delete('/requests', self.clear_requests),
        ]

    async def _body(self, request):
        try:
            return parse_json(await request.read())
        except CanonicalError as error:
            raise web.HTTPBadRequest(text=json.dumps({'message': str(error)}),
                                     content_type='application/json') from error

    async def list_devices(self, request):
        devices = []
        for device in self.devices.devices.values():
            entry = device.to_state()
            entry['online'] = self.hub.online(device.device_id)
            entry['pongs'] = self.hub.pongs(device.device_id)
            devices.append(entry)
        return json_response(200, {'devices': devices})

    async def enroll(self, request):
        body = await self._body(request)
        try:
            device = device_from_enrollment(body)
            self.devices.enroll(device)
        except EnrollmentError as error:
            status = 409 if 'already enrolled' in str(error) else 400
            return message_response(status, str(error))
        return json_response(201, {'deviceId': device.device_id, 'deviceKeyId': device.key_id})

    async def _target(self, request):
        body = await self._body(request)
        device_id = body.get('deviceId') if isinstance(body, dict) else None
        device = self.devices.get(device_id) if isinstance(device_id, str) else None
        if device is None:
            raise web.HTTPNotFound(text=json.dumps({'message': 'Unknown device.'}),
                                   content_type='application/json')
        return device

    async def revoke(self, request):
        device = await self._target(request)
        self.devices.revoke(device.device_id)
        await self.hub.device_gone(device)
        return json_response(200, {'deviceId': device.device_id})

    async def remove(self, request):
        device = await self._target(request)
        self.devices.remove(device.device_id)
        await self.hub.device_gone(device)
        return json_response(200, {'deviceId': device.device_id})

    async def set_switch(self, request):
        try:
            self.switches.set(await self._body(request))
        except SwitchError as error:
            return message_response(400, str(error))
        return json_response(200, self.switches.behaviours)

    async def clear_switches(self, request):
        self.switches.clear()
        return json_response(200, {})

    async def requests(self, request):
        return json_response(200, {'requests': self.log.entries})

    async def clear_requests(self, request):
        self.log.clear()
        return json_response(200, {})


def _listening_socket(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


class LocalCloud:
    def __init__(self, config, clock=now_millis):
        self.config = config
        self.devices = DeviceTable(config.state_path)
        self.authenticator = Authenticator(self.devices, config.window_ms, clock)
        self.devices.nonce_source = self.authenticator.nonces
        self.devices.load()
        self.switches = Switches()
        self.log = RequestLog()
        self.hub = SignalingHub(self.devices, self.authenticator, self.switches, config.ping_interval,
                               config.pong_timeout)
        self.api = Api(config, self.devices, self.authenticator, self.switches, self.hub, self.log)
        self.control = Control(self.devices, self.switches, self.hub, self.log)
        self.runners = []
        self.port = None
        self.control_port = None

    async def start(self):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_2
        tls.load_cert_chain(self.config.cert_path, self.config.key_path)

        app = web.Application()
        app.router.add_route('*', '/{tail:.*}', self.api.dispatch)
        app.on_shutdown.append(lambda _: self.hub.close_all())
        control_app = web.Application()
        control_app.add_routes(self.control.routes())

        api_socket = _listening_socket(self.config.host, self.config.port)
        control_socket = _listening_socket(self.config.host, self.config.control_port)
        for application, sock, context in ((app, api_socket, tls), (control_app, control_socket, None)):
            runner = web.AppRunner(application, access_log=None, handle_signals=False)
            await runner.setup()
            await web.SockSite(runner, sock, ssl_context=context, shutdown_timeout=0.5).start()
            self.runners.append(runner)
        self.port = api_socket.getsockname()[1]
        self.control_port = control_socket.getsockname()[1]

    def ready_line(self):
        return json.dumps({'ready': True, 'port': self.port, 'controlPort': self.control_port})

    async def stop(self):
        for runner in reversed(self.runners):
            await runner.cleanup()
        self.runners.clear()


async def serve(config, watch_stdin=False):
    """Run until SIGTERM or SIGINT (or the end of standard input when asked)."""
    import signal
    import sys

    try:
        cloud = LocalCloud(config)
        await cloud.start()
    except (OSError, ssl.SSLError, ValueError) as error:
        print('[local-cloud] could not start: %s' % error, file=sys.stderr)
        return 1
    print(cloud.ready_line(), flush=True)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    if watch_stdin:
        # The parent holds the other end of our standard input: its end means the parent is gone.
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

        async def watch():
            while await reader.read(4096):
                pass
            stop.set()
        loop.create_task(watch())
    await stop.wait()
    await cloud.stop()
    return 0

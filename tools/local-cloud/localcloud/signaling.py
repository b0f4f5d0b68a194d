"""The signaling server: signed registration, online lists and relay."""

import asyncio
import json
import socket
import struct
import sys

from aiohttp import WSCloseCode, WSMsgType, web

from .auth import AuthError
from .canonical import CanonicalError, parse_json

REVOKED_CLOSE_CODE = 4003
REGISTRATION_WAIT_SECONDS = 30
RELAY_TYPES = ('offer', 'answer', 'candidate')


def made_up_peer_list(count):
    """An online-peer-list of `count` devices that exist nowhere, as one compact text."""
    peers = [{'deviceId': 'made-up-%d' % i, 'name': 'Made-up device %d' % i, 'platform': 'linux'}
             for i in range(count)]
    return json.dumps({'type': 'online-peer-list', 'peers': peers}, separators=(',', ':'))


class Heartbeat:
    """Pings the client every `interval` seconds. When nothing at all comes back within
    `timeout` seconds of a ping, the connection is dropped."""

    def __init__(self, ws, transport, interval, timeout):
        self.ws = ws
        self.transport = transport
        self.interval = interval
        self.timeout = timeout
        self.pongs = 0
        self._heard = asyncio.Event()
        self._task = asyncio.get_running_loop().create_task(self._run())

    def heard(self, msg):
        """Notes a message that the server has read."""
        if msg.type == WSMsgType.PONG:
            self.pongs += 1
        self._heard.set()

    def stop(self):
        self._task.cancel()

    async def _run(self):
        try:
            while not self.ws.closed:
                await asyncio.sleep(self.interval)
                self._heard.clear()
                await self.ws.ping()
                try:
                    await asyncio.wait_for(self._heard.wait(), self.timeout)
                except asyncio.TimeoutError:
                    self.transport.close()
                    return
        except (ConnectionError, RuntimeError):
            pass


class Session:
    def __init__(self, ws, device_id, heartbeat=None):
        self.ws = ws
        self.device_id = device_id
        self.heartbeat = heartbeat
        self.lock = asyncio.Lock()
        self.closing = None

    def close_later(self, code, reason):
        """Close from another task; the session's handler waits for it before it returns."""
        if self.closing is None:
            self.closing = asyncio.get_running_loop().create_task(self.ws.close(code=code, message=reason))

    async def send(self, message):
        async with self.lock:
            if not self.ws.closed:
                await self.ws.send_str(json.dumps(message, ensure_ascii=False, separators=(',', ':')))


class SignalingHub:
    def __init__(self, devices, authenticator, switches, ping_interval, pong_timeout=None):
        self.devices = devices
        self.authenticator = authenticator
        self.switches = switches
        self.ping_interval = ping_interval
        self.pong_timeout = ping_interval / 2 if pong_timeout is None else pong_timeout
        self.sessions = {}

    def online(self, device_id):
        return device_id in self.sessions

    def pongs(self, device_id):
        """Pongs read on the device's registered session."""
        session = self.sessions.get(device_id)
        return session.heartbeat.pongs if session is not None and session.heartbeat is not None else 0

    @staticmethod
    async def _receive(ws, heartbeat, timeout=None):
        """The next message that is neither a ping (answered here) nor a pong."""
        while True:
            msg = await ws.receive(timeout=timeout)
            heartbeat.heard(msg)
            if msg.type == WSMsgType.PING:
                await ws.pong(msg.data)
            elif msg.type != WSMsgType.PONG:
                return msg

    def peer_list(self, device):
        peers = [
            {'deviceId': d.device_id, 'name': d.name, 'platform': d.platform}
            for d in self.devices.account_devices(device.account)
            if d.device_id != device.device_id and d.device_id in self.sessions
        ]
        return {'type': 'online-peer-list', 'peers': peers}

    async def _send_quietly(self, session, message):
        try:
            await session.send(message)
        except (ConnectionError, RuntimeError, UnicodeEncodeError):
            pass

    async def announce(self, account):
        """A fresh online list to every online device of the account."""
        for device in self.devices.account_devices(account):
            session = self.sessions.get(device.device_id)
            if session is not None:
                await self._send_quietly(session, self.peer_list(device))

    async def join(self, device, session):
        earlier = self.sessions.get(device.device_id)
        self.sessions[device.device_id] = session
        if earlier is not None:
            earlier.close_later(WSCloseCode.OK, b'replaced by a newer session')
        await self.announce(device.account)

    async def leave(self, device, session):
        if self.sessions.get(device.device_id) is session:
            del self.sessions[device.device_id]
            await self.announce(device.account)

    async def device_gone(self, device):
        """After a removal or revocation: close its session with the revocation code."""
        session = self.sessions.pop(device.device_id, None)
        if session is not None:
            session.close_later(REVOKED_CLOSE_CODE, b'device revoked')
        await self.announce(device.account)

    async def relay(self, sender, text):
        try:
            frame = parse_json(text.encode('utf-8', 'surrogatepass'))
        except CanonicalError:
            return
        if not isinstance(frame, dict) or frame.get('type') not in RELAY_TYPES:
            return
        kind = frame['type']
        recipient_id = frame.get('to')
        payload = frame.get('payload')
        if kind == 'candidate':
            if not isinstance(payload, dict) or not isinstance(payload.get('candidate'), str):
                return
        elif not isinstance(payload, str):
            return
        if not isinstance(recipient_id, str) or recipient_id == sender.device_id:
            return
        recipient = self.devices.get(recipient_id)
        if recipient is None:
            # As a hostile server could: the impersonating device speaks for
            # devices that exist nowhere, and hears what is said to them.
            partner = self.switches.impersonation_partner(sender.device_id)
            session = self.sessions.get(partner) if partner is not None else None
            if session is not None:
                await self._send_quietly(session, {'type': kind, 'from': recipient_id, 'payload': payload})
            return
        session = self.sessions.get(recipient_id)
        if session is None or recipient.account != sender.account:
            return
        if self.switches.swallows(kind):
            return
        await self._send_quietly(session, {'type': kind, 'from': sender.device_id, 'payload': payload})

    async def close_all(self):
        sessions = list(self.sessions.values())
        self.sessions.clear()
        for session in sessions:
            session.close_later(WSCloseCode.GOING_AWAY, b'server shutting down')
        await asyncio.gather(*(s.closing for s in sessions), return_exceptions=True)

    async def handle(self, request):
        # Pings and pongs are handled here, so that pongs can be counted.
        ws = web.WebSocketResponse(autoping=False, timeout=2.0, compress=False)
        await ws.prepare(request)
        heartbeat = Heartbeat(ws, request.transport, self.ping_interval, self.pong_timeout)
        try:
            return await self._handle(ws, heartbeat)
        finally:
            heartbeat.stop()

    async def _handle(self, ws, heartbeat):
        try:
            msg = await self._receive(ws, heartbeat, timeout=REGISTRATION_WAIT_SECONDS)
        except asyncio.TimeoutError:
            await ws.close(code=WSCloseCode.POLICY_VIOLATION, message=b'no registration')
            return ws
        if msg.type != WSMsgType.TEXT:
            await ws.close(code=WSCloseCode.POLICY_VIOLATION, message=b'registration expected')
            return ws
        try:
            try:
                frame = parse_json(msg.data.encode('utf-8', 'surrogatepass'))
            except CanonicalError as error:
                raise AuthError('The registration is not valid JSON.') from error
            device = self.authenticator.check_registration(frame)
        except AuthError as error:
            if error.revoked:
                await ws.close(code=REVOKED_CLOSE_CODE, message=b'device revoked')
            else:
                session = Session(ws, None)
                await self._send_quietly(session, {'type': 'error', 'message': error.message})
                await ws.close(code=WSCloseCode.POLICY_VIOLATION, message=b'registration refused')
            return ws

        session = Session(ws, device.device_id, heartbeat)
        try:
            await self._run(device, session)
        finally:
            await self.leave(device, session)
            if session.closing is not None:
                await asyncio.shield(session.closing)
        return ws

    async def _register(self, device, session):
        await session.send({'type': 'registered'})
        if self.devices.get(device.device_id) is not device or device.revoked:
            # Removed while registering: it must not come online.
            session.close_later(REVOKED_CLOSE_CODE, b'device revoked')
            return
        await self.join(device, session)

    async def _run(self, device, session):
        ws = session.ws
        script = self.switches.take_signaling_script(device.device_id)
        if script is None:
            await self._register(device, session)
        else:
            for action in script:
                if 'registered' in action:
                    await self._register(device, session)
                elif 'send' in action:
                    async with session.lock:
                        await ws.send_str(action['send'])
                elif 'binary' in action:
                    async with session.lock:
                        await ws.send_bytes(str(action['binary']).encode('utf-8'))
                elif 'ping' in action:
                    async with session.lock:
                        await ws.ping(str(action['ping']).encode('utf-8'))
                elif 'close' in action:
                    await self._scripted_close(session, action['close'], action.get('reason', ''))
                    return
                elif 'peerList' in action:
                    async with session.lock:
                        await ws.send_str(made_up_peer_list(action['peerList']))
                elif 'unanswerablePings' in action:
                    await self._unanswerable_pings(session, int(action['unanswerablePings']))
                    return
        registered = self.sessions.get(device.device_id) is session
        while True:
            msg = await self._receive(ws, session.heartbeat)
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED):
                break
            if msg.type == WSMsgType.TEXT and registered and self.sessions.get(device.device_id) is session:
                await self.relay(device, msg.data)
            elif msg.type == WSMsgType.ERROR:
                print('[local-cloud] signaling connection failed: %s' % ws.exception(), file=sys.stderr)

    async def _unanswerable_pings(self, session, count):
        """Stops reading, sends pings in batches of `count` until the client stops taking them
        while some are still waiting here (its pongs have backed up), then resets the
        connection. The reset usually meets the client in its pending pong write, but it may
        meet its next read first: that order is up to the kernel."""
        ws = session.ws
        transport = ws._req.transport
        sock = transport.get_extra_info('socket')
        # Keep as little of the client's pongs as possible.
        transport.set_read_buffer_limits(high=0, low=0)
        transport.pause_reading()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        ping = b'\x89\x7d' + b'p' * 125  # FIN, ping, 125 bytes, unmasked
        async with session.lock:
            for _ in range(20):
                transport.write(ping * count)
                # Still for a second: a client that is only slow to be scheduled
                # (a loaded machine) moves again well within that.
                last, still = transport.get_write_buffer_size(), 0
                while still < 20:
                    await asyncio.sleep(0.05)
                    now = transport.get_write_buffer_size()
                    still = still + 1 if now == last else 0
                    last = now
                # A client whose buffers took every ping has written every pong:
                # none of them is pending yet.
                if last > 0:
                    break
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        transport.abort()

    async def _scripted_close(self, session, code, reason):
        ws = session.ws
        if code is None:
            # A Close frame without a status code: aiohttp always writes one, so send the frame by hand.
            async with session.lock:
                await ws._writer._send_frame(b'', WSMsgType.CLOSE)
                ws._closed = True
            try:
                await asyncio.wait_for(ws._reader.read(), 2.0)
            except Exception:
                pass
            ws._req.transport.close()
        else:
            await ws.close(code=code, message=str(reason).encode('utf-8'))

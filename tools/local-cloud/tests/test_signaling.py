import asyncio
import json
import unittest

import aiohttp
from aiohttp import WSMsgType

from support import TestDevice, client_tls, make_cloud, now_ms

SIGNALING = '/api/v1/signaling'


class SignalingCase(unittest.IsolatedAsyncioTestCase):
    ping_interval = 30.0

    async def asyncSetUp(self):
        self.cloud = make_cloud(ping_interval=self.ping_interval)
        await self.cloud.start()
        self.http = aiohttp.ClientSession()
        self.a = TestDevice('device-a', name='Alpha')
        self.b = TestDevice('device-b', name='Beta', platform='windows')
        self.c = TestDevice('device-c', account='account-2')
        for device in (self.a, self.b, self.c):
            await self.control('POST', '/devices', device.enrollment())

    async def asyncTearDown(self):
        await self.http.close()
        await self.cloud.stop()

    async def control(self, method, path, body=None):
        async with self.http.request(method, 'http://127.0.0.1:%d%s' % (self.cloud.control_port, path),
                                     json=body) as response:
            self.assertLess(response.status, 300, await response.text())
            return await response.json()

    async def connect(self, device=None, frame=None, autoping=True):
        ws = await self.http.ws_connect('wss://localhost:%d%s' % (self.cloud.port, SIGNALING), ssl=client_tls(),
                                        autoping=autoping, autoclose=False)
        await ws.send_str(json.dumps(frame if frame is not None else device.registration()))
        return ws

    async def register(self, device):
        ws = await self.connect(device)
        self.assertEqual(await self.next_json(ws), {'type': 'registered'})
        return ws

    async def next_json(self, ws, timeout=5.0):
        msg = await ws.receive(timeout=timeout)
        self.assertEqual(msg.type, WSMsgType.TEXT, msg)
        return json.loads(msg.data)

    async def peers(self, ws):
        message = await self.next_json(ws)
        self.assertEqual(message['type'], 'online-peer-list')
        return [p['deviceId'] for p in message['peers']]

    async def assert_silent(self, ws, seconds=0.3):
        # A deadline for the whole wait: answered pings restart the per-read time-out.
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(ws.receive(), seconds)


class RegistrationAndRelayTest(SignalingCase):
    async def test_online_lists_follow_joins_renames_and_leaves(self):
        a = await self.register(self.a)
        self.assertEqual(await self.peers(a), [])
        b = await self.register(self.b)
        self.assertEqual(await self.peers(b), ['device-a'])
        message = await self.next_json(a)
        self.assertEqual(message, {'type': 'online-peer-list',
                                   'peers': [{'deviceId': 'device-b', 'name': 'Beta', 'platform': 'windows'}]})
        c = await self.register(self.c)  # another account: nobody here hears of it
        self.assertEqual(await self.peers(c), [])
        await self.assert_silent(a, 0.1)

        headers, data = self.a.sign('PATCH', '/api/v1/devices/device-b', {'name': 'Gamma'})
        async with self.http.patch('https://localhost:%d/api/v1/devices/device-b' % self.cloud.port,
                                   headers=headers, data=data, ssl=client_tls()) as response:
            self.assertEqual(response.status, 200)
        self.assertEqual((await self.next_json(a))['peers'][0]['name'], 'Gamma')
        self.assertEqual(await self.peers(b), ['device-a'])

        await b.close()
        self.assertEqual(await self.peers(a), [])
        self.assertEqual((await self.control('GET', '/devices'))['devices'][0]['online'], True)
        for ws in (a, c):
            await ws.close()

    async def test_relay_sets_from_and_drops_frames_for_absent_devices(self):
        a = await self.register(self.a)
        await self.peers(a)
        b = await self.register(self.b)
        await self.peers(b)
        await self.peers(a)
        c = await self.register(self.c)
        await self.peers(c)

        candidate = {'candidate': 'candidate:1 1 UDP 1 127.0.0.1 5000 typ host', 'sdpMid': None,
                     'sdpMlineIndex': 0, 'usernameFragment': None}
        dropped = [
            {'type': 'offer', 'to': 'device-x', 'payload': 'v=0'},        # not enrolled
            {'type': 'offer', 'to': 'device-c', 'payload': 'v=0'},        # other account
            {'type': 'offer', 'to': 'device-a', 'payload': 'v=0'},        # itself
            {'type': 'offer', 'to': 'device-b', 'payload': {'sdp': 1}},   # payload of the wrong kind
            {'type': 'hello', 'to': 'device-b', 'payload': 'x'},
        ]
        for frame in dropped:
            await a.send_str(json.dumps(frame))
        await a.send_str('not json')
        await a.send_str(json.dumps({'type': 'offer', 'to': 'device-b', 'from': 'device-c', 'payload': 'v=0 a'}))
        await a.send_str(json.dumps({'type': 'candidate', 'to': 'device-b', 'payload': candidate}))
        await b.send_str(json.dumps({'type': 'answer', 'to': 'device-a', 'payload': 'v=0 b'}))

        self.assertEqual(await b.receive_str(timeout=5), '{"type":"offer","from":"device-a","payload":"v=0 a"}')
        self.assertEqual(await self.next_json(b), {'type': 'candidate', 'from': 'device-a', 'payload': candidate})
        self.assertEqual(await self.next_json(a), {'type': 'answer', 'from': 'device-b', 'payload': 'v=0 b'})
        await self.assert_silent(b, 0.1)
        await self.assert_silent(c, 0.1)

        # Offline now: frames for b are dropped, and a hears that b left.
        await b.close()
        self.assertEqual(await self.peers(a), [])
        await a.send_str(json.dumps({'type': 'offer', 'to': 'device-b', 'payload': 'late'}))
        b = await self.register(self.b)
        self.assertEqual(await self.peers(b), ['device-a'])
        await self.assert_silent(b, 0.2)
        for ws in (a, b, c):
            await ws.close()

    async def test_relay_switch_swallows_the_chosen_kinds(self):
        a = await self.register(self.a)
        await self.peers(a)
        b = await self.register(self.b)
        await self.peers(b)
        await self.peers(a)
        candidate = {'candidate': 'candidate:1 1 UDP 1 127.0.0.1 5000 typ host'}

        await self.control('POST', '/switches', {'route': 'relay', 'swallow': ['offer']})
        await a.send_str(json.dumps({'type': 'offer', 'to': 'device-b', 'payload': 'v=0 swallowed'}))
        await a.send_str(json.dumps({'type': 'candidate', 'to': 'device-b', 'payload': candidate}))
        self.assertEqual(await self.next_json(b), {'type': 'candidate', 'from': 'device-a', 'payload': candidate})
        await self.assert_silent(b, 0.2)

        await self.control('POST', '/switches', {'route': 'relay'})
        await a.send_str(json.dumps({'type': 'offer', 'to': 'device-b', 'payload': 'v=0 delivered'}))
        self.assertEqual(await self.next_json(b), {'type': 'offer', 'from': 'device-a', 'payload': 'v=0 delivered'})
        for ws in (a, b):
            await ws.close()

    async def test_relay_switch_impersonates_devices_that_do_not_exist(self):
        a = await self.register(self.a)
        await self.peers(a)
        b = await self.register(self.b)
        await self.peers(b)
        await self.peers(a)
        await self.control('POST', '/switches', {'route': 'relay', 'impersonate': {'by': 'device-b', 'of': 'device-a'}})

        # b speaks as made-up devices to a, and hears a's answers to them.
        await b.send_str(json.dumps({'type': 'offer', 'to': 'made-up-1', 'payload': 'v=0 made up'}))
        self.assertEqual(await self.next_json(a), {'type': 'offer', 'from': 'made-up-1', 'payload': 'v=0 made up'})
        await a.send_str(json.dumps({'type': 'answer', 'to': 'made-up-1', 'payload': 'v=0 answer'}))
        self.assertEqual(await self.next_json(b), {'type': 'answer', 'from': 'made-up-1', 'payload': 'v=0 answer'})
        # Frames between enrolled devices are relayed as before.
        await a.send_str(json.dumps({'type': 'offer', 'to': 'device-b', 'payload': 'v=0 real'}))
        self.assertEqual(await self.next_json(b), {'type': 'offer', 'from': 'device-a', 'payload': 'v=0 real'})

        # A third device gets nothing of it, and its frames to made-up devices are dropped.
        third = TestDevice('device-d', name='Delta')
        await self.control('POST', '/devices', third.enrollment())
        d = await self.register(third)
        await self.peers(d)
        await self.peers(a)
        await self.peers(b)
        await d.send_str(json.dumps({'type': 'offer', 'to': 'made-up-2', 'payload': 'v=0 d'}))
        await self.assert_silent(a, 0.2)
        await self.assert_silent(b, 0.2)
        for ws in (a, b, d):
            await ws.close()

    async def test_refused_registrations_get_an_error_and_never_4003(self):
        stranger = TestDevice('device-a')
        used = self.a.registration()
        first = await self.connect(frame=used)
        self.assertEqual(await self.next_json(first), {'type': 'registered'})
        cases = {
            'unknown device': TestDevice('device-z').registration(),
            'wrong key': stranger.registration(),
            'stale timestamp': self.a.registration(timestamp=now_ms() - 301_000),
            'timestamp as text': dict(self.a.registration(), timestamp=str(now_ms())),
            'reused nonce': used,
            'not a registration': {'type': 'offer', 'to': 'device-b', 'payload': 'x'},
        }
        for name, frame in cases.items():
            with self.subTest(name):
                ws = await self.connect(frame=frame)
                message = await self.next_json(ws)
                self.assertEqual(message['type'], 'error')
                self.assertIsInstance(message['message'], str)
                closing = await ws.receive(timeout=5)
                self.assertEqual(closing.type, WSMsgType.CLOSE)
                self.assertNotEqual(closing.data, 4003)
                await ws.close()
        await first.close()

    async def test_removal_closes_with_4003_and_updates_the_others(self):
        a = await self.register(self.a)
        await self.peers(a)
        b = await self.register(self.b)
        await self.peers(b)
        await self.peers(a)

        headers, data = self.a.sign('POST', '/api/v1/devices/remove', {'deviceIds': ['device-b']})
        async with self.http.post('https://localhost:%d/api/v1/devices/remove' % self.cloud.port,
                                  headers=headers, data=data, ssl=client_tls()) as response:
            self.assertEqual(await response.json(), {'revokedDeviceIds': ['device-b']})
        closing = await b.receive(timeout=5)
        self.assertEqual((closing.type, closing.data), (WSMsgType.CLOSE, 4003))
        self.assertEqual(await self.peers(a), [])

        # A revoked device that proves who it is hears 4003 again on its next registration.
        again = await self.connect(self.b)
        closing = await again.receive(timeout=5)
        self.assertEqual((closing.type, closing.data), (WSMsgType.CLOSE, 4003))

        # Removal through the control endpoint does the same.
        await self.control('POST', '/devices/remove', {'deviceId': 'device-a'})
        closing = await a.receive(timeout=5)
        self.assertEqual((closing.type, closing.data), (WSMsgType.CLOSE, 4003))
        for ws in (a, b, again):
            await ws.close()

    async def test_newer_session_replaces_the_older(self):
        first = await self.register(self.a)
        await self.peers(first)
        second = await self.register(self.a)
        closing = await first.receive(timeout=5)
        self.assertEqual((closing.type, closing.data), (WSMsgType.CLOSE, 1000))
        self.assertEqual(await self.peers(second), [])
        b = await self.register(self.b)
        self.assertEqual(await self.peers(b), ['device-a'])
        for ws in (first, second, b):
            await ws.close()


class ScriptedSignalingTest(SignalingCase):
    ping_interval = 1.0

    async def script(self, *actions, **extra):
        await self.control('POST', '/switches', dict(route='signaling', script=list(actions), **extra))

    async def test_scripts(self):
        error = '{"type":"error","message":"Not today."}'
        early_list = '{"type":"online-peer-list","peers":[]}'
        cases = [
            ('silence', [], [('silent',)]),
            ('error', [{'send': error}], [('text', error), ('silent',)]),
            ('frames before registered', [{'send': early_list}, {'registered': True}],
             [('text', early_list), ('text', '{"type":"registered"}'), ('list',)]),
            ('close with a code', [{'close': 4000, 'reason': 'go away'}], [('close', 4000, 'go away')]),
            ('close without a code', [{'close': None}], [('close', 0, '')]),
            ('close after registration', [{'registered': True}, {'close': 1000, 'reason': 'bye'}],
             [('text', '{"type":"registered"}'), ('list',), ('close', 1000, 'bye')]),
            ('unknown type', [{'registered': True}, {'send': '{"type":"mystery"}'}],
             [('text', '{"type":"registered"}'), ('list',), ('text', '{"type":"mystery"}')]),
            ('non-JSON text', [{'registered': True}, {'send': 'not json'}],
             [('text', '{"type":"registered"}'), ('list',), ('text', 'not json')]),
            ('made-up peer list', [{'peerList': 2}],
             [('text', '{"type":"online-peer-list","peers":['
                       '{"deviceId":"made-up-0","name":"Made-up device 0","platform":"linux"},'
                       '{"deviceId":"made-up-1","name":"Made-up device 1","platform":"linux"}]}'), ('silent',)]),
        ]
        for name, actions, expected in cases:
            with self.subTest(name):
                await self.script(*actions, sessions=1)
                ws = await self.connect(self.a)
                for step in expected:
                    if step[0] == 'silent':
                        await self.assert_silent(ws, 0.3)
                        continue
                    msg = await ws.receive(timeout=5)
                    while msg.type == WSMsgType.PING:
                        msg = await ws.receive(timeout=5)
                    if step[0] == 'text':
                        self.assertEqual((msg.type, msg.data), (WSMsgType.TEXT, step[1]))
                    elif step[0] == 'list':
                        self.assertEqual(json.loads(msg.data)['type'], 'online-peer-list')
                    else:
                        self.assertEqual((msg.type, msg.data, msg.extra), (WSMsgType.CLOSE, step[1], step[2]))
                await ws.close()
        # `sessions=1` used each script once; the next session is normal again.
        ws = await self.register(self.a)
        await ws.close()

    async def test_script_for_one_device_and_pings(self):
        await self.script({'ping': 'early'}, deviceId='device-b')
        a = await self.connect(self.a, autoping=False)
        self.assertEqual(await self.next_json(a), {'type': 'registered'})
        b = await self.connect(self.b, autoping=False)
        msg = await b.receive(timeout=5)
        self.assertEqual((msg.type, msg.data), (WSMsgType.PING, b'early'))
        # The heartbeat pings every client.
        kinds = set()
        for _ in range(4):
            kinds.add((await a.receive(timeout=5)).type)
        self.assertIn(WSMsgType.PING, kinds)
        for ws in (a, b):
            await ws.close()


if __name__ == '__main__':
    unittest.main()

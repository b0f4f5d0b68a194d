import asyncio
import base64
import hashlib
import hmac
import json
import unittest

import aiohttp
from yarl import URL

from support import TestDevice, client_tls, make_cloud, now_ms


class ApiCase(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.cloud = make_cloud()
        await self.cloud.start()
        self.http = aiohttp.ClientSession()
        self.tls = client_tls()
        self.a = TestDevice('device-a')
        self.b = TestDevice('a/b cé')
        self.other = TestDevice('device-c', account='account-2')
        for device in (self.a, self.b, self.other):
            await self.control('POST', '/devices', device.enrollment())

    async def asyncTearDown(self):
        await self.http.close()
        await self.cloud.stop()

    async def control(self, method, path, body=None):
        url = 'http://127.0.0.1:%d%s' % (self.cloud.control_port, path)
        async with self.http.request(method, url, json=body) as response:
            return response.status, await response.json()

    def url(self, path):
        return URL('https://localhost:%d%s' % (self.cloud.port, path), encoded=True)

    async def call(self, device, method, path, body=None, **signing):
        headers, data = device.sign(method, path, body, **signing)
        return await self.send(method, path, headers, data)

    async def send(self, method, path, headers, data=b''):
        async with self.http.request(method, self.url(path), headers=headers, data=data,
                                     ssl=self.tls) as response:
            text = await response.text()
            return response.status, (json.loads(text) if text else None)


class DeviceEndpointsTest(ApiCase):
    async def test_list_marks_the_caller_and_hides_other_accounts(self):
        status, body = await self.call(self.a, 'GET', '/api/v1/devices')
        self.assertEqual(status, 200)
        devices = body['devices']
        self.assertEqual([d['deviceId'] for d in devices], ['device-a', 'a/b cé'])
        self.assertEqual([d['current'] for d in devices], [True, False])
        self.assertIsInstance(devices[0]['lastSeenAt'], int)
        self.assertIsNone(devices[1]['lastSeenAt'])
        self.assertEqual(devices[1]['platform'], 'linux')

    async def test_rename_routes_by_the_raw_encoded_path(self):
        path = '/api/v1/devices/a%2Fb%20c%C3%A9'
        status, body = await self.call(self.a, 'PATCH', path, {'name': '  Büro PC  '})
        self.assertEqual((status, body), (200, {'deviceId': 'a/b cé', 'name': 'Büro PC'}))
        self.assertEqual(self.cloud.devices.get('a/b cé').name, 'Büro PC')

        # Signed over the decoded path, the same request is refused.
        headers, data = self.b.sign('PATCH', '/api/v1/devices/a/b cé', {'name': 'x'})
        status, body = await self.send('PATCH', path, headers, data)
        self.assertEqual(status, 401)

    async def test_rename_refusals(self):
        cases = [
            ('/api/v1/devices/device-c', {'name': 'x'}, 404),      # another account's device
            ('/api/v1/devices/nobody', {'name': 'x'}, 404),
            ('/api/v1/devices/device-a', {'name': ' \t '}, 400),
            ('/api/v1/devices/device-a', {'title': 'x'}, 400),
            ('/api/v1/devices/%FF', {'name': 'x'}, 404),           # not UTF-8
        ]
        for path, body, expected in cases:
            with self.subTest(path=path, body=body):
                status, answer = await self.call(self.a, 'PATCH', path, body)
                self.assertEqual(status, expected)
                self.assertIsInstance(answer['message'], str)

    async def test_remove_revokes_only_own_account_devices_once(self):
        status, body = await self.call(self.a, 'POST', '/api/v1/devices/remove',
                                       {'deviceIds': ['a/b cé', 'device-c', 'nobody', 'a/b cé']})
        self.assertEqual((status, body), (200, {'revokedDeviceIds': ['a/b cé']}))
        status, body = await self.call(self.b, 'GET', '/api/v1/devices')
        self.assertEqual((status, body), (401, {'message': 'This device has been revoked.'}))
        status, body = await self.call(self.a, 'GET', '/api/v1/devices')
        self.assertEqual([d['deviceId'] for d in body['devices']], ['device-a'])

        status, body = await self.call(self.a, 'POST', '/api/v1/devices/remove', {'deviceIds': []})
        self.assertEqual((status, body), (400, {'message': 'At least one device must be selected.'}))

    async def test_unknown_routes_and_methods(self):
        for method, path, expected in (('GET', '/api/v1/nothing', 404), ('DELETE', '/api/v1/devices', 405),
                                       ('GET', '/api/v1/devices/device-a', 405)):
            with self.subTest(method=method, path=path):
                status, body = await self.call(self.a, method, path)
                self.assertEqual(status, expected)


class AuthenticationTest(ApiCase):
    async def test_refused_requests(self):
        body = {'name': 'Laptop'}
        path = '/api/v1/devices/device-a'
        stranger = TestDevice('device-a')  # same id, different key

        def signed(**signing):
            return self.a.sign('PATCH', path, body, **signing)

        def without(name):
            headers, data = signed()
            del headers[name]
            return headers, data

        def changed(name, value):
            headers, data = signed()
            headers[name] = value
            return headers, data

        def tampered():
            headers, _ = signed()
            return headers, json.dumps({'name': 'Other'}).encode()

        cases = {
            'missing device id': without('X-Quillbay-Device-Id'),
            'missing signature': without('X-Quillbay-Signature'),
            'unknown device': changed('X-Quillbay-Device-Id', 'device-z'),
            'stale timestamp': signed(timestamp=now_ms() - 301_000),
            'future timestamp': signed(timestamp=now_ms() + 301_000),
            'timestamp with a leading zero': changed('X-Quillbay-Timestamp', '0' + str(now_ms())),
            'nonce not a uuid v4': signed(nonce='5f1c2a9e-8b7d-1c3e-9a1f-0b2c3d4e5f60'),
            'body changed after signing': tampered(),
            'wrong key': stranger.sign('PATCH', path, body),
            'signature for another method': self.a.sign('POST', path, body),
            'signature without the body': (self.a.sign('PATCH', path, None)[0], json.dumps(body).encode()),
            'short signature': changed('X-Quillbay-Signature', 'AAAA'),
        }
        for name, (headers, data) in cases.items():
            with self.subTest(name):
                status, answer = await self.send('PATCH', path, headers, data)
                self.assertEqual(status, 401)
                self.assertEqual(list(answer), ['message'])
        self.assertEqual(self.cloud.devices.get('device-a').name, 'Device device-a')

    async def test_nonce_is_single_use_and_member_order_is_free(self):
        headers, _ = self.a.sign('PATCH', '/api/v1/devices/device-a', {'name': 'One'}, nonce=None)
        wire = b'{ "name" : "One" }'
        status, _ = await self.send('PATCH', '/api/v1/devices/device-a', headers, wire)
        self.assertEqual(status, 200)
        status, answer = await self.send('PATCH', '/api/v1/devices/device-a', headers, wire)
        self.assertEqual((status, answer), (401, {'message': 'The request nonce has already been used.'}))

    async def test_invalid_json_body(self):
        headers, _ = self.a.sign('POST', '/api/v1/devices/remove', {'deviceIds': ['x']})
        status, answer = await self.send('POST', '/api/v1/devices/remove', headers, b'{"deviceIds":')
        self.assertEqual(status, 400)


class IceServersTest(ApiCase):
    async def test_answer_with_turn_credentials(self):
        before = now_ms()
        status, body = await self.call(self.a, 'GET', '/api/v1/ice-servers')
        self.assertEqual(status, 200)
        self.assertGreaterEqual(body['expiresAt'], before + 86_400_000)
        stun, turn = body['iceServers']
        self.assertEqual(stun, {'urls': ['stun:127.0.0.1:3478']})
        expiry, device = turn['username'].split(':', 1)
        self.assertEqual((int(expiry), device), (body['expiresAt'] // 1000, 'device-a'))
        expected = base64.b64encode(hmac.new(b'test-secret', turn['username'].encode(), hashlib.sha1).digest())
        self.assertEqual(turn['credential'], expected.decode())

    async def test_switches(self):
        cases = [
            ({'status': 503}, 503, b''),
            ({'status': 500, 'body': '{"message":"Broken.","detail":1}'}, 500, b'{"message":"Broken.","detail":1}'),
            ({'status': 599, 'body': 'plain', 'contentType': 'text/plain'}, 599, b'plain'),
            ({'status': 200, 'body': '{"iceServers":[]}'}, 200, b'{"iceServers":[]}'),
        ]
        for behaviour, status, raw in cases:
            with self.subTest(behaviour=behaviour):
                await self.control('POST', '/switches', dict(route='ice-servers', **behaviour))
                headers, _ = self.a.sign('GET', '/api/v1/ice-servers')
                async with self.http.get(self.url('/api/v1/ice-servers'), headers=headers, ssl=self.tls) as answer:
                    self.assertEqual((answer.status, await answer.read()), (status, raw))

        shaped = [
            ({'emptyList': True}, lambda b: self.assertEqual(b['iceServers'], [])),
            ({'nullUsername': True}, lambda b: self.assertIsNone(b['iceServers'][1]['username'])),
            ({'expiresInMs': -1000}, lambda b: self.assertLess(b['expiresAt'], now_ms())),
            ({'expiresInMs': 300_000}, lambda b: self.assertLessEqual(b['expiresAt'], now_ms() + 300_000)),
        ]
        for behaviour, check in shaped:
            with self.subTest(behaviour=behaviour):
                await self.control('POST', '/switches', dict(route='ice-servers', **behaviour))
                status, body = await self.call(self.a, 'GET', '/api/v1/ice-servers')
                self.assertEqual(status, 200)
                check(body)

        # Switches apply after authentication and only to their route.
        status, _ = await self.call(self.a, 'GET', '/api/v1/devices')
        self.assertEqual(status, 200)
        await self.control('POST', '/switches', {'route': 'ice-servers', 'status': 500})
        status, _ = await self.call(self.a, 'GET', '/api/v1/ice-servers', timestamp=1)
        self.assertEqual(status, 401)

    async def test_hang_keeps_the_request_pending(self):
        await self.control('POST', '/switches', {'route': 'list-devices', 'hang': True})
        request = asyncio.ensure_future(self.call(self.a, 'GET', '/api/v1/devices'))
        await asyncio.sleep(0.3)
        self.assertFalse(request.done())
        request.cancel()
        await self.control('DELETE', '/switches')
        status, _ = await self.call(self.a, 'GET', '/api/v1/devices')
        self.assertEqual(status, 200)

    async def test_endless_answer_goes_on_until_the_client_leaves(self):
        await self.control('POST', '/switches', {'route': 'list-devices', 'endless': True})
        headers, _ = self.a.sign('GET', '/api/v1/devices')
        async with self.http.get(self.url('/api/v1/devices'), headers=headers, ssl=self.tls) as answer:
            self.assertEqual(answer.status, 200)
            received = 0
            while received < 4 * 1024 * 1024:
                received += len(await answer.content.readany())
        await self.control('DELETE', '/switches')
        status, _ = await self.call(self.a, 'GET', '/api/v1/devices')
        self.assertEqual(status, 200)

    async def test_trickle_writes_the_answer_a_byte_at_a_time(self):
        cases = [({'route': 'ice-servers', 'trickleMs': 5}, 200, lambda b: self.assertIn('iceServers', json.loads(b))),
                 ({'route': 'list-devices', 'status': 503, 'body': 'busy now', 'trickleMs': 5}, 503,
                  lambda b: self.assertEqual(b, b'busy now'))]
        for switch, status, check in cases:
            with self.subTest(switch=switch):
                await self.control('POST', '/switches', switch)
                path = '/api/v1/ice-servers' if switch['route'] == 'ice-servers' else '/api/v1/devices'
                headers, _ = self.a.sign('GET', path)
                started = asyncio.get_running_loop().time()
                async with self.http.get(self.url(path), headers=headers, ssl=self.tls) as answer:
                    self.assertEqual(answer.status, status)
                    body = await answer.read()
                    length = int(answer.headers['Content-Length'])
                elapsed = asyncio.get_running_loop().time() - started
                self.assertEqual(len(body), length)
                check(body)
                # Each byte waited for its turn.
                self.assertGreaterEqual(elapsed, 0.9 * length * switch['trickleMs'] / 1000)
        await self.control('DELETE', '/switches')

    async def test_bad_switches_are_refused(self):
        for switch in ({'route': 'nowhere', 'status': 500}, {'route': 'list-devices', 'emptyList': True},
                       {'route': 'ice-servers', 'body': 'x'}, {'route': 'ice-servers', 'colour': 1},
                       {'route': 'relay', 'swallow': []}, {'route': 'relay', 'swallow': ['register']},
                       {'route': 'relay', 'swallow': 'offer'}, {'route': 'relay', 'status': 500},
                       {'route': 'relay', 'impersonate': {'by': 'device-a'}},
                       {'route': 'relay', 'impersonate': {'by': 'device-a', 'of': 'device-a'}},
                       {'route': 'signaling', 'script': [{'peerList': 0}]},
                       {'route': 'signaling', 'script': [{'peerList': '9'}]},
                       {'route': 'list-devices', 'trickleMs': -1}, {'route': 'list-devices', 'trickleMs': True}):
            with self.subTest(switch=switch):
                status, _ = await self.control('POST', '/switches', switch)
                self.assertEqual(status, 400)


class ControlTest(ApiCase):
    async def test_enrollment_and_request_log(self):
        status, _ = await self.control('POST', '/devices', self.a.enrollment())
        self.assertEqual(status, 409)
        raw = TestDevice('raw-key')
        enrollment = raw.enrollment()
        enrollment['publicKey'] = raw.public_raw_base64()
        status, _ = await self.control('POST', '/devices', enrollment)
        self.assertEqual(status, 201)
        for broken in ({'platform': 'beos'}, {'publicKey': 'AAAA'}, {'account': ''}, {'deviceId': 7}):
            with self.subTest(broken=broken):
                status, _ = await self.control('POST', '/devices', dict(TestDevice('x').enrollment(), **broken))
                self.assertEqual(status, 400)

        await self.control('DELETE', '/requests')
        await self.call(raw, 'GET', '/api/v1/devices')
        await self.call(raw, 'GET', '/api/v1/ice-servers', timestamp=1)
        await self.call(raw, 'PATCH', '/api/v1/devices/raw-key', {'name': '  Raw  '})
        _, log = await self.control('GET', '/requests')
        self.assertEqual([(r['method'], r['path'], r['status'], r['body']) for r in log['requests']],
                         [('GET', '/api/v1/devices', 200, None), ('GET', '/api/v1/ice-servers', 401, None),
                          ('PATCH', '/api/v1/devices/raw-key', 200, {'name': '  Raw  '})])


if __name__ == '__main__':
    unittest.main()

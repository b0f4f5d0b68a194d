import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from support import TestDevice, tls_material

PROGRAM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'local_cloud.py')


class ProgramTest(unittest.TestCase):
    def start(self, *extra):
        _, _, cert, key = tls_material()
        process = subprocess.Popen([sys.executable, PROGRAM, '--cert', cert, '--key', key, *extra],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(lambda: process.stdin and process.stdin.close())
        self.addCleanup(lambda: process.poll() is None and process.kill())
        ready = json.loads(process.stdout.readline())
        self.assertTrue(ready['ready'])
        return process, ready

    def control(self, port, method, path, body=None):
        request = urllib.request.Request('http://127.0.0.1:%d%s' % (port, path), method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={'Content-Type': 'application/json'})
        with urllib.request.urlopen(request, timeout=5) as response:
            return json.loads(response.read())

    def test_ready_line_state_across_restart_and_exits(self):
        state = os.path.join(tempfile.mkdtemp(prefix='local-cloud-state-'), 'state.json')
        process, ready = self.start('--state', state)
        self.assertNotEqual(ready['port'], ready['controlPort'])
        self.control(ready['controlPort'], 'POST', '/devices', TestDevice('device-a').enrollment())
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=5), 0)

        # Same ports again, and the device table survived.
        process, again = self.start('--state', state, '--port', str(ready['port']),
                                    '--control-port', str(ready['controlPort']), '--watch-stdin')
        self.assertEqual(again, ready)
        devices = self.control(again['controlPort'], 'GET', '/devices')['devices']
        self.assertEqual([d['deviceId'] for d in devices], ['device-a'])

        # With --watch-stdin the server ends when its parent's end of the pipe closes.
        process.stdin.close()
        process.stdin = None
        self.assertEqual(process.wait(timeout=5), 0)

    def test_turn_url_needs_a_secret(self):
        _, _, cert, key = tls_material()
        result = subprocess.run([sys.executable, PROGRAM, '--cert', cert, '--key', key, '--turn-url', 'turn:x'],
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 2)
        self.assertIn('--turn-secret-file', result.stderr)


if __name__ == '__main__':
    unittest.main()

"""Throw-away TLS material, a request signer and a running server for the tests."""

import base64
import datetime
import hashlib
import ipaddress
import os
import ssl
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

from localcloud.canonical import canonical_bytes  # noqa: E402
from localcloud.server import Config, LocalCloud  # noqa: E402

_TLS = None


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def tls_material():
    """(folder, ca.pem, cert.pem, key.pem) made once per test run."""
    global _TLS
    if _TLS is not None:
        return _TLS
    folder = tempfile.mkdtemp(prefix='local-cloud-tls-')
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name('test CA')).issuer_name(_name('test CA'))
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(_name('localhost')).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName('localhost'),
                                                        x509.IPAddress(ipaddress.ip_address('127.0.0.1'))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = []
    for file_name, data in (('ca.pem', ca.public_bytes(serialization.Encoding.PEM)),
                            ('cert.pem', cert.public_bytes(serialization.Encoding.PEM)),
                            ('key.pem', key.private_bytes(serialization.Encoding.PEM,
                                                          serialization.PrivateFormat.PKCS8,
                                                          serialization.NoEncryption()))):
        path = os.path.join(folder, file_name)
        with open(path, 'wb') as out:
            out.write(data)
        paths.append(path)
    _TLS = (folder, *paths)
    return _TLS


def client_tls():
    context = ssl.create_default_context(cafile=tls_material()[1])
    return context


class TestDevice:
    def __init__(self, device_id, account='account-1', name=None, platform='linux'):
        self.device_id = device_id
        self.account = account
        self.name = name or 'Device %s' % device_id
        self.platform = platform
        self.key = Ed25519PrivateKey.generate()

    def public_pem(self):
        return self.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo).decode()

    def public_raw_base64(self):
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return base64.b64encode(raw).decode()

    def enrollment(self):
        return {'deviceId': self.device_id, 'deviceKeyId': 'key-' + self.device_id, 'name': self.name,
                'platform': self.platform, 'publicKey': self.public_pem(), 'account': self.account}

    def sign(self, method, path, body=None, timestamp=None, nonce=None):
        """Headers and body bytes of a request signed as the client signs it."""
        timestamp = str(timestamp if timestamp is not None else now_ms())
        nonce = nonce or str(uuid.uuid4())
        data = b'' if body is None else canonical_bytes(body)
        digest = hashlib.sha256(data).hexdigest()
        text = ':'.join((method, path, self.device_id, timestamp, nonce, digest))
        signature = base64.b64encode(self.key.sign(text.encode('utf-8'))).decode()
        headers = {'X-Quillbay-Device-Id': self.device_id, 'X-Quillbay-Timestamp': timestamp,
                   'X-Quillbay-Nonce': nonce, 'X-Quillbay-Signature': signature}
        if body is not None:
            headers['Content-Type'] = 'application/json'
        return headers, data

    def registration(self, timestamp=None, nonce=None):
        timestamp = timestamp if timestamp is not None else now_ms()
        nonce = nonce or str(uuid.uuid4())
        text = 'register:%s:%d:%s' % (self.device_id, timestamp, nonce)
        signature = base64.b64encode(self.key.sign(text.encode('utf-8'))).decode()
        return {'type': 'register', 'deviceId': self.device_id, 'timestamp': timestamp, 'nonce': nonce,
                'signature': signature}


def now_ms():
    return time.time_ns() // 1_000_000


def make_cloud(**overrides):
    _, _, cert, key = tls_material()
    settings = dict(cert_path=cert, key_path=key, turn_urls=['turn:127.0.0.1:3478?transport=udp'],
                    turn_secret='test-secret', stun_urls=['stun:127.0.0.1:3478'], ping_interval=30.0)
    settings.update(overrides)
    return LocalCloud(Config(**settings))

import base64
import hashlib
import json
import os
import unittest

import support  # noqa: F401  (puts the server on the path)

from localcloud.auth import BadRequest, body_hash, registration_text, request_string_to_sign
from localcloud.canonical import canonical_json, parse_json

from cryptography.hazmat.primitives import serialization

VECTOR_PATH = os.path.join(os.path.dirname(__file__), '..', '..', '..', 'tests', 'http', 'data',
                           'signature_vector.json')


class CanonicalJsonTest(unittest.TestCase):
    def test_canonical_texts(self):
        cases = [
            ('{"b":1,"a":[true,null]}', '{"a":[true,null],"b":1}'),
            ('{"a":1,"aa":2,"B":3}', '{"B":3,"a":1,"aa":2}'),
            ('{"\\u00e9":1,"z":2,"\\u00ff":3,"\\ud83d\\ude00":4}', '{"z":2,"é":1,"ÿ":3,"😀":4}'),
            ('[]', '[]'),
            ('{}', '{}'),
            ('{ "x" : [ {}, [ ] ] }', '{"x":[{},[]]}'),
            ('"tab\\there/\\u00e9"', '"tab\\there/é"'),
            ('"\\"\\\\\\b\\f\\n\\r\\t"', '"\\"\\\\\\b\\f\\n\\r\\t"'),
            ('"\\u0001\\u001f\\u007f"', '"\\u0001\\u001f\x7f"'),
            ('[-12,0,18446744073709551615,1.5]', '[-12,0,18446744073709551615,1.5]'),
            ('{"o":{"d":false,"c":"\\/"}}', '{"o":{"c":"/","d":false}}'),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(canonical_json(parse_json(source.encode())), expected)

    def test_refused_bodies(self):
        for source in (b'{"a":1,"a":2}', b'NaN', b'[1,]', b'{"a":1} x', b'\xff', b'"\\ud800"'):
            with self.subTest(source=source):
                with self.assertRaises(BadRequest):
                    body_hash(source)

    def test_empty_body_hash(self):
        self.assertEqual(body_hash(b''), hashlib.sha256(b'').hexdigest())


class SignatureVectorTest(unittest.TestCase):
    """The vector the C++ signer is checked against, checked here with the server's verifier."""

    def test_vector(self):
        with open(VECTOR_PATH, encoding='utf-8') as source:
            vector = json.load(source)
        key = serialization.load_pem_private_key(vector['privateKeyPem'].encode(), None)
        public = serialization.load_pem_public_key(vector['publicKeyPem'].encode())
        self.assertEqual(key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw),
                         public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
        for case in vector['requests']:
            with self.subTest(case=case['name']):
                body = b'' if case['body'] is None else json.dumps(case['body']).encode()
                if case['body'] is not None:
                    self.assertEqual(canonical_json(case['body']), case['canonicalBody'])
                self.assertEqual(body_hash(body), case['bodySha256'])
                text = request_string_to_sign(case['method'], case['path'], vector['deviceId'],
                                              case['timestamp'], case['nonce'], case['bodySha256'])
                self.assertEqual(text, case['stringToSign'])
                public.verify(base64.b64decode(case['signature']), text.encode('utf-8'))
        registration = vector['registration']
        text = registration_text(vector['deviceId'], registration['timestamp'], registration['nonce'])
        self.assertEqual(text, registration['text'])
        public.verify(base64.b64decode(registration['signature']), text.encode('utf-8'))


if __name__ == '__main__':
    unittest.main()

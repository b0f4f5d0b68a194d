"""Canonical JSON text of request bodies, and a strict JSON reader."""

import json
import math

_SHORT_ESCAPES = {
    '"': '\\"',
    '\\': '\\\\',
    '\b': '\\b',
    '\t': '\\t',
    '\n': '\\n',
    '\f': '\\f',
    '\r': '\\r',
}


class CanonicalError(ValueError):
    pass


def _string(text):
    out = ['"']
    for ch in text:
        escaped = _SHORT_ESCAPES.get(ch)
        if escaped is not None:
            out.append(escaped)
        elif ord(ch) < 0x20:
            out.append('\\u%04x' % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def _number(value):
    if isinstance(value, int):
        return str(value)
    if not math.isfinite(value):
        raise CanonicalError('a number must be finite')
    return repr(value)


def _utf8_key(key):
    try:
        return key.encode('utf-8')
    except UnicodeEncodeError as error:
        raise CanonicalError('a key is not valid Unicode') from error


def canonical_json(value):
    """The canonical text: no white space, object keys ordered by their UTF-8 bytes."""
    if value is None:
        return 'null'
    if value is True:
        return 'true'
    if value is False:
        return 'false'
    if isinstance(value, (int, float)):
        return _number(value)
    if isinstance(value, str):
        return _string(value)
    if isinstance(value, list):
        return '[' + ','.join(canonical_json(item) for item in value) + ']'
    if isinstance(value, dict):
        for key in value:
            if not isinstance(key, str):
                raise CanonicalError('object keys must be strings')
        keys = sorted(value, key=_utf8_key)
        return '{' + ','.join(_string(key) + ':' + canonical_json(value[key]) for key in keys) + '}'
    raise CanonicalError('not a JSON value: %s' % type(value).__name__)


def canonical_bytes(value):
    try:
        return canonical_json(value).encode('utf-8')
    except UnicodeEncodeError as error:
        raise CanonicalError('a string is not valid Unicode') from error


def _no_duplicates(pairs):
    result = {}
    for key, item in pairs:
        if key in result:
            raise CanonicalError('duplicate key %s' % json.dumps(key))
        result[key] = item
    return result


def _no_constants(name):
    raise CanonicalError('%s is not JSON' % name)


def parse_json(data):
    """Parse UTF-8 JSON bytes; refuses duplicate keys, NaN and Infinity."""
    try:
        text = data.decode('utf-8')
        return json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constants)
    except CanonicalError:
        raise
    except (UnicodeDecodeError, ValueError) as error:
        raise CanonicalError(str(error)) from error

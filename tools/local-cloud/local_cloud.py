#!/usr/bin/python3
"""Start the local cloud: HTTPS API and WSS signaling on one port, control on another."""

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from localcloud.server import Config, serve  # noqa: E402

DEFAULT_STUN_URL = 'stun:127.0.0.1:3478'


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--cert', required=True, help='server certificate chain (PEM)')
    parser.add_argument('--key', required=True, help='server private key (PEM)')
    parser.add_argument('--host', default='127.0.0.1')
    parser.add_argument('--port', type=int, default=0, help='API and signaling port (0: any free port)')
    parser.add_argument('--control-port', type=int, default=0, help='control port (0: any free port)')
    parser.add_argument('--state', help='file that keeps the device table and used nonces across restarts')
    parser.add_argument('--window-ms', type=int, default=300_000, help='accepted clock difference')
    parser.add_argument('--ice-ttl', type=int, default=86_400, help='lifetime of ICE credentials in seconds')
    parser.add_argument('--stun-url', action='append', default=[], help='STUN URL to hand out (repeatable; default %s unless a TURN URL is given)' % 'stun:127.0.0.1:3478')
    parser.add_argument('--turn-url', action='append', default=[], help='TURN URL to hand out (repeatable)')
    parser.add_argument('--turn-secret-file', help="file holding coturn's static-auth-secret")
    parser.add_argument('--ping-interval', type=float, default=15.0, help='seconds between signaling pings')
    parser.add_argument('--pong-timeout', type=float, help='seconds a signaling ping waits for an answer (default: half the interval)')
    parser.add_argument('--watch-stdin', action='store_true', help='exit when standard input ends')
    return parser.parse_args(argv)


def main(argv):
    args = parse_arguments(argv)
    secret = None
    if args.turn_secret_file:
        with open(args.turn_secret_file, encoding='utf-8') as source:
            secret = source.read().strip()
    if args.turn_url and not secret:
        print('[local-cloud] --turn-url needs --turn-secret-file', file=sys.stderr)
        return 2
    stun_urls = args.stun_url or ([] if args.turn_url else [DEFAULT_STUN_URL])
    config = Config(cert_path=args.cert, key_path=args.key, host=args.host, port=args.port,
                    control_port=args.control_port, state_path=args.state, window_ms=args.window_ms,
                    ice_ttl_seconds=args.ice_ttl, stun_urls=stun_urls, turn_urls=args.turn_url,
                    turn_secret=secret, ping_interval=args.ping_interval,
                    pong_timeout=args.pong_timeout)
    return asyncio.run(serve(config, watch_stdin=args.watch_stdin))


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""FTP server of the loopback test site.

Serves one directory tree on 127.0.0.1 to one user (full rights) and to anonymous users
(read only), and logs every command it receives so tests can check the transcript.
The password comes from the environment, never from the command line, so it does not
show in the process list.
"""
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    password = os.environ.get("ZP_FTPD_PASSWORD")
    if not password:
        print("ftpd: ZP_FTPD_PASSWORD is not set", file=sys.stderr)
        return 2

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")
    authorizer.add_anonymous(args.root, perm="elr")

    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = None
    handler.masquerade_address = None

    logging.basicConfig(filename=args.log, level=logging.DEBUG,
                        format="%(asctime)s %(message)s")
    server = FTPServer(("127.0.0.1", args.port), handler)
    server.max_cons = 32
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""FTP server of the loopback test site.

Serves one directory tree on 127.0.0.1 to one user (full rights) and to anonymous users
(read only), and logs every command it receives so tests can check the transcript.
The password comes from the environment, never from the command line, so it does not
show in the process list.

Tests that need a server to misbehave start one of their own with the options below: one
without SIZE, or one that stops answering for good (the whole process stops, as a server
stopped with SIGSTOP would) when a given command arrives, optionally a little later and
with data sent slowly, so that the stop falls in the middle of a transfer; or one whose
every read of a file fails, refused or with the connection closed.
"""
import argparse
import logging
import os
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def freeze():
    os.kill(os.getpid(), signal.SIGSTOP)


class Handler(FTPHandler):
    freeze_on = None
    freeze_after = 0.0
    retr_fails = None

    def ftp_RETR(self, file):
        # A read-back that fails after the file was stored: refused with the connection
        # kept, or cut off with the control connection closed.
        if self.retr_fails == "refuse":
            self.respond("550 Reading is refused by this test server.")
            return
        if self.retr_fails == "drop":
            self.close()
            return
        return super().ftp_RETR(file)

    def pre_process_command(self, line, cmd, arg):
        if self.freeze_on and cmd == self.freeze_on:
            if self.freeze_after <= 0:
                freeze()
            else:
                self.ioloop.call_later(self.freeze_after, freeze)
        return super().pre_process_command(line, cmd, arg)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--no-size", action="store_true",
                        help="answer SIZE as a command it does not know")
    parser.add_argument("--freeze-on", metavar="COMMAND",
                        help="stop answering for good when this command arrives")
    parser.add_argument("--freeze-after", type=float, default=0.0, metavar="SECONDS",
                        help="stop that long after the command instead of before answering it")
    parser.add_argument("--retr-fails", choices=("refuse", "drop"),
                        help="answer every RETR with 550 (refuse), or close the connection on it (drop)")
    parser.add_argument("--send-rate", type=int, default=0, metavar="BYTES",
                        help="send data at most this fast, per second (0: no limit)")
    args = parser.parse_args()

    password = os.environ.get("ZP_FTPD_PASSWORD")
    if not password:
        print("ftpd: ZP_FTPD_PASSWORD is not set", file=sys.stderr)
        return 2

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")
    authorizer.add_anonymous(args.root, perm="elr")

    handler = Handler
    handler.authorizer = authorizer
    handler.freeze_on = args.freeze_on.upper() if args.freeze_on else None
    handler.freeze_after = args.freeze_after
    handler.retr_fails = args.retr_fails
    if args.no_size:
        handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "SIZE"}
    if args.send_rate > 0:
        handler.dtp_handler = type("SlowDTPHandler", (ThrottledDTPHandler,),
                                   {"write_limit": args.send_rate, "read_limit": 0})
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

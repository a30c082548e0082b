"""A real SMTP server (aiosmtpd) on a free loopback port for end-to-end tests.

Prints the port once it listens, writes one JSON line per message received
(envelope, and the message as Python's email package parses it) to the file
named on the command line, and stops when its standard input closes.

Options after the file: --starttls CERT KEY (STARTTLS required), --tls CERT
KEY (TLS from the first byte), --auth USER (a sign-in required, inside TLS;
the password comes in the environment variable SMTP_CAPTURE_PASSWORD, so
that it is on no command line), --defer-once ADDRESS... (RCPT TO of each
answered 451 the first time), --parts (each record also gets the
message's MIME parts, each with its decoded bytes, the MAIL FROM
parameters and the longest line), --size-limit N (SIZE N announced, and
larger messages refused), --mail-log FILE (each MAIL FROM line, before any
check, one a line).
"""
import argparse
import base64
import json
import logging
import os
import socket
import ssl
import sys
from email import policy
from email.parser import BytesParser

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult


class Capture:
    def __init__(self, path, defer_once=(), parts=False):
        self.out = open(path, "a", encoding="utf-8")
        self.defer_once = set(defer_once)
        self.parts = parts

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.defer_once:
            self.defer_once.discard(address)
            return "451 4.3.0 Try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        message = BytesParser(policy=policy.default).parsebytes(envelope.content)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "helo": session.host_name,
            "tls": server.transport.get_extra_info("sslcontext") is not None,
            "signed_in_as": session.auth_data.decode() if session.authenticated else "",
            "from": str(message["From"]),
            "to": str(message["To"]),
            "subject": str(message["Subject"]),
            "date": str(message["Date"]),
            "message_id": str(message["Message-ID"]),
            "defects": [type(d).__name__ for d in message.defects],
            # Every header as the parser reads it (unfolded), and the
            # defects it found in any of them.
            "headers": [[name, str(value)] for name, value in message.items()],
            "header_defects": [type(d).__name__ for value in message.values()
                               for d in getattr(value, "defects", ())],
            "body": message.get_content() if not message.is_multipart() else "",
        }
        if self.parts:
            record.update(parts=mime_parts(message), mail_options=envelope.mail_options,
                          size=len(envelope.original_content),
                          longest_line=max(len(line) for line in
                                           envelope.original_content.split(b"\r\n")))
        self.out.write(json.dumps(record) + "\n")
        self.out.flush()
        return "250 OK"


def mime_parts(message):
    """Every part in the order they stand: where (indexes from the top),
    its type, its children's types, and a leaf's decoded bytes."""
    found = []

    def walk(part, path):
        entry = {
            "path": path,
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset() or "",
            "filename": part.get_filename() or "",
            "disposition": part.get_content_disposition() or "",
            "content_id": str(part["Content-ID"] or ""),
            "encoding": str(part["Content-Transfer-Encoding"] or ""),
            "defects": [type(d).__name__ for d in part.defects],
        }
        if part.is_multipart():
            children = list(part.iter_parts())
            entry["children"] = [child.get_content_type() for child in children]
            found.append(entry)
            for i, child in enumerate(children):
                walk(child, path + [i])
        else:
            entry["data"] = base64.b64encode(part.get_payload(decode=True) or b"").decode()
            found.append(entry)

    walk(message, [])
    return found


class MailLoggingSMTP(SMTP):
    mail_log = None

    async def smtp_MAIL(self, arg):
        if self.mail_log:
            with open(self.mail_log, "a", encoding="utf-8") as log:
                log.write((arg or "") + "\n")
        await super().smtp_MAIL(arg)


class LoggingController(Controller):
    def factory(self):
        return MailLoggingSMTP(self.handler, **self.SMTP_kwargs)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def server_context(cert, key):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--starttls", nargs=2)
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--auth")
    parser.add_argument("--defer-once", nargs="+", default=[])
    parser.add_argument("--parts", action="store_true")
    parser.add_argument("--size-limit", type=int)
    parser.add_argument("--mail-log")
    args = parser.parse_args()
    options = {}
    if args.starttls or args.tls:
        # The certificate tests break handshakes on purpose: no tracebacks.
        logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    if args.starttls:
        options.update(tls_context=server_context(*args.starttls), require_starttls=True)
    if args.tls:
        options.update(ssl_context=server_context(*args.tls))
    if args.auth:
        password = os.environ["SMTP_CAPTURE_PASSWORD"].encode()

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login == args.auth.encode() and auth_data.password == password
            return AuthResult(success=ok, handled=False, auth_data=auth_data.login)

        # aiosmtpd counts only STARTTLS as TLS; from the first byte the
        # whole connection is TLS anyway.
        options.update(authenticator=authenticator, auth_required=True,
                       auth_require_tls=not args.tls)
    if args.size_limit is not None:
        options.update(data_size_limit=args.size_limit)
    MailLoggingSMTP.mail_log = args.mail_log
    port = free_port()
    # A name of its own for the greeting: without one, every connection asks
    # the resolver for this machine's name, which can take seconds.
    controller = LoggingController(Capture(args.out, args.defer_once, args.parts), hostname="127.0.0.1", port=port,
                            server_hostname="aiosmtpd.test", **options)
    controller.start()
    print(port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()

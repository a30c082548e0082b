#!/usr/bin/python3
"""Python's smtplib as the usual script sends a list: one connection for
all, STARTTLS, a sign-in, sendmail for each address, QUIT at the end.

    smtplib_one_connection.py --port P --count N --message FILE --ca PEM --user U

FILE is the message text without its final "."; "{rcpt}" stands for the
address. PEM is the authority that signed the server's certificate. The
password is taken from the environment (BENCH_SIGN_IN_PASSWORD), never from
the command line. Prints messages=, failures=, wall=, cpu= (seconds)."""

import argparse
import os
import resource
import smtplib
import ssl
import sys
import time


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--message", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--user", required=True)
    args = parser.parse_args()
    with open(args.message, "rb") as f:
        template = f.read()
    password = os.environ.get("BENCH_SIGN_IN_PASSWORD", "")
    context = ssl.create_default_context(cafile=args.ca)

    start_wall, start_cpu = time.monotonic(), cpu_seconds()
    sent = 0
    try:
        smtp = smtplib.SMTP("127.0.0.1", args.port, local_hostname="bench.localdomain", timeout=30)
        try:
            smtp.starttls(context=context)
            smtp.login(args.user, password)
            for i in range(args.count):
                recipient = "user%d@example.com" % i
                try:
                    smtp.sendmail("sender@example.com", [recipient],
                                  template.replace(b"{rcpt}", recipient.encode()))
                    sent += 1
                except smtplib.SMTPRecipientsRefused:
                    pass
                except smtplib.SMTPResponseException:
                    smtp.rset()
            smtp.quit()
        finally:
            smtp.close()
    except (OSError, smtplib.SMTPException) as e:
        print("smtplib: %s" % type(e).__name__, file=sys.stderr)
    failures = args.count - sent
    wall, cpu = time.monotonic() - start_wall, cpu_seconds() - start_cpu
    print("messages=%d failures=%d wall=%.6f cpu=%.6f" % (sent, failures, wall, cpu))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

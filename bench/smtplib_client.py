#!/usr/bin/python3
"""Python's smtplib as a reference: one connection per address, the dialogue
Quillora has (HELO, MAIL FROM, RCPT TO, DATA, close without QUIT).

    smtplib_client.py --port P --count N --message FILE

FILE is the message text without its final "."; "{rcpt}" stands for the
address. Prints messages=, failures=, wall=, cpu= (seconds)."""

import argparse
import resource
import smtplib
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
    args = parser.parse_args()
    with open(args.message, "rb") as f:
        template = f.read()

    start_wall, start_cpu = time.monotonic(), cpu_seconds()
    failures = 0
    for i in range(args.count):
        recipient = "user%d@example.com" % i
        try:
            smtp = smtplib.SMTP("127.0.0.1", args.port, local_hostname="bench.localdomain",
                                timeout=30)
            try:
                smtp.helo()
                smtp.mail("sender@example.com")
                smtp.rcpt(recipient)
                code, _ = smtp.data(template.replace(b"{rcpt}", recipient.encode()))
                if code != 250:
                    failures += 1
            finally:
                smtp.close()
        except (OSError, smtplib.SMTPException):
            failures += 1
    wall, cpu = time.monotonic() - start_wall, cpu_seconds() - start_cpu
    print("messages=%d failures=%d wall=%.6f cpu=%.6f" % (args.count - failures, failures, wall, cpu))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

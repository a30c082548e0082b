#!/usr/bin/python3
"""Python's smtplib as a reference: one connection per address, the dialogue
Quillora has (HELO, MAIL FROM, RCPT TO, DATA, close without QUIT).

    smtplib_client.py --port P --count N --message FILE

FILE is the message text without its final "."; "{rcpt}" stands for the
address. Prints messages=, failures=, wall=, cpu= (seconds)."""

import smtplib
import sys

# The module beside this script is read, never compiled into the source tree.
sys.dont_write_bytecode = True
import smtplib_common as common  # noqa: E402


def main():
    args = common.argument_parser().parse_args()
    template = common.read_template(args.message)

    stopwatch = common.Stopwatch()
    failures = 0
    for i in range(args.count):
        recipient = common.recipient(i)
        try:
            smtp = common.connect(args.port)
            try:
                smtp.helo()
                smtp.mail(common.SENDER)
                smtp.rcpt(recipient)
                code, _ = smtp.data(common.message_for(template, recipient))
                if code != 250:
                    failures += 1
            finally:
                smtp.close()
        except (OSError, smtplib.SMTPException):
            failures += 1
    stopwatch.report(args.count - failures, failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

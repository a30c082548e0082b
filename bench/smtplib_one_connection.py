#!/usr/bin/python3
"""Python's smtplib as the usual script sends a list: one connection for
all, STARTTLS, a sign-in, sendmail for each address, QUIT at the end.

    smtplib_one_connection.py --port P --count N --message FILE --ca PEM --user U

FILE is the message text without its final "."; "{rcpt}" stands for the
address. PEM is the authority that signed the server's certificate. The
password is taken from the environment (BENCH_SIGN_IN_PASSWORD), never from
the command line. Prints messages=, failures=, wall=, cpu= (seconds)."""

import os
import smtplib
import ssl
import sys

# The module beside this script is read, never compiled into the source tree.
sys.dont_write_bytecode = True
import smtplib_common as common  # noqa: E402


def main():
    parser = common.argument_parser()
    parser.add_argument("--ca", required=True)
    parser.add_argument("--user", required=True)
    args = parser.parse_args()
    template = common.read_template(args.message)
    password = os.environ.get("BENCH_SIGN_IN_PASSWORD", "")
    context = ssl.create_default_context(cafile=args.ca)

    stopwatch = common.Stopwatch()
    sent = 0
    try:
        smtp = common.connect(args.port)
        try:
            smtp.starttls(context=context)
            smtp.login(args.user, password)
            for i in range(args.count):
                recipient = common.recipient(i)
                try:
                    smtp.sendmail(common.SENDER, [recipient], common.message_for(template, recipient))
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
    stopwatch.report(sent, failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""What both smtplib scripts share: the arguments for the sink and the
message, the addresses, the connection, and the line of figures."""

import argparse
import resource
import smtplib
import time

SENDER = "sender@example.com"


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def argument_parser():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--message", required=True)
    return parser


def read_template(path):
    with open(path, "rb") as f:
        return f.read()


def recipient(i):
    return "user%d@example.com" % i


def message_for(template, address):
    return template.replace(b"{rcpt}", address.encode())


def connect(port):
    return smtplib.SMTP("127.0.0.1", port, local_hostname="bench.localdomain", timeout=30)


class Stopwatch:
    """Wall and CPU seconds since it was made."""

    def __init__(self):
        self.wall, self.cpu = time.monotonic(), cpu_seconds()

    def report(self, sent, failures):
        wall, cpu = time.monotonic() - self.wall, cpu_seconds() - self.cpu
        print("messages=%d failures=%d wall=%.6f cpu=%.6f" % (sent, failures, wall, cpu))

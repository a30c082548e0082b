"""A small DNS server (dnslib) for the domain check's tests, on port 53 of a
free loopback address: Qt 6.4's QDnsLookup takes a nameserver's address but
always asks its port 53.

The zone file named on the command line is JSON:
{"name.": {"TXT": ["text", ...], "NS": ["host.", ...]}}. A listed name
without records of the type asked gets an empty answer (NODATA); a name
listed as "silent" gets no answer at all (a time-out); a name not listed
gets NXDOMAIN. Prints the address once it
listens, and stops when its standard input closes.
"""
import json
import socket
import sys
import threading

from dnslib import NS, QTYPE, RCODE, RR, TXT, DNSRecord


def bind_free_loopback():
    # Each test program runs its own server, perhaps at the same time as
    # another: the first free address of 127.53.0.0/16 is taken.
    for third in range(256):
        for fourth in range(1, 255):
            address = "127.53.%d.%d" % (third, fourth)
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                probe.bind((address, 53))
                return probe, address
            except OSError:
                probe.close()
    raise SystemExit("no free loopback address with port 53")


def answer(zone, data):
    request = DNSRecord.parse(data)
    reply = request.reply()
    name = str(request.q.qname).lower()
    if not name.endswith("."):
        name += "."
    records = zone.get(name)
    if records == "silent":
        return None
    if records is None:
        reply.header.rcode = RCODE.NXDOMAIN
    elif request.q.qtype == QTYPE.NS:
        for host in records.get("NS", []):
            reply.add_answer(RR(name, QTYPE.NS, rdata=NS(host), ttl=60))
    elif request.q.qtype == QTYPE.TXT:
        for text in records.get("TXT", []):
            # A long text goes as several strings of at most 255 bytes, as
            # a real zone holds it.
            raw = text.encode()
            parts = [raw[i:i + 255] for i in range(0, len(raw), 255)] or [b""]
            reply.add_answer(RR(name, QTYPE.TXT, rdata=TXT(parts), ttl=60))
    return reply.pack()


def serve(sock, zone):
    while True:
        try:
            data, peer = sock.recvfrom(4096)
        except OSError:
            return
        try:
            packed = answer(zone, data)
        except Exception:  # a malformed query is left unanswered
            continue
        if packed is not None:
            sock.sendto(packed, peer)


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        zone = {name.lower(): value for name, value in json.load(source).items()}
    sock, address = bind_free_loopback()
    threading.Thread(target=serve, args=(sock, zone), daemon=True).start()
    print(address, flush=True)
    sys.stdin.read()
    sock.close()


if __name__ == "__main__":
    main()

"""A WS-Discovery responder for the discovery tests: publishes one ONVIF
device with the given scopes and service addresses through the wsdiscovery
package, prints "ready" and answers probes until killed. --type says which
types it announces: nvt (dn:NetworkVideoTransmitter, the default), device
(tds:Device alone, as newer devices and recorders do) or both. A probe is
answered only when it asks for a type the device announces.

--flood COUNT turns it into a hostile crowd instead (no wsdiscovery needed):
it waits for the first probe, then answers it from each --source address of
its host in turn, at most COUNT datagrams a round, 2 ms apart, for --rounds
rounds a second apart: the first
--wrong sources with a RelatesTo of no probe of ours, the rest with the
probe's own id; every reply carries a name and a hardware scope of
--name-bytes bytes each, except that the next --huge sources send one 60 KB
datagram instead."""
import argparse
import logging
import os
import re
import signal
import socket
import sys
import time
import uuid

ap = argparse.ArgumentParser()
ap.add_argument("--scope", action="append", default=[])
ap.add_argument("--xaddr", action="append", default=[])
ap.add_argument("--type", choices=["nvt", "device", "both"], default="nvt")
ap.add_argument("--flood", type=int, default=0)
ap.add_argument("--source", action="append", default=[])
ap.add_argument("--wrong", type=int, default=0)
ap.add_argument("--huge", type=int, default=0)
ap.add_argument("--name-bytes", type=int, default=1000)
ap.add_argument("--rounds", type=int, default=1)
args = ap.parse_args()


def match(relates_to, source, name_bytes):
    name = ("N" * name_bytes)
    return (
        '<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" '
        'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
        'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><e:Header>'
        f"<w:MessageID>uuid:{uuid.uuid4()}</w:MessageID><w:RelatesTo>{relates_to}</w:RelatesTo></e:Header>"
        f"<e:Body><d:ProbeMatches><d:ProbeMatch><w:EndpointReference><w:Address>urn:uuid:{uuid.uuid4()}"
        "</w:Address></w:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>"
        f"<d:Scopes>onvif://www.onvif.org/name/{name} onvif://www.onvif.org/hardware/{name}</d:Scopes>"
        f"<d:XAddrs>http://{source}/onvif/device_service</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion>"
        "</d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>"
    ).encode()


def flood():
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("", 3702))
    group = socket.inet_aton("239.255.255.250") + socket.inet_aton(args.source[0])
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, group)
    print("ready", flush=True)
    while True:
        data, peer = rx.recvfrom(65536)
        m = re.search(rb"<[^>]*MessageID>\s*([^<\s]+)\s*<", data)
        if m and b"/Probe<" in data:
            break
    probe_id = m.group(1).decode()
    print(f"probe from {peer[0]}:{peer[1]}", flush=True)
    start = time.monotonic()
    sent = 0
    # The whole crowd answers --rounds times, a second apart (as devices
    # that repeat their answers do): a reader that a loaded machine keeps
    # from running through one burst still meets the next.
    for r in range(args.rounds):
        if r:
            time.sleep(1.0)
        count = 0
        for i, src in enumerate(args.source):
            if count >= args.flood:
                break
            tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            tx.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
            tx.bind((src, 0))
            wrong = i < args.wrong
            if not wrong and i - args.wrong < args.huge:
                d = match(probe_id, src, 30000)
            else:
                d = match(f"uuid:{uuid.uuid4()}" if wrong else probe_id, src, args.name_bytes)
            tx.sendto(d, peer)
            tx.close()
            count += 1
            sent += 1
            time.sleep(0.002)
        print(f"round {r + 1}: {count} replies by {time.monotonic() - start:.2f}s", flush=True)
    print(f"sent {sent}", flush=True)
    while True:
        time.sleep(0.1)


if args.flood:
    flood()

from wsdiscovery import QName, Scope  # noqa: E402
from wsdiscovery.publishing import ThreadedWSPublishing  # noqa: E402

if os.environ.get("NB_WSD_DEBUG"):
    logging.basicConfig(level=logging.DEBUG, stream=sys.stdout)

stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGINT, on_term)

pub = ThreadedWSPublishing()
pub.start()
nvt = QName("http://www.onvif.org/ver10/network/wsdl", "NetworkVideoTransmitter", "dn")
device = QName("http://www.onvif.org/ver10/device/wsdl", "Device", "tds")
types = {"nvt": [nvt], "device": [device], "both": [nvt, device]}[args.type]
pub.publishService(types=types, scopes=[Scope(s) for s in args.scope], xAddrs=args.xaddr)
print("ready", flush=True)
while not stop:
    time.sleep(0.1)
pub.stop()
sys.exit(0)

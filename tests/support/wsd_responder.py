"""A WS-Discovery responder for the discovery tests: publishes one ONVIF
NetworkVideoTransmitter with the given scopes and service addresses through
the wsdiscovery package, prints "ready" and answers probes until killed."""
import argparse
import signal
import sys
import time

from wsdiscovery import QName, Scope
from wsdiscovery.publishing import ThreadedWSPublishing

ap = argparse.ArgumentParser()
ap.add_argument("--scope", action="append", default=[])
ap.add_argument("--xaddr", action="append", default=[])
args = ap.parse_args()

stop = False


def on_term(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGINT, on_term)

pub = ThreadedWSPublishing()
pub.start()
nvt = QName("http://www.onvif.org/ver10/network/wsdl", "NetworkVideoTransmitter", "dn")
pub.publishService(types=[nvt], scopes=[Scope(s) for s in args.scope], xAddrs=args.xaddr)
print("ready", flush=True)
while not stop:
    time.sleep(0.1)
pub.stop()
sys.exit(0)

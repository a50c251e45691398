"""A WS-Discovery responder for the discovery tests: publishes one ONVIF
device with the given scopes and service addresses through the wsdiscovery
package, prints "ready" and answers probes until killed. --type says which
types it announces: nvt (dn:NetworkVideoTransmitter, the default), device
(tds:Device alone, as newer devices and recorders do) or both. A probe is
answered only when it asks for a type the device announces."""
import argparse
import logging
import os
import signal
import sys
import time

from wsdiscovery import QName, Scope
from wsdiscovery.publishing import ThreadedWSPublishing

ap = argparse.ArgumentParser()
ap.add_argument("--scope", action="append", default=[])
ap.add_argument("--xaddr", action="append", default=[])
ap.add_argument("--type", choices=["nvt", "device", "both"], default="nvt")
args = ap.parse_args()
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

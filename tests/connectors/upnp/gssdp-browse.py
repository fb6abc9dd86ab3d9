"""Finds an SSDP service with GSSDP and checks what it announces.

usage: gssdp-browse.py INTERFACE TARGET EXPECTED_USN EXPECTED_LOCATION_REGEX
Exit 0 when found with the expected USN and location, 1 otherwise, 77 when
GSSDP cannot be loaded.
"""
import re
import sys

try:
    import gi
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GSSDP
except (ImportError, ValueError) as error:
    print("GSSDP not available:", error)
    sys.exit(77)

iface, target, expected_usn, expected_location = sys.argv[1:5]
result = {"ok": False}
loop = GLib.MainLoop()


def available(browser, usn, locations):
    print("resource-available", usn, list(locations))
    if usn == expected_usn and any(re.fullmatch(expected_location, l) for l in locations):
        result["ok"] = True
        loop.quit()


client = GSSDP.Client.new_full(iface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
browser = GSSDP.ResourceBrowser.new(client, target)
browser.connect("resource-available", available)
browser.set_active(True)
GLib.timeout_add(1000, lambda: browser.rescan() or True)
GLib.timeout_add(15000, loop.quit)
loop.run()
print("found" if result["ok"] else "not found")
sys.exit(0 if result["ok"] else 1)

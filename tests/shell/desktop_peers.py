#!/usr/bin/python3
"""Stand-ins for the desktop's file manager and notification service, on the session bus
that dbus-run-session started, around one program.

Usage: desktop_peers.py RECORD_FOLDER SERVICES PROGRAM
SERVICES is a comma-separated list of "file-manager" and "notifications" (or empty).
Each call the stand-ins take is appended to RECORD_FOLDER/<method>.jsonl; the program's
process id goes to RECORD_FOLDER/program.pid. The notification service invokes the default
action of the last notification once RECORD_FOLDER/invoke exists. Ends with the program's
exit status.
"""
import json
import os
import subprocess
import sys

from gi.repository import Gio, GLib

record_folder, services, program = sys.argv[1], set(filter(None, sys.argv[2].split(","))), sys.argv[3]

FILE_MANAGER = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""

NOTIFICATIONS = """<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
notified = []


def record(method, value):
    with open(os.path.join(record_folder, method + ".jsonl"), "a") as out:
        out.write(json.dumps(value) + "\n")


def answer(invocation, signature=None, values=None):
    invocation.return_value(None if signature is None else GLib.Variant(signature, values))


def on_call(_connection, _sender, _path, _interface, method, parameters, invocation):
    arguments = parameters.unpack()
    if method == "ShowItems":
        record(method, list(arguments))
        answer(invocation)
    elif method == "Notify":
        app_name, _replaces, _icon, summary, body, actions, hints, _timeout = arguments
        record(method, {"appName": app_name, "summary": summary, "body": body, "actions": actions,
                        "desktopEntry": hints.get("desktop-entry")})
        notified.append(len(notified) + 1)
        answer(invocation, "(u)", (notified[-1],))
    elif method == "GetServerInformation":
        answer(invocation, "(ssss)", ("stand-in", "test", "1", "1.2"))
    elif method == "GetCapabilities":
        answer(invocation, "(as)", (["actions", "body"],))
    else:
        answer(invocation)


def serve(name, xml, path):
    interface = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    bus.register_object(path, interface, on_call, None, None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (name, 4)), None, Gio.DBusCallFlags.NONE, -1, None)


def invoke_when_asked():
    trigger = os.path.join(record_folder, "invoke")
    if notified and os.path.exists(trigger):
        os.remove(trigger)
        bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                        "ActionInvoked", GLib.Variant("(us)", (notified[-1], "default")))
    return True


if "file-manager" in services:
    serve("org.freedesktop.FileManager1", FILE_MANAGER, "/org/freedesktop/FileManager1")
if "notifications" in services:
    serve("org.freedesktop.Notifications", NOTIFICATIONS, "/org/freedesktop/Notifications")
    GLib.timeout_add(50, invoke_when_asked)

child = subprocess.Popen([program])
with open(os.path.join(record_folder, "program.pid"), "w") as out:
    out.write(str(child.pid))
loop = GLib.MainLoop()
status = []


def on_exit(_pid, wait_status):
    status.append(os.waitstatus_to_exitcode(wait_status))
    loop.quit()


GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, on_exit)
loop.run()
sys.exit(status[0] if status[0] >= 0 else 128 - status[0])

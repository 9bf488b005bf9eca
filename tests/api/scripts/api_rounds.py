#!/usr/bin/python3
"""Rounds of a script that creates a Connection, reads from it and releases it.

  api_rounds.py ROUNDS
      prints "ok N" with the number of rounds that worked, then "failed N", and the first
      failure as "first NAME JSON-MESSAGE" when there was one.
"""
import json
import sys

import dbus

NAME = 'org.kastelo.API'
IFACE = 'org.kastelo.API.IConnection'


def main():
    bus = dbus.SessionBus()
    ok = failed = 0
    first = None
    for _ in range(int(sys.argv[1])):
        try:
            factory = bus.get_object(NAME, '/org/kastelo/API', introspect=False)
            path = factory.CreateObject('Kastelo_API.Connection', dbus_interface='org.kastelo.API.Factory')
            conn = bus.get_object(NAME, path, introspect=False)
            version = conn.Get(IFACE, 'apiVersion', dbus_interface='org.freedesktop.DBus.Properties')
            conn.Release(dbus_interface='org.kastelo.API.Object')
            if version == 1:
                ok += 1
            else:
                failed += 1
        except dbus.DBusException as e:
            failed += 1
            if first is None:
                first = '%s %s' % (e.get_dbus_name(), json.dumps(e.get_dbus_message()))
    print('ok', ok, flush=True)
    print('failed', failed, flush=True)
    if first:
        print('first', first, flush=True)


main()

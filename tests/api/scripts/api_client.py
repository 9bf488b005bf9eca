#!/usr/bin/python3
"""A script driving the automation server over the session bus.

  api_client.py logon HOST PORT FINGERPRINT USER PASSWORD
      creates a Connection, connects, logs on, prints the server version, releases
  api_client.py hold
      creates a Connection and keeps it; commands on standard input:
      "set NAME VALUE", "logon USER PASSWORD", "server" (prints the Server path), "release"
Every line printed is "key value"; a failure prints "error NAME JSON-MESSAGE".
"""
import json
import sys

import dbus

NAME = 'org.kastelo.API'
IFACE = 'org.kastelo.API.IConnection'
PROPS = 'org.freedesktop.DBus.Properties'
OBJECT = 'org.kastelo.API.Object'


def say(*words):
    print(*words, flush=True)


def create(bus):
    factory = bus.get_object(NAME, '/org/kastelo/API')
    path = factory.CreateObject('Kastelo_API.Connection', dbus_interface='org.kastelo.API.Factory')
    daemon = dbus.Interface(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                            'org.freedesktop.DBus')
    say('pid', daemon.GetConnectionUnixProcessID(NAME))
    say('path', path)
    return bus.get_object(NAME, path)


def logon(bus, host, port, fingerprint, user, password):
    conn = create(bus)
    props = dbus.Interface(conn, PROPS)
    props.Set(IFACE, 'host', host)
    props.Set(IFACE, 'port', port)
    props.Set(IFACE, 'fingerprint', fingerprint)
    props.Set(IFACE, 'connected', True)
    conn.logon(user, password, dbus_interface=IFACE)
    server = bus.get_object(NAME, props.Get(IFACE, 'Server'))
    say('version', dbus.Interface(server, PROPS).Get('org.kastelo.API.IServer', 'version'))
    server.Release(dbus_interface=OBJECT)
    conn.Release(dbus_interface=OBJECT)
    say('released')


def hold(bus):
    conn = create(bus)
    props = dbus.Interface(conn, PROPS)
    server = None
    say('held')
    for line in sys.stdin:
        words = line.split()
        if words[0] == 'server':
            server = bus.get_object(NAME, props.Get(IFACE, 'Server'))
            say('server', server.object_path)
        elif words[0] == 'release':
            if server is not None:
                server.Release(dbus_interface=OBJECT)
            conn.Release(dbus_interface=OBJECT)
            say('released')


def main():
    bus = dbus.SessionBus()
    try:
        if sys.argv[1] == 'logon':
            logon(bus, *sys.argv[2:7])
        else:
            hold(bus)
    except dbus.DBusException as e:
        say('error', e.get_dbus_name(), json.dumps(e.get_dbus_message()))


main()

#!/usr/bin/python3
"""A script driving the automation server over the session bus.

  api_client.py logon HOST PORT FINGERPRINT USER PASSWORD
      creates a Connection, connects, logs on, prints the server version, releases
  api_client.py hold
      creates a Connection and keeps it; commands on standard input, one line each:
      "set NAME JSON-VALUE", "logon USER PASSWORD", "getall [PATH]" (the properties of the
      Connection, or of the Connection at PATH, as JSON),
      "introspect" (the Connection's introspection as a JSON text), "server" (prints the Server
      path), "serverget NAME", "servercall NAME", "handon BUS-NAME" (hands the Connection on),
      "releasepath PATH" (an object a "serverget" gave), "pathget PATH INTERFACE NAME" (a property
      of the object at PATH), "pathcall PATH INTERFACE METHOD" (a method without arguments),
      "release", "forget" (releases the Connection without waiting for an answer),
      "raw INTERFACE.MEMBER SIGNATURE JSON-ARGS" (a call of any form on the Connection; "-" for no
      signature; an argument {"variant": N, "text": T} is T inside N variants, {"strings": N} an
      array of N texts, {"fd": true} a file descriptor, {"path": P} an object path)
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
    say('bus', bus.get_unique_name())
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


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.Int64, dbus.UInt32)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return str(value)


def raw_value(value):
    if not isinstance(value, dict):
        return value
    if 'variant' in value:
        return dbus.String(value['text'], variant_level=value['variant'])
    if 'strings' in value:
        return dbus.Array(['x' * 16] * value['strings'], signature='s')
    if 'fd' in value:
        return dbus.types.UnixFd(sys.stdin.fileno())
    return dbus.ObjectPath(value['path'])


def hold(bus):
    conn = create(bus)
    props = dbus.Interface(conn, PROPS)
    server = None
    say('held')
    for line in sys.stdin:
        words = line.split(None, 2)
        try:
            if words[0] == 'set':
                props.Set(IFACE, words[1], json.loads(words[2]))
                say('set', words[1])
            elif words[0] == 'logon':
                conn.logon(words[1], words[2].strip(), dbus_interface=IFACE)
                say('logon', 'done')
            elif words[0] == 'getall':
                of = props if len(words) < 2 else dbus.Interface(
                    bus.get_object(NAME, words[1].strip(), introspect=False), PROPS)
                say('getall', json.dumps({str(k): plain(v) for k, v in of.GetAll(IFACE).items()},
                                         sort_keys=True))
            elif words[0] == 'introspect':
                say('introspect', json.dumps(conn.Introspect(
                    dbus_interface='org.freedesktop.DBus.Introspectable')))
            elif words[0] == 'server':
                server = bus.get_object(NAME, props.Get(IFACE, 'Server'))
                say('server', server.object_path)
            elif words[0] == 'serverget':
                say('serverget', plain(dbus.Interface(server, PROPS).Get('org.kastelo.API.IServer',
                                                                         words[1].strip())))
            elif words[0] == 'servercall':
                server.get_dbus_method(words[1].strip(), 'org.kastelo.API.IServer')()
                say('servercall', 'done')
            elif words[0] == 'handon':
                conn.HandOn(words[1].strip(), dbus_interface=OBJECT)
                say('handon', 'done')
            elif words[0] == 'releasepath':
                bus.get_object(NAME, words[1].strip(), introspect=False).Release(dbus_interface=OBJECT)
                say('releasepath', 'done')
            elif words[0] == 'pathget':
                path, interface, name = line.split()[1:4]
                of = dbus.Interface(bus.get_object(NAME, path, introspect=False), PROPS)
                say('pathget', plain(of.Get(interface, name)))
            elif words[0] == 'pathcall':
                path, interface, name = line.split()[1:4]
                bus.get_object(NAME, path, introspect=False).get_dbus_method(name, interface)()
                say('pathcall', 'done')
            elif words[0] == 'raw':
                member, signature, args = line.split(None, 3)[1:]
                interface, _, name = member.rpartition('.')
                method = conn.get_dbus_method(name, interface)
                result = method(*[raw_value(a) for a in json.loads(args)],
                                signature='' if signature == '-' else signature)
                say('raw', json.dumps(None if result is None else plain(result)))
            elif words[0] == 'forget':
                bus.get_object(NAME, conn.object_path, introspect=False).Release(
                    dbus_interface=OBJECT, ignore_reply=True)
                bus.flush()
                say('forgot')
            elif words[0] == 'release':
                if server is not None:
                    server.Release(dbus_interface=OBJECT)
                conn.Release(dbus_interface=OBJECT)
                say('released')
        except dbus.DBusException as e:
            say('error', e.get_dbus_name(), json.dumps(e.get_dbus_message()))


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

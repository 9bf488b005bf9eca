#!/usr/bin/python3
"""A script driving the automation object model over the session bus, one step per input line.

  api_model.py HOST PORT FINGERPRINT USER PASSWORD
      creates a Connection, connects and logs on, keeps the Server as "server" and prints
      "ready"; then reads JSON steps from standard input, one per line:
        ["get", OBJ, NAME, ARGS, AS]    a property (with ARGS: its Get<Name> method) or a method
        ["set", OBJ, NAME, VALUE, ARGS] a property, or Set<Name>(ARGS..., VALUE)
        ["call", OBJ, NAME, ARGS, AS]   a method
        ["getall", OBJ]                 every property in one Properties.GetAll
      An object result is kept under AS (when given); a list of objects under AS0, AS1, ...
      Each step prints one line: "ok JSON" (an object as {"object": AS}, a list of objects as
      {"objects": [AS0, ...]}, none as null) or "error JSON-MESSAGE".
"""
import json
import sys
import xml.etree.ElementTree as ET

import dbus

NAME = 'org.kastelo.API'
PROPS = 'org.freedesktop.DBus.Properties'


def say(*words):
    print(*words, flush=True)


class Objects:
    def __init__(self, bus):
        self.bus = bus
        self.paths = {}
        self.shapes = {}

    def shape(self, path):
        if path not in self.shapes:
            proxy = self.bus.get_object(NAME, path)
            xml = ET.fromstring(proxy.Introspect(dbus_interface='org.freedesktop.DBus.Introspectable'))
            for iface in xml.findall('interface'):
                name = iface.get('name')
                if name.startswith('org.kastelo.API.') and name != 'org.kastelo.API.Object':
                    self.shapes[path] = (proxy, name, {p.get('name') for p in iface.findall('property')},
                                         {m.get('name') for m in iface.findall('method')})
        return self.shapes[path]

    def keep(self, value, alias):
        if value is None:
            return None
        if isinstance(value, dbus.Array):
            return {'objects': [self.keep(v, '%s%d' % (alias, i) if alias else None)['object']
                                for i, v in enumerate(value)]}
        if isinstance(value, dbus.ObjectPath):
            if value == '/':
                return None
            if alias:
                self.paths[alias] = value
            return {'object': alias}
        if isinstance(value, dbus.Boolean):
            return bool(value)
        if isinstance(value, (dbus.Int32, dbus.Int64, dbus.UInt32)):
            return int(value)
        if isinstance(value, dbus.Double):
            return float(value)
        return str(value)

    def step(self, words):
        kind, obj, name = words[0], words[1], (words[2] if len(words) > 2 else '')
        proxy, iface, props, methods = self.shape(self.paths[obj])
        cap = name[:1].upper() + name[1:]
        if kind == 'get':
            args = words[3] if len(words) > 3 else []
            if not args and name in props:
                value = proxy.Get(iface, name, dbus_interface=PROPS)
            elif 'Get' + cap in methods:
                value = getattr(proxy, 'Get' + cap)(*args, dbus_interface=iface)
            else:
                value = getattr(proxy, name)(*args, dbus_interface=iface)
            return self.keep(value, words[4] if len(words) > 4 else None)
        if kind == 'getall':
            return {str(k): self.keep(v, None)
                    for k, v in proxy.GetAll(iface, dbus_interface=PROPS).items()}
        if kind == 'set':
            args = words[4] if len(words) > 4 else []
            if not args and name in props:
                proxy.Set(iface, name, words[3], dbus_interface=PROPS)
            else:
                getattr(proxy, 'Set' + cap)(*(args + [words[3]]), dbus_interface=iface)
            return None
        value = getattr(proxy, name)(*(words[3] if len(words) > 3 else []), dbus_interface=iface)
        return self.keep(value, words[4] if len(words) > 4 else None)


def main():
    bus = dbus.SessionBus()
    objects = Objects(bus)
    try:
        factory = bus.get_object(NAME, '/org/kastelo/API')
        objects.paths['connection'] = factory.CreateObject('Kastelo_API.Connection',
                                                           dbus_interface='org.kastelo.API.Factory')
        host, port, fingerprint, user, password = sys.argv[1:6]
        for key, value in (('host', host), ('port', port), ('fingerprint', fingerprint)):
            objects.step(['set', 'connection', key, value])
        objects.step(['set', 'connection', 'connected', True])
        objects.step(['call', 'connection', 'logon', [user, password]])
        objects.step(['get', 'connection', 'Server', [], 'server'])
    except dbus.DBusException as e:
        say('error', json.dumps(e.get_dbus_message()))
        return
    say('ready')
    for line in sys.stdin:
        try:
            say('ok', json.dumps(objects.step(json.loads(line))))
        except dbus.DBusException as e:
            say('error', json.dumps(e.get_dbus_message()))


main()

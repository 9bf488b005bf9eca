#!/usr/bin/python3
"""The accounts example of the README, as a script: logs on as USER and makes the user carol,
who may use the API, open the database "Main database" and read its folder "Servers".

  api_accounts.py HOST PORT FINGERPRINT USER PASSWORD
      prints "done", or "error JSON-MESSAGE".
"""
import json
import sys

import dbus


def main():
    host, port, fingerprint, user, password = sys.argv[1:6]
    bus = dbus.SessionBus()
    factory = bus.get_object('org.kastelo.API', '/org/kastelo/API')
    conn = bus.get_object('org.kastelo.API', factory.CreateObject(
        'Kastelo_API.Connection', dbus_interface='org.kastelo.API.Factory'))
    props = dbus.Interface(conn, 'org.freedesktop.DBus.Properties')
    iface = 'org.kastelo.API.IConnection'
    props.Set(iface, 'host', host)
    props.Set(iface, 'port', port)
    props.Set(iface, 'fingerprint', fingerprint)
    props.Set(iface, 'connected', True)
    conn.logon(user, password, dbus_interface=iface)
    server = bus.get_object('org.kastelo.API', props.Get(iface, 'Server'))

    # As in the README.
    P = 'org.freedesktop.DBus.Properties'
    def obj(path):
        return bus.get_object('org.kastelo.API', path, introspect=False)
    users = obj(server.Get('org.kastelo.API.IServer', 'users', dbus_interface=P))
    carol = obj(users.newItem('carol', dbus_interface='org.kastelo.API.ISysAccountList'))
    carol.Set('org.kastelo.API.ISysAccount', 'password', 'carol-pass', dbus_interface=P)
    rights = obj(carol.Get('org.kastelo.API.ISysAccount', 'permissions', dbus_interface=P))
    rights.grant('api', dbus_interface='org.kastelo.API.IPermissionList')
    users.applyChanges(dbus_interface='org.kastelo.API.ISysAccountList')
    dbs = obj(server.Get('org.kastelo.API.IServer', 'databases', dbus_interface=P))
    main = obj(dbs.GetItems('Main database', dbus_interface='org.kastelo.API.IDatabaseList'))
    folder = obj(main.folderByPath('Servers', dbus_interface='org.kastelo.API.IDatabase'))
    for at, iface in ((main, 'IDatabase'), (folder, 'IFolder')):  # open the database, read the folder
        listed = obj(at.Get('org.kastelo.API.' + iface, 'users', dbus_interface=P))
        listed.add('carol', dbus_interface='org.kastelo.API.IDbAccountList')
        listed.applyChanges(dbus_interface='org.kastelo.API.IDbAccountList')
    print('done', flush=True)


try:
    main()
except dbus.DBusException as e:
    print('error', json.dumps(e.get_dbus_message()), flush=True)

#pragma once
// Automation objects on a D-Bus connection. A factory object creates objects by programmatic
// identifier; every object handed out gets an object path whose interface is generated from the
// object's type information: methods as methods, properties without parameters as D-Bus
// properties, properties with parameters as methods Get<Name> / Set<Name>, objects as object
// paths ("/" for none), dates as doubles, failures as D-Bus errors carrying the automation
// error's text. An object is held for each bus connection that received it until that
// connection calls Release on it or leaves the bus. Only a holder may call an object, pass it as
// an argument or see its introspection; to any other connection the path does not exist. A holder
// hands an object on to another connection with HandOn. Paths carry 128 random bits, so that they
// cannot be guessed. A list's enumerator appears as the method Enumerate, which returns the
// paths of all items in one call.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <map>
#include <string>

#include "platform/ole/OleAuto.h"

class QDBusServiceWatcher;

namespace kastelo
{

class TDBusBridge : public QDBusVirtualObject
{
    Q_OBJECT
public:
    static constexpr const char* FactoryInterface = "org.kastelo.API.Factory";
    static constexpr const char* ObjectInterface = "org.kastelo.API.Object";
    static constexpr const char* ErrorName = "org.kastelo.API.Error";
    static constexpr const char* EnumerateMethod = "Enumerate";

    // Creates a new object (one counted reference for the caller) or raises EOleException.
    using TCreator = std::function<IDispatch*(const std::string& ProgId)>;

    // RootPath: the factory's path; objects live below it ("<root>/obj/<random>"). InterfacePrefix
    // and the type information's interface name make each object's D-Bus interface.
    TDBusBridge(QDBusConnection Connection, QString RootPath, QString InterfacePrefix, TCreator Creator,
                QObject* Parent = nullptr);
    ~TDBusBridge() override;

    bool Register();
    int HeldObjects() const { return static_cast<int>(objects_.size()); }
    // The D-Bus introspection of one interface (no <node> around it).
    QString InterfaceXml(const TInterfaceInfo& Info) const;

    QString introspect(const QString& Path) const override;
    bool handleMessage(const QDBusMessage& Message, const QDBusConnection& Connection) override;

signals:
    // No connection holds an object any more (after at least one was handed out).
    void idle();
    // A message for the bridge arrived.
    void activity();

private:
    struct TEntry {
        TComPtr<IDispatch> Object;
        QSet<QString> Holders;
    };
    void Handle(const QDBusMessage& Message);
    // Wipes the texts of a handled call where the message keeps them.
    static void WipeTexts(const QDBusMessage& Message);
    QDBusMessage Dispatch(const QDBusMessage& Message);
    QDBusMessage CallMember(const QDBusMessage& M, TEntry& E);
    QDBusMessage Properties(const QDBusMessage& M, TEntry& E);
    QDBusMessage Enumerate(const QDBusMessage& M, TEntry& E, const TTypeMember& NewEnum);
    QDBusMessage HandOn(const QDBusMessage& M, const QString& Path, TEntry& E);
    QString Export(IDispatch* Object, const QString& Holder);
    void AddHolder(TEntry& E, const QString& Holder);
    void Drop(const QString& Path, const QString& Holder);
    void SenderLeft(const QString& Name);
    QVariant ToDBus(const Variant& V, TAutoType Type, const QString& Holder);
    Variant FromDBus(const QVariant& V, TAutoType Type, const QString& Holder);
    // The entry of Path when Holder holds it, else null.
    TEntry* HeldEntry(const QString& Path, const QString& Holder);
    QString InterfaceName(const TInterfaceInfo& Info) const;

    QDBusConnection connection_;
    QString root_;
    QString prefix_;
    TCreator creator_;
    std::map<QString, TEntry> objects_;
    QHash<IUnknown*, QString> paths_;
    QDBusServiceWatcher* watcher_;
    QSet<QString> watched_;
    bool handedOut_ = false;
};

} // namespace kastelo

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
//
// The bridge keeps its own connection to the bus (libdbus) and serves it on the thread that
// created it, inside that thread's Qt event loop: a call is read, run and answered there, with no
// hand-over between threads.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/ole/OleAuto.h"

struct DBusConnection;
struct DBusMessage;
struct DBusWatch;
struct DBusTimeout;

namespace kastelo
{

class TDBusBridge : public QObject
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
    TDBusBridge(QString RootPath, QString InterfacePrefix, TCreator Creator, QObject* Parent = nullptr);
    ~TDBusBridge() override;
    TDBusBridge(const TDBusBridge&) = delete;
    TDBusBridge& operator=(const TDBusBridge&) = delete;

    // Opens a connection of its own to the session bus (or to the bus at Address) and serves it
    // in the event loop of this thread. False with the bus library's text in Error.
    bool Connect(std::string& Error, const std::string& Address = {});
    // Serves the root path and everything below it; watches holders leaving the bus.
    bool Register();
    // Takes a well-known name (not queued); false when another connection owns it or the bus
    // refused, with the reason in Error.
    bool RequestName(const char* Name, std::string& Error);
    void ReleaseName(const char* Name);
    // Writes out every reply still waiting to be sent.
    void Flush();

    int HeldObjects() const { return static_cast<int>(objects_.size()); }
    // The D-Bus introspection of one interface (no <node> around it).
    QString InterfaceXml(const TInterfaceInfo& Info) const;
    // The interfaces of a path of the bridge (no <node> around them); empty for an unknown path.
    QString Introspect(const QString& Path) const;

signals:
    // No connection holds an object any more (after at least one was handed out).
    void idle();
    // A message for the bridge arrived.
    void activity();

private:
    struct TEntry {
        TComPtr<IDispatch> Object;
        std::vector<std::string> Holders;
    };
    struct TCall;
    struct TValue;
    struct TLoop;
    friend struct TLoop;

    void DispatchQueued();
    void Handle(DBusMessage* Message);
    DBusMessage* Dispatch(TCall& C);
    DBusMessage* DispatchOutside(TCall& C);
    DBusMessage* CallMember(TCall& C, TEntry& E);
    DBusMessage* Properties(TCall& C, TEntry& E);
    DBusMessage* Enumerate(TCall& C, TEntry& E, const TTypeMember& NewEnum);
    DBusMessage* HandOn(TCall& C, TEntry& E);
    bool Filter(DBusMessage* Message);
    std::string Export(IDispatch* Object, const std::string& Holder);
    void AddHolder(TEntry& E, const std::string& Holder);
    void Drop(const std::string& Path, const std::string& Holder);
    void SenderLeft(const std::string& Name);
    void AllLeft();
    void EmitIdleWhenEmpty();
    TValue ToDBus(const Variant& V, TAutoType Type, const std::string& Holder);
    // Argument Index of a call as an automation value; at most Variants variants around it.
    Variant FromDBus(const TCall& C, std::size_t Index, TAutoType Type, int Variants);
    // The entry of Path when Holder holds it, else null.
    TEntry* HeldEntry(const std::string& Path, const std::string& Holder);
    QString InterfaceName(const TInterfaceInfo& Info) const;
    const std::string& BusInterfaceName(const TInterfaceInfo& Info) const;

    QString root_;
    std::string rootUtf8_, rootSlash_;
    QString prefix_;
    TCreator creator_;
    std::unordered_map<std::string, TEntry> objects_;
    std::unordered_map<IUnknown*, std::string> paths_;
    // Connections that hold or held an object and have not left the bus.
    std::unordered_set<std::string> watched_;
    mutable std::unordered_map<const TInterfaceInfo*, std::string> interfaceNames_;
    bool handedOut_ = false;
    DBusConnection* connection_ = nullptr;
    std::unique_ptr<TLoop> loop_;
};

} // namespace kastelo

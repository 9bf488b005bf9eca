#include "platform/ole/DBusBridge.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMetaObject>
#include <QThread>
#include <QVariantMap>

#include "platform/rtl/SysRandom.h"
#include "platform/rtl/Wipe.h"

namespace kastelo
{

namespace
{
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
// Random bytes in an object path: 128 bits.
constexpr std::size_t kPathRandomBytes = 16;

const char* Signature(TAutoType T)
{
    switch (T) {
    case TAutoType::Text:
        return "s";
    case TAutoType::Boolean:
        return "b";
    case TAutoType::Integer:
        return "i";
    case TAutoType::Date:
        return "d";
    case TAutoType::Variant:
        return "v";
    case TAutoType::Interface:
        return "o";
    default:
        return nullptr;
    }
}

QString Capitalised(std::string_view Name)
{
    QString s = QString::fromUtf8(Name.data(), static_cast<qsizetype>(Name.size()));
    if (!s.isEmpty()) s[0] = s[0].toUpper();
    return s;
}

QString Q(std::string_view S)
{
    return QString::fromUtf8(S.data(), static_cast<qsizetype>(S.size()));
}

// Members as the bus shows them.
struct TBusMembers {
    std::map<QString, const TTypeMember*> Methods;                              // incl. Get<Name>/Set<Name>
    std::map<QString, std::pair<const TTypeMember*, const TTypeMember*>> Props; // get, put
};

bool Representable(const TTypeMember& M)
{
    if (M.Result != TAutoType::None && !Signature(M.Result)) return false;
    for (const auto& p : M.Params)
        if (!Signature(p.Type)) return false;
    return true;
}

const TBusMembers& MembersOf(const TInterfaceInfo& Info)
{
    static std::map<const TInterfaceInfo*, TBusMembers> cache;
    auto it = cache.find(&Info);
    if (it != cache.end()) return it->second;
    TBusMembers b;
    // Most derived first: a derived member hides a base member of the same bus name.
    std::vector<const TTypeMember*> all = AllMembers(Info);
    for (auto i = all.rbegin(); i != all.rend(); ++i) {
        const TTypeMember& m = **i;
        if (!Representable(m)) continue;
        const bool parameterised =
            m.Kind == TMemberKind::PropertyPut ? m.Params.size() > 1 : !m.Params.empty();
        if (m.Kind == TMemberKind::Method) {
            b.Methods.emplace(Q(m.Name), &m);
        } else if (parameterised) {
            b.Methods.emplace((m.Kind == TMemberKind::PropertyGet ? "Get" : "Set") + Capitalised(m.Name), &m);
        } else {
            auto& slot = b.Props[Q(m.Name)];
            if (m.Kind == TMemberKind::PropertyGet && !slot.first) slot.first = &m;
            if (m.Kind == TMemberKind::PropertyPut && !slot.second) slot.second = &m;
        }
    }
    return cache.emplace(&Info, std::move(b)).first->second;
}

// The enumerator member of an interface (a read property with the enumerator's dispatch id).
const TTypeMember* NewEnumMember(const TInterfaceInfo& Info)
{
    for (const TTypeMember* m : AllMembers(Info))
        if (m->DispId == DISPID_NEWENUM && m->Kind == TMemberKind::PropertyGet) return m;
    return nullptr;
}

QString ArgName(std::string_view Name, int Index)
{
    return Name.empty() ? QStringLiteral("value") : (Index >= 0 ? Q(Name) : Q(Name));
}
} // namespace

TDBusBridge::TDBusBridge(QDBusConnection Connection, QString RootPath, QString InterfacePrefix,
                         TCreator Creator, QObject* Parent)
    : QDBusVirtualObject(Parent), connection_(std::move(Connection)), root_(std::move(RootPath)),
      prefix_(std::move(InterfacePrefix)), creator_(std::move(Creator))
{
    watcher_ = new QDBusServiceWatcher(this);
    watcher_->setConnection(connection_);
    watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &TDBusBridge::SenderLeft);
}

TDBusBridge::~TDBusBridge()
{
    connection_.unregisterObject(root_, QDBusConnection::UnregisterTree);
    objects_.clear();
}

bool TDBusBridge::Register()
{
    return connection_.registerVirtualObject(root_, this, QDBusConnection::SubPath);
}

QString TDBusBridge::InterfaceName(const TInterfaceInfo& Info) const
{
    return prefix_ + Q(Info.Name);
}

QString TDBusBridge::InterfaceXml(const TInterfaceInfo& Info) const
{
    const TBusMembers& b = MembersOf(Info);
    QString x = QStringLiteral("  <interface name=\"%1\">\n").arg(InterfaceName(Info));
    for (const auto& [name, m] : b.Methods) {
        x += QStringLiteral("    <method name=\"%1\">\n").arg(name);
        int i = 0;
        for (const auto& p : m->Params)
            x += QStringLiteral("      <arg name=\"%1\" type=\"%2\" direction=\"in\"/>\n")
                     .arg(ArgName(p.Name, i++), QString::fromLatin1(Signature(p.Type)));
        if (m->Result != TAutoType::None)
            x += QStringLiteral("      <arg name=\"result\" type=\"%1\" direction=\"out\"/>\n")
                     .arg(QString::fromLatin1(Signature(m->Result)));
        x += QStringLiteral("    </method>\n");
    }
    if (NewEnumMember(Info))
        x += QStringLiteral("    <method name=\"%1\">\n"
                            "      <arg name=\"items\" type=\"ao\" direction=\"out\"/>\n"
                            "    </method>\n")
                 .arg(QString::fromLatin1(EnumerateMethod));
    for (const auto& [name, gp] : b.Props) {
        const TTypeMember* any = gp.first ? gp.first : gp.second;
        const TAutoType t = gp.first ? gp.first->Result : gp.second->Params.back().Type;
        (void)any;
        const char* access = gp.first && gp.second ? "readwrite" : (gp.first ? "read" : "write");
        x += QStringLiteral("    <property name=\"%1\" type=\"%2\" access=\"%3\"/>\n")
                 .arg(name, QString::fromLatin1(Signature(t)), QString::fromLatin1(access));
    }
    x += QStringLiteral("  </interface>\n");
    return x;
}

QString TDBusBridge::introspect(const QString& Path) const
{
    if (Path == root_) {
        return QStringLiteral("  <interface name=\"%1\">\n"
                              "    <method name=\"CreateObject\">\n"
                              "      <arg name=\"progId\" type=\"s\" direction=\"in\"/>\n"
                              "      <arg name=\"object\" type=\"o\" direction=\"out\"/>\n"
                              "    </method>\n"
                              "  </interface>\n")
            .arg(QString::fromLatin1(FactoryInterface));
    }
    auto it = objects_.find(Path);
    if (it == objects_.end()) return {};
    QString x = InterfaceXml(*it->second.Object->GetTypeInfo());
    x += QStringLiteral("  <interface name=\"%1\">\n    <method name=\"Release\"/>\n"
                        "    <method name=\"HandOn\">\n"
                        "      <arg name=\"connection\" type=\"s\" direction=\"in\"/>\n"
                        "    </method>\n  </interface>\n")
             .arg(QString::fromLatin1(ObjectInterface));
    return x;
}

bool TDBusBridge::handleMessage(const QDBusMessage& Message, const QDBusConnection& Connection)
{
    (void)Connection;

    // Every call runs on the bridge's thread, one at a time.
    if (QThread::currentThread() == thread()) {
        Handle(Message);
        return true;
    }
    QMetaObject::invokeMethod(
        this, [this, Message] { Handle(Message); }, Qt::QueuedConnection);
    return true;
}

void TDBusBridge::Handle(const QDBusMessage& Message)
{
    emit activity();
    QDBusMessage reply = Dispatch(Message);
    WipeTexts(Message);
    if (!Message.isReplyRequired() && reply.type() != QDBusMessage::ErrorMessage) return;
    connection_.send(reply);
    if (handedOut_ && objects_.empty()) emit idle();
}

void TDBusBridge::WipeTexts(const QDBusMessage& Message)
{
    // The texts of a call (a password among them) are wiped where the message keeps them, once
    // the call is done.
    for (const QVariant& a : Message.arguments()) {
        QVariant v = a.userType() == qMetaTypeId<QDBusVariant>() ? a.value<QDBusVariant>().variant() : a;
        if (v.userType() != QMetaType::QString) continue;
        const QString s = v.toString(); // shares the message's buffer
        if (s.isEmpty() || !s.constData()) continue;
        if (a.userType() == qMetaTypeId<QDBusVariant>()) {
            // The variant inside holds its own copy: reach it through the shared data as well.
            QString inner = qvariant_cast<QDBusVariant>(a).variant().toString();
            if (inner.constData() != s.constData() && !inner.isEmpty())
                WipeMemory(const_cast<QChar*>(inner.constData()),
                           static_cast<size_t>(inner.size()) * sizeof(QChar));
        }
        WipeMemory(const_cast<QChar*>(s.constData()), static_cast<size_t>(s.size()) * sizeof(QChar));
    }
}

QDBusMessage TDBusBridge::Dispatch(const QDBusMessage& M)
{
    const QString path = M.path();
    const QString iface = M.interface();
    const bool introspection =
        iface == QLatin1String(kIntrospectableInterface) && M.member() == QLatin1String("Introspect");
    // To a connection that does not hold it, an object does not exist.
    TEntry* held = path == root_ ? nullptr : HeldEntry(path, M.service());
    if (path != root_ && !held) {
        if (introspection) return M.createReply(QStringLiteral("<node/>\n"));
        return M.createErrorReply(QString::fromLatin1(kUnknownObject), QStringLiteral("No such object."));
    }
    if (introspection) {
        QString x =
            QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
                           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                           "<node>\n") +
            introspect(path) + QStringLiteral("</node>\n");
        return M.createReply(x);
    }
    if (path == root_) {
        if (M.member() != QLatin1String("CreateObject") ||
            (!iface.isEmpty() && iface != QLatin1String(FactoryInterface)))
            return M.createErrorReply(QString::fromLatin1(kUnknownMethod), QStringLiteral("No such method."));
        if (M.arguments().size() != 1 || M.arguments()[0].userType() != QMetaType::QString)
            return M.createErrorReply(QString::fromLatin1(kInvalidArgs),
                                      QStringLiteral("CreateObject takes a text."));
        try {
            auto object = TComPtr<IDispatch>::Adopt(creator_(M.arguments()[0].toString().toStdString()));
            if (!object) throw EOleException("Class not available.", CLASS_E_CLASSNOTAVAILABLE);
            return M.createReply(QVariant::fromValue(QDBusObjectPath(Export(object.Get(), M.service()))));
        } catch (const std::exception& e) {
            return M.createErrorReply(QString::fromLatin1(ErrorName), QString::fromUtf8(e.what()));
        }
    }
    TEntry& e = *held;
    if (iface == QLatin1String(ObjectInterface) ||
        (iface.isEmpty() &&
         (M.member() == QLatin1String("Release") || M.member() == QLatin1String("HandOn")))) {
        if (M.member() == QLatin1String("HandOn")) return HandOn(M, path, e);
        if (M.member() != QLatin1String("Release"))
            return M.createErrorReply(QString::fromLatin1(kUnknownMethod), QStringLiteral("No such method."));
        QDBusMessage r = M.createReply();
        Drop(path, M.service());
        return r;
    }
    // The entry stays while the call runs: the call itself may drop other entries.
    TComPtr<IDispatch> keep = e.Object;
    if (iface == QLatin1String(kPropertiesInterface)) return Properties(M, e);
    return CallMember(M, e);
}

QDBusMessage TDBusBridge::CallMember(const QDBusMessage& M, TEntry& E)
{
    IDispatch& object = *E.Object.Get();
    const TInterfaceInfo& info = *object.GetTypeInfo();
    if (!M.interface().isEmpty() && M.interface() != InterfaceName(info))
        return M.createErrorReply(QString::fromLatin1(kUnknownMethod), QStringLiteral("No such interface."));
    const TBusMembers& b = MembersOf(info);
    auto mi = b.Methods.find(M.member());
    if (mi == b.Methods.end()) {
        const TTypeMember* newEnum = NewEnumMember(info);
        if (newEnum && M.member() == QLatin1String(EnumerateMethod)) return Enumerate(M, E, *newEnum);
        return M.createErrorReply(QString::fromLatin1(kUnknownMethod), QStringLiteral("No such method."));
    }
    const TTypeMember& m = *mi->second;
    const QList<QVariant> in = M.arguments();
    if (in.size() != static_cast<qsizetype>(m.Params.size()))
        return M.createErrorReply(QString::fromLatin1(kInvalidArgs),
                                  QStringLiteral("Wrong number of arguments."));
    try {
        std::vector<Variant> args;
        for (qsizetype i = 0; i < in.size(); ++i)
            args.push_back(FromDBus(in[i], m.Params[static_cast<size_t>(i)].Type, M.service()));
        const uint16_t flags = m.Kind == TMemberKind::Method        ? DISPATCH_METHOD
                               : m.Kind == TMemberKind::PropertyGet ? DISPATCH_PROPERTYGET
                                                                    : DISPATCH_PROPERTYPUT;
        Variant r;
        TExcepInfo x;
        const HRESULT hr = object.Invoke(m.DispId, flags, args, &r, &x);
        if (hr == DISP_E_EXCEPTION) throw EOleException(x.Description, x.Code, x.Source);
        if (Failed(hr)) throw EOleException("The call failed.", hr);
        if (m.Result == TAutoType::None) return M.createReply();
        return M.createReply(ToDBus(r, m.Result, M.service()));
    } catch (const std::exception& e) {
        return M.createErrorReply(QString::fromLatin1(ErrorName), QString::fromUtf8(e.what()));
    }
}

QDBusMessage TDBusBridge::Properties(const QDBusMessage& M, TEntry& E)
{
    IDispatch& object = *E.Object.Get();
    const TInterfaceInfo& info = *object.GetTypeInfo();
    const TBusMembers& b = MembersOf(info);
    const QList<QVariant> in = M.arguments();
    auto get = [&](const TTypeMember& m) {
        Variant r;
        TExcepInfo x;
        const HRESULT hr = object.Invoke(m.DispId, DISPATCH_PROPERTYGET, {}, &r, &x);
        if (hr == DISP_E_EXCEPTION) throw EOleException(x.Description, x.Code, x.Source);
        if (Failed(hr)) throw EOleException("The call failed.", hr);
        return ToDBus(r, m.Result, M.service());
    };
    try {
        if (!in.isEmpty() && !in[0].toString().isEmpty() && in[0].toString() != InterfaceName(info))
            return M.createErrorReply(QString::fromLatin1(kInvalidArgs),
                                      QStringLiteral("No such interface."));
        if (M.member() == QLatin1String("GetAll")) {
            QVariantMap all;
            for (const auto& [name, gp] : b.Props) {
                if (!gp.first) continue;
                try {
                    all.insert(name, get(*gp.first));
                } catch (const std::exception&) {
                    // A property that cannot be read now is left out.
                }
            }
            return M.createReply(QVariant::fromValue(all));
        }
        if (in.size() < 2)
            return M.createErrorReply(QString::fromLatin1(kInvalidArgs),
                                      QStringLiteral("Missing arguments."));
        auto pi = b.Props.find(in[1].toString());
        if (pi == b.Props.end())
            return M.createErrorReply(QString::fromLatin1(kUnknownProperty),
                                      QStringLiteral("No such property."));
        if (M.member() == QLatin1String("Get")) {
            if (!pi->second.first)
                return M.createErrorReply(QString::fromLatin1(kInvalidArgs),
                                          QStringLiteral("This property is write only."));
            return M.createReply(QVariant::fromValue(QDBusVariant(get(*pi->second.first))));
        }
        if (M.member() == QLatin1String("Set") && in.size() == 3) {
            const TTypeMember* put = pi->second.second;
            if (!put) throw EOleException("This property is read only.");
            QVariant value = in[2];
            if (value.userType() == qMetaTypeId<QDBusVariant>())
                value = value.value<QDBusVariant>().variant();
            Variant v = FromDBus(value, put->Params.back().Type, M.service());
            TExcepInfo x;
            const Variant args[1] = {v};
            const HRESULT hr = object.Invoke(put->DispId, DISPATCH_PROPERTYPUT, args, nullptr, &x);
            if (hr == DISP_E_EXCEPTION) throw EOleException(x.Description, x.Code, x.Source);
            if (Failed(hr)) throw EOleException("The call failed.", hr);
            return M.createReply();
        }
        return M.createErrorReply(QString::fromLatin1(kUnknownMethod), QStringLiteral("No such method."));
    } catch (const std::exception& e) {
        return M.createErrorReply(QString::fromLatin1(ErrorName), QString::fromUtf8(e.what()));
    }
}

QDBusMessage TDBusBridge::Enumerate(const QDBusMessage& M, TEntry& E, const TTypeMember& NewEnum)
{
    if (!M.arguments().isEmpty())
        return M.createErrorReply(QString::fromLatin1(kInvalidArgs),
                                  QStringLiteral("Wrong number of arguments."));
    try {
        Variant r;
        TExcepInfo x;
        const HRESULT hr = E.Object->Invoke(NewEnum.DispId, DISPATCH_PROPERTYGET, {}, &r, &x);
        if (hr == DISP_E_EXCEPTION) throw EOleException(x.Description, x.Code, x.Source);
        if (Failed(hr)) throw EOleException("The call failed.", hr);
        IUnknown* u = r.ObjectRef();
        void* p = nullptr;
        if (!u || Failed(u->QueryInterface(IID_IEnumVARIANT, &p)) || !p)
            throw EOleException("The call failed.", E_NOINTERFACE);
        auto items = TComPtr<IEnumVARIANT>::Adopt(static_cast<IEnumVARIANT*>(p));
        QList<QDBusObjectPath> paths;
        constexpr uint32_t kBatch = 256;
        std::vector<Variant> batch(kBatch);
        for (;;) {
            uint32_t fetched = 0;
            const HRESULT next = items->Next(kBatch, batch.data(), &fetched);
            if (Failed(next)) throw EOleException("The call failed.", next);
            for (uint32_t i = 0; i < fetched; ++i) {
                const Variant& v = batch[i];
                paths.push_back(QDBusObjectPath(
                    Export(v.IsObject() ? static_cast<IDispatch*>(v.ObjectRef()) : nullptr, M.service())));
                batch[i] = Variant();
            }
            if (next != S_OK || fetched == 0) break;
        }
        return M.createReply(QVariant::fromValue(paths));
    } catch (const std::exception& e) {
        return M.createErrorReply(QString::fromLatin1(ErrorName), QString::fromUtf8(e.what()));
    }
}

QDBusMessage TDBusBridge::HandOn(const QDBusMessage& M, const QString& Path, TEntry& E)
{
    if (M.arguments().size() != 1 || M.arguments()[0].userType() != QMetaType::QString)
        return M.createErrorReply(QString::fromLatin1(kInvalidArgs), QStringLiteral("HandOn takes a text."));
    // The holder is the connection that owns the name now (a well-known name is resolved).
    const QDBusReply<QString> owner = connection_.interface()->serviceOwner(M.arguments()[0].toString());
    // Only a script's connection can hold objects (the bus itself would never release them).
    if (!owner.isValid() || !owner.value().startsWith(QLatin1Char(':')))
        return M.createErrorReply(QString::fromLatin1(ErrorName),
                                  QStringLiteral("No connection of that name is on the bus."));
    AddHolder(E, owner.value());
    (void)Path;
    return M.createReply();
}

TDBusBridge::TEntry* TDBusBridge::HeldEntry(const QString& Path, const QString& Holder)
{
    auto it = objects_.find(Path);
    if (it == objects_.end() || !it->second.Holders.contains(Holder)) return nullptr;
    return &it->second;
}

QString TDBusBridge::Export(IDispatch* Object, const QString& Holder)
{
    if (!Object) return QStringLiteral("/");
    QString path = paths_.value(Object);
    if (path.isEmpty()) {
        unsigned char random[kPathRandomBytes];
        SysRandomBytes(random, sizeof random);
        path = root_ + QStringLiteral("/obj/") +
               QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(random), sizeof random).toHex());
        paths_.insert(Object, path);
        objects_[path].Object = TComPtr<IDispatch>(Object);
    }
    AddHolder(objects_[path], Holder);
    return path;
}

void TDBusBridge::AddHolder(TEntry& E, const QString& Holder)
{
    handedOut_ = true;
    if (E.Holders.contains(Holder)) return;
    E.Holders.insert(Holder);
    // Once per connection: watched from its first object on, and asked of the bus once.
    if (watched_.contains(Holder)) return;
    watched_.insert(Holder);
    watcher_->addWatchedService(Holder);
    // A holder that left before the call arrived is released at once.
    if (!connection_.interface()->isServiceRegistered(Holder).value())
        QMetaObject::invokeMethod(
            this, [this, Holder] { SenderLeft(Holder); }, Qt::QueuedConnection);
}

void TDBusBridge::Drop(const QString& Path, const QString& Holder)
{
    auto it = objects_.find(Path);
    if (it == objects_.end()) return;
    it->second.Holders.remove(Holder);
    if (!it->second.Holders.isEmpty()) return;
    TComPtr<IDispatch> object = std::move(it->second.Object);
    paths_.remove(object.Get());
    objects_.erase(it);
    object.Reset(); // may destroy a chain of objects
}

void TDBusBridge::SenderLeft(const QString& Name)
{
    std::vector<QString> held;
    for (const auto& [path, e] : objects_)
        if (e.Holders.contains(Name)) held.push_back(path);
    for (const auto& p : held)
        Drop(p, Name);
    watcher_->removeWatchedService(Name);
    watched_.remove(Name);
    if (handedOut_ && objects_.empty()) emit idle();
}

QVariant TDBusBridge::ToDBus(const Variant& V, TAutoType Type, const QString& Holder)
{
    switch (Type) {
    case TAutoType::Text:
        return QString::fromStdString(VarToStr(V));
    case TAutoType::Boolean:
        return VarToBool(V);
    case TAutoType::Integer:
        return VarToInt(V);
    case TAutoType::Date:
        return VarToDouble(V);
    case TAutoType::Interface:
        return QVariant::fromValue(
            QDBusObjectPath(Export(V.IsObject() ? static_cast<IDispatch*>(V.ObjectRef()) : nullptr, Holder)));
    case TAutoType::Variant: {
        QVariant inner;
        switch (V.VarType()) {
        case varBoolean:
            inner = VarToBool(V);
            break;
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
            inner = VarToInt(V);
            break;
        case varLongWord:
        case varInt64:
            inner = static_cast<qlonglong>(VarToInt64(V));
            break;
        case varSingle:
        case varDouble:
        case varCurrency:
        case varDate:
            inner = VarToDouble(V);
            break;
        case varDispatch:
            inner = ToDBus(V, TAutoType::Interface, Holder);
            break;
        default:
            // Empty and Null have no D-Bus form: they travel as an empty text.
            inner = QString::fromStdString(VarToStr(V));
        }
        return QVariant::fromValue(QDBusVariant(inner));
    }
    default:
        return {};
    }
}

Variant TDBusBridge::FromDBus(const QVariant& In, TAutoType Type, const QString& Holder)
{
    QVariant v = In;
    if (v.userType() == qMetaTypeId<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    if (v.userType() == qMetaTypeId<QDBusObjectPath>()) {
        const QString p = v.value<QDBusObjectPath>().path();
        if (p == QLatin1String("/")) return Variant::FromDispatch(nullptr);
        // An object that the caller does not hold is no object for it.
        TEntry* e = HeldEntry(p, Holder);
        if (!e) throw EOleException("Invalid parameter.", E_INVALIDARG);
        return Variant::FromDispatch(e->Object.Get());
    }
    Variant r;
    switch (v.userType()) {
    case QMetaType::Bool:
        r = Variant(v.toBool());
        break;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UChar:
    case QMetaType::UShort:
        r = Variant(static_cast<int32_t>(v.toInt()));
        break;
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        r = Variant(static_cast<int64_t>(v.toLongLong()));
        break;
    case QMetaType::Double:
        r = Type == TAutoType::Date ? Variant::FromDate(v.toDouble()) : Variant(v.toDouble());
        break;
    case QMetaType::QString: {
        // A text may be a secret: the one passing copy is wiped.
        QByteArray utf8 = v.toString().toUtf8();
        r = Variant(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
        WipeMemory(utf8.data(), static_cast<size_t>(utf8.size()));
        break;
    }
    default:
        throw EOleException("Type mismatch.", DISP_E_TYPEMISMATCH);
    }
    return r;
}

} // namespace kastelo

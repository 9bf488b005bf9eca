/*
 * Puts IDispatch objects on D-Bus: a caller asks the root path for an object, gets a random object
 * path back and calls members on it. Qt notifiers and timers drive libdbus, whose dispatch passes
 * signals to the filter and calls to the handler; there arguments become Variants, the object is
 * invoked and its result is converted back. One table leads from object to path, another from path
 * to entry, and an entry lives while a bus connection holds it, until Release or until that
 * connection leaves. Connect comes first, then Register, then RequestName, so that handlers are in
 * place before callers can find the name.
 */
#include "platform/ole/DBusBridge.h"

#include <QByteArray>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstring>
#include <map>
#include <new>

#include <dbus/dbus.h>

#include "platform/rtl/SysRandom.h"
#include "platform/rtl/Wipe.h"

namespace kastelo
{

namespace
{
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
    "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
// Random bytes in an object path: 128 bits.
constexpr std::size_t kPathRandomBytes = 16;
// Arguments of a call looked at; no member takes nearly as many, the rest are only counted.
constexpr std::size_t kMaxArgs = 16;

// A null result marks a type that has no bus form here, None included. Representable sorts members
// with such types out before calls are resolved or XML is written.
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

// Used for the method names of properties with parameters: "item" turns into "GetItem" or
// "SetItem". Only an ASCII lower case first letter changes; "Item" and an empty name stay as they
// are.
std::string Capitalised(std::string_view Name)
{
    std::string s(Name);
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// The length is passed on because a string_view need not end in a NUL.
QString Q(std::string_view S)
{
    return QString::fromUtf8(S.data(), static_cast<qsizetype>(S.size()));
}

// Members as the bus shows them, by their (ASCII) bus names.
struct TBusMembers {
    // The pointers lead into the type information, which therefore has to outlive the cache in
    // MembersOf.
    std::map<std::string, const TTypeMember*> Methods;                              // incl. Get/Set<Name>
    // Either half may be null: without a put the property is read only, without a get it is write
    // only.
    std::map<std::string, std::pair<const TTypeMember*, const TTypeMember*>> Props; // get, put
};

// One parameter or result without a bus type hides the whole member, since it could be neither
// described nor called. A result of None is allowed and gives an empty reply.
bool Representable(const TTypeMember& M)
{
    if (M.Result != TAutoType::None && !Signature(M.Result)) return false;
    for (const auto& p : M.Params)
        if (!Signature(p.Type)) return false;
    return true;
}

// Built at the first use of a type and kept until the program ends. The key is the address of
// Info, and map nodes do not move, so a returned reference stays valid while other types are
// added. The cache is filled without a lock, so calls have to come from one thread.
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
        // The last parameter of a put is the new value, so a put counts as parameterised from two
        // parameters on, a get from one on. A "Title" with get() and put(value) becomes a bus
        // property. An "Item" with get(index) and put(index, value) becomes the methods
        // GetItem(index) and SetItem(index, value), because D-Bus properties take no arguments.
        const bool parameterised =
            m.Kind == TMemberKind::PropertyPut ? m.Params.size() > 1 : !m.Params.empty();
        if (m.Kind == TMemberKind::Method) {
            // emplace leaves an existing entry alone; together with the walk from the most derived
            // member down, this is what lets the derived one win.
            b.Methods.emplace(std::string(m.Name), &m);
        } else if (parameterised) {
            b.Methods.emplace((m.Kind == TMemberKind::PropertyGet ? "Get" : "Set") + Capitalised(m.Name), &m);
        } else {
            auto& slot = b.Props[std::string(m.Name)];
            // The two halves are filled separately, so a derived type that declares just the get
            // still shows the put of its base.
            if (m.Kind == TMemberKind::PropertyGet && !slot.first) slot.first = &m;
            if (m.Kind == TMemberKind::PropertyPut && !slot.second) slot.second = &m;
        }
    }
    return cache.emplace(&Info, std::move(b)).first->second;
}

// The enumerator member of an interface (a read property with the enumerator's dispatch id).
const TTypeMember* NewEnumMember(const TInterfaceInfo& Info)
{
    // Searches the type's full member list and not the bus tables, so the enumerator is found even
    // if Representable leaves it out there.
    for (const TTypeMember* m : AllMembers(Info))
        if (m->DispId == DISPID_NEWENUM && m->Kind == TMemberKind::PropertyGet) return m;
    return nullptr;
}

// A parameter without a name is shown as "value", so that the XML holds no empty name.
QString ArgName(std::string_view Name)
{
    return Name.empty() ? QStringLiteral("value") : Q(Name);
}

// strcmp must not be given a null pointer. Two null pointers count as different.
bool Same(const char* A, const char* B)
{
    return A && B && std::strcmp(A, B) == 0;
}

// Text as the bus carries it: up to the first NUL, invalid UTF-8 replaced.
std::string BusText(std::string S)
{
    // libdbus works with C strings, so the text is cut here: "ab", NUL, "cd" goes out as "ab".
    // Without the cut the validation below would look at "ab" alone while the string still carried
    // the rest.
    const auto nul = S.find('\0');
    if (nul != std::string::npos) S.resize(nul);
    if (dbus_validate_utf8(S.c_str(), nullptr)) return S;
    // The way through QString puts replacement characters where the bytes are not valid UTF-8,
    // which libdbus demands of every string. The rejected copy and the byte buffer are wiped
    // before they are freed, because the text may be a secret.
    const QString q = QString::fromUtf8(S.data(), static_cast<qsizetype>(S.size()));
    WipeMemory(S.data(), S.size());
    QByteArray utf8 = q.toUtf8();
    std::string r(utf8.constData(), static_cast<size_t>(utf8.size()));
    WipeMemory(utf8.data(), static_cast<size_t>(utf8.size()));
    return r;
}

// libdbus reports a lack of memory by returning FALSE. As an exception it unwinds through
// TMessageRef, which frees the half-built message, up to a handler that tries to answer with an
// error.
void Check(bool Ok)
{
    if (!Ok) throw std::bad_alloc();
}

// The same for functions that return a new message or null. The reference passes straight through
// to the caller, who has to own it.
DBusMessage* Checked(DBusMessage* M)
{
    if (!M) throw std::bad_alloc();
    return M;
}

// Owns a message reference.
struct TMessageRef {
    // Takes over the reference it is given without adding one. Null is allowed and means that
    // there is nothing to free.
    explicit TMessageRef(DBusMessage* M = nullptr) : Message(M) {}
    ~TMessageRef()
    {
        if (Message) dbus_message_unref(Message);
    }
    TMessageRef(const TMessageRef&) = delete;
    TMessageRef& operator=(const TMessageRef&) = delete;
    // Gives the reference to the caller. Clearing Message keeps the destructor from dropping that
    // same reference.
    DBusMessage* Release()
    {
        DBusMessage* m = Message;
        Message = nullptr;
        return m;
    }
    DBusMessage* Message;
};

// Wipes the texts of a message the program no longer needs (a reply once written out).
void WipeStrings(DBusMessageIter& It)
{
    for (int t; (t = dbus_message_iter_get_arg_type(&It)) != DBUS_TYPE_INVALID; dbus_message_iter_next(&It)) {
        if (t == DBUS_TYPE_STRING) {
            const char* s = nullptr;
            dbus_message_iter_get_basic(&It, &s);
            // Overwrites the text inside the message's own buffer, behind the const pointer of
            // libdbus. Afterwards the message is good for nothing but being freed.
            if (s) WipeMemory(const_cast<char*>(s), std::strlen(s));
        } else if (t == DBUS_TYPE_VARIANT || t == DBUS_TYPE_STRUCT || t == DBUS_TYPE_DICT_ENTRY ||
                   (t == DBUS_TYPE_ARRAY &&
                    dbus_message_iter_get_element_type(&It) != DBUS_TYPE_OBJECT_PATH)) {
            // Containers are searched to any depth, which covers a GetAll reply: an array of
            // dictionary entries, each with a variant in it. An array of object paths, as
            // Enumerate returns, holds no strings and is skipped.
            DBusMessageIter sub;
            dbus_message_iter_recurse(&It, &sub);
            WipeStrings(sub);
        }
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------
// A received call: its header fields and arguments, pointing into the message.
struct TDBusBridge::TCall {
    struct TArg {
        int Type = DBUS_TYPE_INVALID; // a variant's content type when Wrapped
        int Wrapped = 0;              // variants around the value (up to two are opened)
        DBusBasicValue Value{};       // the basic value; for texts a pointer into the message
    };
    explicit TCall(DBusMessage* M) : Message(M)
    {
        // A method call cannot be without a path and a member, and HandleMessage lets nothing but
        // method calls through, so these two are taken as they come. Interface, sender and
        // signature may be absent and then become empty texts.
        Path = dbus_message_get_path(M);
        const char* i = dbus_message_get_interface(M);
        Interface = i ? i : "";
        Member = dbus_message_get_member(M);
        const char* s = dbus_message_get_sender(M);
        Sender = s ? s : "";
        const char* g = dbus_message_get_signature(M);
        Signature = g ? g : "";
        DBusMessageIter it;
        if (!dbus_message_iter_init(M, &it)) return;
        do {
            // Count runs on past the stored arguments. A call with 20 arguments has Count 20 and
            // 16 entries in Args, so a comparison with the number of parameters still sees the
            // true figure.
            ++Count;
            if (Args.size() < kMaxArgs) Args.push_back(Read(it));
        } while (dbus_message_iter_next(&it));
    }
    // Wiping here also covers a call that ended in an exception. Whatever outlives the call, the
    // reply above all, must hold copies of the texts by then and not pointers into the message.
    ~TCall() { WipeTexts(); }
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;

    // Basic values are read (a text as a pointer into the message), up to two variants around
    // them opened; containers are not looked into, so memory follows the message.
    TArg Read(DBusMessageIter& It)
    {
        TArg a;
        DBusMessageIter at = It;
        a.Type = dbus_message_iter_get_arg_type(&at);
        // A bare 5 leaves Wrapped at 0; a variant holding 5 ends with Wrapped 1 and Type INT32.
        // With three variants around the value the loop stops at Wrapped 2 while Type is still
        // VARIANT; ReadBasic then reads nothing and FromDBus refuses the argument.
        while (a.Type == DBUS_TYPE_VARIANT && a.Wrapped < 2) {
            DBusMessageIter inner;
            dbus_message_iter_recurse(&at, &inner);
            at = inner;
            ++a.Wrapped;
            a.Type = dbus_message_iter_get_arg_type(&at);
        }
        ReadBasic(at, a);
        return a;
    }
    void ReadBasic(DBusMessageIter& It, TArg& A)
    {
        // A file descriptor is not taken: reading it would duplicate it.
        if (!dbus_type_is_basic(A.Type) || A.Type == DBUS_TYPE_UNIX_FD) return;
        dbus_message_iter_get_basic(&It, &A.Value);
        // Noted for WipeTexts. The pointer leads into the message, so it is good only as long as
        // the message is referenced.
        if (A.Type == DBUS_TYPE_STRING && A.Value.str) Texts.push_back(A.Value.str);
    }
    // A text inside a variant does not count, so CreateObject and HandOn accept a plain string
    // argument and nothing else.
    bool IsText(std::size_t I) const
    {
        return I < Args.size() && !Args[I].Wrapped && Args[I].Type == DBUS_TYPE_STRING;
    }
    // An argument as a text the way a name is given: texts as they are, numbers in decimal.
    std::string TextOf(std::size_t I) const
    {
        // A missing or wrapped argument gives an empty text, as do the types not listed below,
        // doubles for example. Properties reads an empty interface name as "none given" and then
        // skips its interface check.
        if (I >= Args.size() || Args[I].Wrapped) return {};
        const TArg& a = Args[I];
        switch (a.Type) {
        case DBUS_TYPE_STRING:
            return a.Value.str;
        case DBUS_TYPE_BOOLEAN:
            return a.Value.bool_val ? "true" : "false";
        case DBUS_TYPE_BYTE:
            return std::to_string(a.Value.byt);
        case DBUS_TYPE_INT16:
            return std::to_string(a.Value.i16);
        case DBUS_TYPE_UINT16:
            return std::to_string(a.Value.u16);
        case DBUS_TYPE_INT32:
            return std::to_string(a.Value.i32);
        case DBUS_TYPE_UINT32:
            return std::to_string(a.Value.u32);
        case DBUS_TYPE_INT64:
            return std::to_string(a.Value.i64);
        case DBUS_TYPE_UINT64:
            return std::to_string(a.Value.u64);
        default:
            return {};
        }
    }
    // The texts of the call (a password among them) are wiped where the message keeps them.
    void WipeTexts()
    {
        for (const char* t : Texts)
            WipeMemory(const_cast<char*>(t), std::strlen(t));
        // With the list empty, a second call has nothing left to wipe.
        Texts.clear();
    }

    DBusMessage* Reply() const { return Checked(dbus_message_new_method_return(Message)); }
    // The text may quote names from the call or come from the object, so it passes through
    // BusText, which makes it valid UTF-8 without a NUL.
    DBusMessage* Error(const char* Name, std::string_view Text) const
    {
        return Checked(dbus_message_new_error(Message, Name, BusText(std::string(Text)).c_str()));
    }
    DBusMessage* ReplyText(const QString& Text) const
    {
        TMessageRef r(Reply());
        const QByteArray utf8 = Text.toUtf8();
        const char* p = utf8.constData();
        // Appending copies the text into the message, so the local buffer may end with this
        // method. libdbus wants the address of the pointer here, not the pointer itself.
        Check(dbus_message_append_args(r.Message, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID));
        return r.Release();
    }

    DBusMessage* Message;
    std::string Path, Interface, Member, Sender, Signature;
    std::vector<TArg> Args;
    std::size_t Count = 0;
    std::vector<const char*> Texts;
};

// A value to send: computed first (it may fail), appended afterwards (it cannot).
struct TDBusBridge::TValue {
    TValue() = default;
    // A class with its own destructor gets no implicit moves, so they are asked for. Wrap and the
    // list that Properties builds for GetAll depend on them.
    TValue(TValue&&) = default;
    TValue& operator=(TValue&&) = default;
    // The whole capacity is wiped and not just the size: moving a short string copies its
    // characters and leaves the source with size 0, but with most of the old characters still in
    // its buffer.
    ~TValue() { WipeMemory(Text.data(), Text.capacity()); }
    int Type = DBUS_TYPE_INVALID;
    std::string Text; // string, object path
    dbus_bool_t Bool = 0;
    dbus_int32_t Int = 0;
    dbus_int64_t Int64 = 0;
    double Double = 0;
    // Set by Wrap together with Type VARIANT. AppendTo follows this pointer without a check, so
    // that type must not be set without it.
    std::unique_ptr<TValue> Inner; // variant

    static TValue Wrap(TValue V)
    {
        TValue w;
        w.Type = DBUS_TYPE_VARIANT;
        w.Inner = std::make_unique<TValue>(std::move(V));
        return w;
    }
    void AppendTo(DBusMessageIter& It) const
    {
        switch (Type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH: {
            const char* p = Text.c_str();
            Check(dbus_message_iter_append_basic(&It, Type, &p));
            break;
        }
        case DBUS_TYPE_BOOLEAN:
            Check(dbus_message_iter_append_basic(&It, Type, &Bool));
            break;
        case DBUS_TYPE_INT32:
            Check(dbus_message_iter_append_basic(&It, Type, &Int));
            break;
        case DBUS_TYPE_INT64:
            Check(dbus_message_iter_append_basic(&It, Type, &Int64));
            break;
        case DBUS_TYPE_DOUBLE:
            Check(dbus_message_iter_append_basic(&It, Type, &Double));
            break;
        case DBUS_TYPE_VARIANT: {
            // One type code is a complete signature here, because the content is either a basic
            // type or another variant. Reading a property of type Variant that holds 5 gives "v"
            // around "v" around "i": ToDBus wraps the value once and Properties wraps it again.
            const char sig[2] = {static_cast<char>(Inner->Type), '\0'};
            DBusMessageIter sub;
            Check(dbus_message_iter_open_container(&It, DBUS_TYPE_VARIANT, sig, &sub));
            Inner->AppendTo(sub);
            Check(dbus_message_iter_close_container(&It, &sub));
            break;
        }
        default:
            break;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// The connection in the Qt event loop: socket notifiers for its watches, timers for its
// timeouts, a queued dispatch when messages wait.
struct TDBusBridge::TLoop {
    // A watch can ask for reading, writing or both, while Qt needs one notifier for each
    // direction. The pointer for a direction that was not asked for stays null.
    struct TWatch {
        QSocketNotifier* Read = nullptr;
        QSocketNotifier* Write = nullptr;
    };
    explicit TLoop(TDBusBridge& B) : Bridge(B) {}

    static dbus_bool_t AddWatch(DBusWatch* W, void* Data)
    {
        auto& loop = *static_cast<TLoop*>(Data);
        auto* w = new TWatch;
        const int fd = dbus_watch_get_unix_fd(W);
        const unsigned flags = dbus_watch_get_flags(W);
        auto make = [&](QSocketNotifier::Type Type, unsigned Condition) {
            auto* n = new QSocketNotifier(fd, Type, &loop.Bridge);
            QObject::connect(n, &QSocketNotifier::activated, &loop.Bridge, [&loop, W, Condition] {
                // While libdbus reads or writes, it may report waiting messages through
                // DispatchStatus. The flag keeps that from queueing a dispatch, since
                // DispatchQueued follows directly below.
                loop.Handling = true;
                dbus_watch_handle(W, Condition);
                loop.Handling = false;
                loop.Bridge.DispatchQueued();
            });
            return n;
        };
        if (flags & DBUS_WATCH_READABLE) w->Read = make(QSocketNotifier::Read, DBUS_WATCH_READABLE);
        if (flags & DBUS_WATCH_WRITABLE) w->Write = make(QSocketNotifier::Write, DBUS_WATCH_WRITABLE);
        // No free function is given, so RemoveWatch is the one that deletes this record.
        dbus_watch_set_data(W, w, nullptr);
        // A new notifier starts enabled, but libdbus may add a watch that is disabled; this brings
        // the two in line.
        ToggleWatch(W, Data);
        return TRUE;
    }
    static void RemoveWatch(DBusWatch* W, void*)
    {
        auto* w = static_cast<TWatch*>(dbus_watch_get_data(W));
        if (!w) return;
        // Cleared before the rest, so that a later toggle or a second removal finds null and
        // returns.
        dbus_watch_set_data(W, nullptr, nullptr);
        // May run inside the notifier's own signal: it goes once control is back in the loop.
        for (QSocketNotifier* n : {w->Read, w->Write})
            if (n) {
                n->setEnabled(false);
                // The connected lambda holds W, which libdbus may free after this call. Without
                // the disconnect, an activation before the deferred delete could still use it.
                QObject::disconnect(n, nullptr, nullptr, nullptr);
                n->deleteLater();
            }
        delete w;
    }
    static void ToggleWatch(DBusWatch* W, void*)
    {
        auto* w = static_cast<TWatch*>(dbus_watch_get_data(W));
        if (!w) return;
        const bool on = dbus_watch_get_enabled(W);
        for (QSocketNotifier* n : {w->Read, w->Write})
            if (n) n->setEnabled(on);
    }

    static dbus_bool_t AddTimeout(DBusTimeout* T, void* Data)
    {
        auto& loop = *static_cast<TLoop*>(Data);
        auto* timer = new QTimer(&loop.Bridge);
        QObject::connect(timer, &QTimer::timeout, &loop.Bridge, [&loop, T] {
            // Same pattern as for the watches: the handler may produce messages, and the dispatch
            // after it takes them without a detour through the queue.
            loop.Handling = true;
            dbus_timeout_handle(T);
            loop.Handling = false;
            loop.Bridge.DispatchQueued();
        });
        dbus_timeout_set_data(T, timer, nullptr);
        ToggleTimeout(T, Data);
        return TRUE;
    }
    static void RemoveTimeout(DBusTimeout* T, void*)
    {
        auto* timer = static_cast<QTimer*>(dbus_timeout_get_data(T));
        if (!timer) return;
        dbus_timeout_set_data(T, nullptr, nullptr);
        timer->stop();
        // As with the notifiers, the lambda must not run again once the timeout it holds may be
        // gone, while the timer itself lives until control is back in the loop.
        QObject::disconnect(timer, nullptr, nullptr, nullptr);
        timer->deleteLater();
    }
    static void ToggleTimeout(DBusTimeout* T, void*)
    {
        auto* timer = static_cast<QTimer*>(dbus_timeout_get_data(T));
        if (!timer) return;
        // libdbus also toggles a timeout when its interval has changed; start() then restarts the
        // running timer with the new one. Both sides count in milliseconds, and the timer keeps
        // firing until it is stopped, as a libdbus timeout does.
        if (dbus_timeout_get_enabled(T))
            timer->start(dbus_timeout_get_interval(T));
        else
            timer->stop();
    }

    static void DispatchStatus(DBusConnection*, DBusDispatchStatus Status, void* Data)
    {
        // Called from inside the library: the dispatch runs once control is back in the loop,
        // unless a dispatch follows anyway (after reading, or in the running dispatch's loop).
        auto& loop = *static_cast<TLoop*>(Data);
        if (Status != DBUS_DISPATCH_DATA_REMAINS || loop.Scheduled || loop.Handling || loop.Dispatching)
            return;
        // Several reports before the loop runs again are folded into one queued call.
        loop.Scheduled = true;
        // The bridge is the context object, so a call still queued when the bridge is destroyed is
        // discarded and never touches the dead loop.
        QMetaObject::invokeMethod(
            &loop.Bridge,
            [&loop] {
                // Reset before the dispatch and not after it, so that a report that comes once the
                // dispatch is over can queue the next one.
                loop.Scheduled = false;
                loop.Bridge.DispatchQueued();
            },
            Qt::QueuedConnection);
    }

    // libdbus runs filters on an incoming message before it looks up object paths. "Not yet
    // handled" lets the message go on to the other handlers. Exceptions end here, as they must not
    // pass through a C library.
    static DBusHandlerResult FilterMessage(DBusConnection*, DBusMessage* M, void* Data)
    {
        auto& loop = *static_cast<TLoop*>(Data);
        try {
            if (loop.Bridge.Filter(M)) return DBUS_HANDLER_RESULT_HANDLED;
        } catch (...) {
            // A signal that cannot be followed changes nothing.
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    static DBusHandlerResult HandleMessage(DBusConnection*, DBusMessage* M, void* Data)
    {
        if (dbus_message_get_type(M) != DBUS_MESSAGE_TYPE_METHOD_CALL)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        static_cast<TLoop*>(Data)->Bridge.Handle(M);
        // Reported as handled whatever became of the call. Otherwise libdbus would send an
        // UnknownMethod error of its own on top of the answer from Handle.
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    TDBusBridge& Bridge;
    bool Scheduled = false;
    bool Handling = false;
    bool Dispatching = false;
    // Registered and Filtered record which steps of Register are done: a repeated Register skips
    // them, and the destructor undoes just those.
    bool Registered = false;
    bool Filtered = false;
};

// ---------------------------------------------------------------------------------------------
TDBusBridge::TDBusBridge(QString RootPath, QString InterfacePrefix, TCreator Creator, QObject* Parent)
    : QObject(Parent), root_(std::move(RootPath)), rootUtf8_(root_.toStdString()),
      rootSlash_(rootUtf8_ + "/"), prefix_(std::move(InterfacePrefix)), creator_(std::move(Creator)),
      loop_(std::make_unique<TLoop>(*this))
{
}

// The order matters: first the handlers go, then the status callback, so that nothing more is
// queued, and then the connection is closed. All callbacks get loop_ as their data, which is still
// alive here because members are destroyed after this body.
TDBusBridge::~TDBusBridge()
{
    if (connection_) {
        if (loop_->Registered) dbus_connection_unregister_object_path(connection_, "/");
        if (loop_->Filtered) dbus_connection_remove_filter(connection_, &TLoop::FilterMessage, loop_.get());
        dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
        // A private connection has to be closed by its owner before the last reference is dropped.
        dbus_connection_close(connection_);
        // Setting the functions to null makes libdbus take leave of watches it still has through
        // RemoveWatch, and of timeouts through RemoveTimeout, so no notifier or timer is left with
        // a dangling pointer.
        dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }
    // The objects go last, when no message can reach them any more.
    objects_.clear();
}

// An empty address stands for the session bus; any other one is opened directly. Both ways give a
// private connection, so closing it does not disturb other users of libdbus in the same process.
bool TDBusBridge::Connect(std::string& Error, const std::string& Address)
{
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* c = nullptr;
    if (Address.empty()) {
        c = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    } else {
        c = dbus_connection_open_private(Address.c_str(), &e);
        // Opening an address merely connects. Registering says hello to the bus and brings the
        // unique name; dbus_bus_get_private does that by itself.
        if (c && !dbus_bus_register(c, &e)) {
            dbus_connection_close(c);
            dbus_connection_unref(c);
            c = nullptr;
        }
    }
    if (!c) {
        Error = dbus_error_is_set(&e) ? e.message : "The bus cannot be reached.";
        dbus_error_free(&e);
        return false;
    }
    // The program decides what a lost bus means.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // From here on the destructor closes the connection, also when one of the steps below fails.
    connection_ = c;
    if (!dbus_connection_set_watch_functions(c, &TLoop::AddWatch, &TLoop::RemoveWatch, &TLoop::ToggleWatch,
                                             loop_.get(), nullptr) ||
        !dbus_connection_set_timeout_functions(c, &TLoop::AddTimeout, &TLoop::RemoveTimeout,
                                               &TLoop::ToggleTimeout, loop_.get(), nullptr)) {
        Error = "Out of memory.";
        return false;
    }
    dbus_connection_set_dispatch_status_function(c, &TLoop::DispatchStatus, loop_.get(), nullptr);
    // Messages may have come in while the connection registered, before there was a status
    // callback. Asking for the status once by hand gets them dispatched; without it they would
    // wait until something else arrives.
    TLoop::DispatchStatus(c, dbus_connection_get_dispatch_status(c), loop_.get());
    return true;
}

// Needs a connection, so Connect comes first. After a failure it can be called again, since the
// filter and the path handler are each added just once.
bool TDBusBridge::Register()
{
    if (!connection_) return false;
    if (!loop_->Filtered) {
        if (!dbus_connection_add_filter(connection_, &TLoop::FilterMessage, loop_.get(), nullptr))
            return false;
        loop_->Filtered = true;
    }
    // Holders leave the bus: the bus's signal for every name that changes owner. The rule is in
    // place before the name is taken, so that the signal for a holder that left comes after its
    // last call (the bus keeps the order), and a holder that left before its call arrived is
    // released once that call is done.
    DBusError e;
    dbus_error_init(&e);
    // With an error argument this call waits for the answer of the bus, so the rule is in force
    // when it returns. That is what the order described above rests on.
    dbus_bus_add_match(connection_,
                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
                       &e);
    if (dbus_error_is_set(&e)) {
        dbus_error_free(&e);
        return false;
    }
    // Everything below "/" comes here: the bridge's own paths, and the answer for other paths.
    static const DBusObjectPathVTable vtable = {nullptr, &TLoop::HandleMessage, nullptr, nullptr, nullptr,
                                                nullptr};
    if (!loop_->Registered) {
        // A fallback handler at "/" gets calls for all paths below it. New objects therefore need
        // no registration of their own with libdbus; Dispatch looks them up in the table.
        if (!dbus_connection_register_fallback(connection_, "/", &vtable, loop_.get())) return false;
        loop_->Registered = true;
    }
    return true;
}

bool TDBusBridge::RequestName(const char* Name, std::string& Error)
{
    if (!connection_) return false;
    DBusError e;
    dbus_error_init(&e);
    // Without queueing, the bus decides at once: the name is ours or the request has failed.
    // Having owned the name before counts as success below.
    const int r = dbus_bus_request_name(connection_, Name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
    if (dbus_error_is_set(&e)) {
        Error = e.message;
        dbus_error_free(&e);
        return false;
    }
    if (r == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || r == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) return true;
    Error = "The name is owned by another connection.";
    return false;
}

// The outcome is not reported. Freeing an error that was never set is allowed, so no check is
// needed.
void TDBusBridge::ReleaseName(const char* Name)
{
    if (!connection_) return;
    DBusError e;
    dbus_error_init(&e);
    dbus_bus_release_name(connection_, Name, &e);
    dbus_error_free(&e);
}

// Blocks until the waiting messages are written. On a lost connection it does nothing.
void TDBusBridge::Flush()
{
    if (connection_ && dbus_connection_get_is_connected(connection_)) dbus_connection_flush(connection_);
}

void TDBusBridge::DispatchQueued()
{
    // Not again from inside a call that runs an event loop: the outer dispatch goes on after it.
    if (!connection_ || loop_->Dispatching) return;
    loop_->Dispatching = true;
    // Each round handles one message. Messages that a nested event loop reads during a call are
    // taken here too: DispatchStatus queues nothing while Dispatching is set, because this loop
    // goes on until none are left.
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    loop_->Dispatching = false;
}

bool TDBusBridge::Filter(DBusMessage* M)
{
    if (dbus_message_get_type(M) != DBUS_MESSAGE_TYPE_SIGNAL) return false;
    // libdbus creates this signal itself when the connection is lost; it does not travel over the
    // bus.
    if (dbus_message_is_signal(M, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        AllLeft();
        return true;
    }
    // Only the bus itself speaks for names: a signal of the same name sent by a script to this
    // connection is not taken for it.
    if (!dbus_message_is_signal(M, kBusService, "NameOwnerChanged") ||
        !dbus_message_has_sender(M, kBusService))
        return false;
    const char *name = nullptr, *from = nullptr, *to = nullptr;
    if (!dbus_message_get_args(M, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &from, DBUS_TYPE_STRING,
                               &to, DBUS_TYPE_INVALID))
        return false;
    // The arguments are the name, its old owner and its new one; an empty new owner means that the
    // name is gone. For (":1.7", ":1.7", "") the holder ":1.7" is released. The look into watched_
    // spares a search through all objects for names that never held one.
    if (to && *to == '\0' && name && watched_.count(name)) SenderLeft(name);
    return false;
}

void TDBusBridge::EmitIdleWhenEmpty()
{
    // handedOut_ keeps a freshly started program from counting as idle before its first object.
    // The signal is sent again each time this runs with an empty table, so receivers have to bear
    // repeats.
    if (handedOut_ && objects_.empty()) emit idle();
}

QString TDBusBridge::InterfaceName(const TInterfaceInfo& Info) const
{
    return prefix_ + Q(Info.Name);
}

// Every call that names an interface needs this text for a comparison, so it is built once for
// each type and kept by the address of Info.
const std::string& TDBusBridge::BusInterfaceName(const TInterfaceInfo& Info) const
{
    auto it = interfaceNames_.find(&Info);
    if (it == interfaceNames_.end())
        it = interfaceNames_.emplace(&Info, InterfaceName(Info).toStdString()).first;
    return it->second;
}

// Written from the same tables that CallMember and Properties search, so the description and the
// callable members agree. A change to MembersOf shows up in both.
QString TDBusBridge::InterfaceXml(const TInterfaceInfo& Info) const
{
    const TBusMembers& b = MembersOf(Info);
    QString x = QStringLiteral("  <interface name=\"%1\">\n").arg(InterfaceName(Info));
    for (const auto& [name, m] : b.Methods) {
        x += QStringLiteral("    <method name=\"%1\">\n").arg(Q(name));
        for (const auto& p : m->Params)
            x += QStringLiteral("      <arg name=\"%1\" type=\"%2\" direction=\"in\"/>\n")
                     .arg(ArgName(p.Name), QString::fromLatin1(Signature(p.Type)));
        if (m->Result != TAutoType::None)
            x += QStringLiteral("      <arg name=\"result\" type=\"%1\" direction=\"out\"/>\n")
                     .arg(QString::fromLatin1(Signature(m->Result)));
        x += QStringLiteral("    </method>\n");
    }
    // The enumerator gets a method of its own that returns all items as object paths. CallMember
    // answers it through Enumerate, but only if no member has the same bus name.
    if (NewEnumMember(Info))
        x += QStringLiteral("    <method name=\"%1\">\n"
                            "      <arg name=\"items\" type=\"ao\" direction=\"out\"/>\n"
                            "    </method>\n")
                 .arg(QString::fromLatin1(EnumerateMethod));
    for (const auto& [name, gp] : b.Props) {
        // A write only property has no get to take the type from; the last parameter of its put is
        // the value and gives the type.
        const TAutoType t = gp.first ? gp.first->Result : gp.second->Params.back().Type;
        const char* access = gp.first && gp.second ? "readwrite" : (gp.first ? "read" : "write");
        x += QStringLiteral("    <property name=\"%1\" type=\"%2\" access=\"%3\"/>\n")
                 .arg(Q(name), QString::fromLatin1(Signature(t)), QString::fromLatin1(access));
    }
    x += QStringLiteral("  </interface>\n");
    return x;
}

// Returns the inner part of the XML, which Dispatch puts between the node tags. An unknown path
// gives an empty text; whether the caller holds the object is decided in Dispatch, before this is
// called.
QString TDBusBridge::Introspect(const QString& Path) const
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
    auto it = objects_.find(Path.toStdString());
    if (it == objects_.end()) return {};
    QString x = InterfaceXml(*it->second.Object->GetTypeInfo());
    x += QStringLiteral("  <interface name=\"%1\">\n    <method name=\"Release\"/>\n"
                        "    <method name=\"HandOn\">\n"
                        "      <arg name=\"connection\" type=\"s\" direction=\"in\"/>\n"
                        "    </method>\n  </interface>\n")
             .arg(QString::fromLatin1(ObjectInterface));
    return x;
}

void TDBusBridge::Handle(DBusMessage* Message)
{
    // No exception leaves: the library called us. A call that fails in any way gets an error.
    DBusMessage* reply = nullptr;
    try {
        emit activity();
        // The call ends with the outer try block, so its texts are wiped before the reply is sent.
        // The code below therefore uses just the header of Message.
        TCall call(Message);
        try {
            reply = Dispatch(call);
        } catch (const std::exception& e) {
            // Made while the call still exists, since the error reply is built from its message.
            reply = call.Error(ErrorName, e.what());
        } catch (...) {
            reply = call.Error(ErrorName, "The call failed.");
        }
    } catch (...) {
        // Not even an error reply could be made (out of memory): the caller's call times out.
    }
    if (reply) {
        // A caller that asked for no reply is still told about errors; a normal reply is dropped
        // for it.
        if (!dbus_message_get_no_reply(Message) || dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
            // libdbus takes a reference of its own, so the one held here stays valid for the
            // wiping and is dropped below in any case.
            dbus_connection_send(connection_, reply, nullptr);
            // Written out at once (the usual case): the reply's texts are wiped before it is
            // freed. A reply still queued is the library's until it is written.
            if (!dbus_connection_has_messages_to_send(connection_)) {
                DBusMessageIter it;
                if (dbus_message_iter_init(reply, &it)) WipeStrings(it);
            }
        }
        dbus_message_unref(reply);
    }
    try {
        // Comes after the reply has been handed to libdbus, so a receiver that reacts to idle does
        // so with the answer already on its way. It also catches the case where this call released
        // the last object.
        EmitIdleWhenEmpty();
    } catch (...) {
    }
}

DBusMessage* TDBusBridge::DispatchOutside(TCall& C)
{
    // A path that is not the bridge's: its ancestors are plain nodes that list their child and
    // know only introspection (and the bus library's ping); everything else does not exist.
    const std::string prefix = C.Path == "/" ? "/" : C.Path + "/";
    // The slash at the end makes the comparison go by whole path elements. With the root "/a/b",
    // the path "/a" gives "/a/" and is an ancestor, while "/a/bc" gives "/a/bc/" and is not. For
    // "/" itself no second slash is added.
    if (rootUtf8_.rfind(prefix, 0) != 0)
        return C.Error(kUnknownObject, "No such object path '" + C.Path + "'");
    if (C.Member == "Introspect" && (C.Interface.empty() || C.Interface == kIntrospectableInterface)) {
        // With the root "/a/b/c" and the path "/a", rest is "b/c" and the child listed is "b". If
        // no slash is left, find returns npos and substr takes the whole rest.
        const std::string rest = rootUtf8_.substr(prefix.size());
        return C.ReplyText(
            QStringLiteral(
                "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
                "<node>\n"
                "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                "    <method name=\"Introspect\">\n"
                "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "  </interface>\n"
                "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
                "    <method name=\"Ping\"/>\n"
                "    <method name=\"GetMachineId\">\n"
                "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "  </interface>\n"
                "  <node name=\"%1\"/>\n"
                "</node>\n")
                .arg(Q(rest.substr(0, rest.find('/')))));
    }
    // D-Bus allows calls without an interface. Then only the member can be reported as unknown;
    // otherwise the interface is.
    if (C.Interface.empty())
        return C.Error(kUnknownMethod, "No such method '" + C.Member + "' in any interface at object path '" +
                                           C.Path + "' (signature '" + C.Signature + "')");
    return C.Error(kUnknownInterface,
                   "No such interface '" + C.Interface + "' at object path '" + C.Path + "'");
}

DBusMessage* TDBusBridge::Dispatch(TCall& C)
{
    const bool atRoot = C.Path == rootUtf8_;
    // Comparing with the slash included keeps "/a/bc" from passing as a child of the root "/a/b".
    if (!atRoot && C.Path.compare(0, rootSlash_.size(), rootSlash_) != 0) return DispatchOutside(C);
    const bool introspection = C.Interface == kIntrospectableInterface && C.Member == "Introspect";
    // To a connection that does not hold it, an object does not exist.
    TEntry* held = atRoot ? nullptr : HeldEntry(C.Path, C.Sender);
    if (!atRoot && !held) {
        // A path that was never given out and one that is held by someone else get the same
        // answers, so the caller cannot tell them apart.
        if (introspection) return C.ReplyText(QStringLiteral("<node/>\n"));
        return C.Error(kUnknownObject, "No such object.");
    }
    if (introspection)
        return C.ReplyText(QString::fromLatin1(kDoctype) + QStringLiteral("<node>\n") +
                           Introspect(Q(C.Path)) + QStringLiteral("</node>\n"));
    if (atRoot) {
        // The interface may be left out, but if it is given it has to be the factory's.
        if (C.Member != "CreateObject" || (!C.Interface.empty() && C.Interface != FactoryInterface))
            return C.Error(kUnknownMethod, "No such method.");
        if (C.Count != 1 || !C.IsText(0)) return C.Error(kInvalidArgs, "CreateObject takes a text.");
        try {
            auto object = TComPtr<IDispatch>::Adopt(creator_(C.Args[0].Value.str));
            if (!object) throw EOleException("Class not available.", CLASS_E_CLASSNOTAVAILABLE);
            TValue path;
            path.Type = DBUS_TYPE_OBJECT_PATH;
            // From here the entry holds the object for the sender; the local pointer gives up its
            // own reference when the block ends.
            path.Text = Export(object.Get(), C.Sender);
            TMessageRef r(C.Reply());
            DBusMessageIter it;
            dbus_message_iter_init_append(r.Message, &it);
            path.AppendTo(it);
            return r.Release();
        } catch (const std::exception& e) {
            return C.Error(ErrorName, e.what());
        }
    }
    TEntry& e = *held;
    // Without an interface, Release and HandOn mean the bridge's own methods, even if the object
    // has members of that name. Those are reached by naming the object's interface.
    if (C.Interface == ObjectInterface ||
        (C.Interface.empty() && (C.Member == "Release" || C.Member == "HandOn"))) {
        if (C.Member == "HandOn") return HandOn(C, e);
        if (C.Member != "Release") return C.Error(kUnknownMethod, "No such method.");
        // The reply is made before the object is dropped, so if there is no memory for it the
        // caller still holds the object. After Drop the entry may be gone and e must not be used.
        TMessageRef r(C.Reply());
        Drop(C.Path, C.Sender);
        return r.Release();
    }
    // The object stays while the call runs: the call itself may drop entries, this one among them.
    TComPtr<IDispatch> keep = e.Object;
    // The copy carries the object but no holders, and the methods below use nothing but its
    // object. A holder added to it would be lost, which is why HandOn gets the real entry.
    TEntry copy{keep, {}};
    if (C.Interface == kPropertiesInterface) return Properties(C, copy);
    return CallMember(C, copy);
}

DBusMessage* TDBusBridge::CallMember(TCall& C, TEntry& E)
{
    IDispatch& object = *E.Object.Get();
    const TInterfaceInfo& info = *object.GetTypeInfo();
    if (!C.Interface.empty() && C.Interface != BusInterfaceName(info))
        return C.Error(kUnknownMethod, "No such interface.");
    const TBusMembers& b = MembersOf(info);
    auto mi = b.Methods.find(C.Member);
    if (mi == b.Methods.end()) {
        const TTypeMember* newEnum = NewEnumMember(info);
        if (newEnum && C.Member == EnumerateMethod) return Enumerate(C, E, *newEnum);
        return C.Error(kUnknownMethod, "No such method.");
    }
    const TTypeMember& m = *mi->second;
    // All parameters have to be given; none is optional. Count is compared, not the size of Args,
    // as the latter stops at 16.
    if (C.Count != m.Params.size()) return C.Error(kInvalidArgs, "Wrong number of arguments.");
    try {
        std::vector<Variant> args;
        // A method argument may come bare or inside one variant, hence the 1.
        for (std::size_t i = 0; i < C.Count; ++i)
            args.push_back(FromDBus(C, i, m.Params[i].Type, 1));
        // Properties with parameters appear as methods on the bus, but the object has to see them
        // as what they are: GetItem(3) arrives as a property get with the argument 3.
        const uint16_t flags = m.Kind == TMemberKind::Method        ? DISPATCH_METHOD
                               : m.Kind == TMemberKind::PropertyGet ? DISPATCH_PROPERTYGET
                                                                    : DISPATCH_PROPERTYPUT;
        Variant r;
        TExcepInfo x;
        const HRESULT hr = object.Invoke(m.DispId, flags, args, &r, &x);
        // The object's own text, code and source are passed on as an exception, whose text the
        // handler below puts into the error reply.
        if (hr == DISP_E_EXCEPTION) throw EOleException(x.Description, x.Code, x.Source);
        if (Failed(hr)) throw EOleException("The call failed.", hr);
        if (m.Result == TAutoType::None) return C.Reply();
        // Converted before the reply is created, so a value that cannot be converted leads to a
        // clean error and not to a half-filled message. An object in the result is exported to the
        // sender on the way.
        const TValue v = ToDBus(r, m.Result, C.Sender);
        TMessageRef reply(C.Reply());
        DBusMessageIter it;
        dbus_message_iter_init_append(reply.Message, &it);
        v.AppendTo(it);
        return reply.Release();
    } catch (const std::exception& e) {
        return C.Error(ErrorName, e.what());
    }
}

DBusMessage* TDBusBridge::Properties(TCall& C, TEntry& E)
{
    IDispatch& object = *E.Object.Get();
    const TInterfaceInfo& info = *object.GetTypeInfo();
    const TBusMembers& b = MembersOf(info);
    auto get = [&](const TTypeMember& m) {
        Variant r;
        TExcepInfo x;
        const HRESULT hr = object.Invoke(m.DispId, DISPATCH_PROPERTYGET, {}, &r, &x);
        if (hr == DISP_E_EXCEPTION) throw EOleException(x.Description, x.Code, x.Source);
        if (Failed(hr)) throw EOleException("The call failed.", hr);
        return ToDBus(r, m.Result, C.Sender);
    };
    try {
        // The interface name is compared only if it is given and not empty; GetAll even works
        // without any argument.
        if (C.Count > 0) {
            const std::string iface = C.TextOf(0);
            if (!iface.empty() && iface != BusInterfaceName(info))
                return C.Error(kInvalidArgs, "No such interface.");
        }
        if (C.Member == "GetAll") {
            // All values are read first and the reply is written afterwards. The name pointers
            // lead to keys in the cache of MembersOf, which stay where they are.
            std::vector<std::pair<const std::string*, TValue>> all;
            for (const auto& [name, gp] : b.Props) {
                if (!gp.first) continue;
                try {
                    all.emplace_back(&name, TValue::Wrap(get(*gp.first)));
                } catch (const std::exception&) {
                    // A property that cannot be read now is left out.
                }
            }
            TMessageRef r(C.Reply());
            DBusMessageIter it, dict;
            dbus_message_iter_init_append(r.Message, &it);
            Check(dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict));
            for (const auto& [name, value] : all) {
                DBusMessageIter entry;
                // The type of a dictionary entry is fixed by the array around it, so libdbus wants
                // a null signature here.
                Check(dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
                const char* n = name->c_str();
                Check(dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &n));
                value.AppendTo(entry);
                Check(dbus_message_iter_close_container(&dict, &entry));
            }
            Check(dbus_message_iter_close_container(&it, &dict));
            return r.Release();
        }
        if (C.Count < 2) return C.Error(kInvalidArgs, "Missing arguments.");
        auto pi = b.Props.find(C.TextOf(1));
        if (pi == b.Props.end()) return C.Error(kUnknownProperty, "No such property.");
        if (C.Member == "Get") {
            if (!pi->second.first) return C.Error(kInvalidArgs, "This property is write only.");
            // The Get of the standard interface returns a variant whatever the property's type is,
            // so the value is wrapped.
            const TValue v = TValue::Wrap(get(*pi->second.first));
            TMessageRef r(C.Reply());
            DBusMessageIter it;
            dbus_message_iter_init_append(r.Message, &it);
            v.AppendTo(it);
            return r.Release();
        }
        if (C.Member == "Set" && C.Count == 3) {
            const TTypeMember* put = pi->second.second;
            // Thrown and not returned, so it reaches the caller as ErrorName through the handler
            // below, like a failure in the object.
            if (!put) throw EOleException("This property is read only.");
            // The value of Set is a variant, and may hold one more around the value.
            Variant v = FromDBus(C, 2, put->Params.back().Type, 2);
            TExcepInfo x;
            const Variant args[1] = {v};
            const HRESULT hr = object.Invoke(put->DispId, DISPATCH_PROPERTYPUT, args, nullptr, &x);
            if (hr == DISP_E_EXCEPTION) throw EOleException(x.Description, x.Code, x.Source);
            if (Failed(hr)) throw EOleException("The call failed.", hr);
            return C.Reply();
        }
        return C.Error(kUnknownMethod, "No such method.");
    } catch (const std::exception& e) {
        return C.Error(ErrorName, e.what());
    }
}

DBusMessage* TDBusBridge::Enumerate(TCall& C, TEntry& E, const TTypeMember& NewEnum)
{
    if (C.Count != 0) return C.Error(kInvalidArgs, "Wrong number of arguments.");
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
        // QueryInterface has already added a reference for the caller; Adopt takes that one over
        // and adds no other.
        auto items = TComPtr<IEnumVARIANT>::Adopt(static_cast<IEnumVARIANT*>(p));
        std::vector<std::string> paths;
        constexpr uint32_t kBatch = 256;
        std::vector<Variant> batch(kBatch);
        for (;;) {
            uint32_t fetched = 0;
            // The items come in batches: for 300 items the first call fills 256 slots with S_OK,
            // the second brings 44 with S_FALSE and ends the loop. The test for zero items also
            // stops at an enumerator that reports S_OK with nothing more to give.
            const HRESULT next = items->Next(kBatch, batch.data(), &fetched);
            if (Failed(next)) throw EOleException("The call failed.", next);
            for (uint32_t i = 0; i < fetched && i < kBatch; ++i) {
                const Variant& v = batch[i];
                // An item that is not an object is sent as "/", which stands for no object. The
                // list keeps its length and order that way.
                paths.push_back(
                    Export(v.IsObject() ? static_cast<IDispatch*>(v.ObjectRef()) : nullptr, C.Sender));
                // Lets go of the item once it is exported and leaves an empty slot for the next
                // batch.
                batch[i] = Variant();
            }
            if (next != S_OK || fetched == 0) break;
        }
        TMessageRef reply(C.Reply());
        DBusMessageIter it, array;
        dbus_message_iter_init_append(reply.Message, &it);
        Check(dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "o", &array));
        for (const auto& path : paths) {
            const char* s = path.c_str();
            Check(dbus_message_iter_append_basic(&array, DBUS_TYPE_OBJECT_PATH, &s));
        }
        Check(dbus_message_iter_close_container(&it, &array));
        return reply.Release();
    } catch (const std::exception& e) {
        return C.Error(ErrorName, e.what());
    }
}

DBusMessage* TDBusBridge::HandOn(TCall& C, TEntry& E)
{
    if (C.Count != 1 || !C.IsText(0)) return C.Error(kInvalidArgs, "HandOn takes a text.");
    // The holder is the connection that owns the name now (a well-known name is resolved).
    std::string owner;
    {
        TMessageRef ask(Checked(
            dbus_message_new_method_call(kBusService, "/org/freedesktop/DBus", kBusService, "GetNameOwner")));
        const char* name = C.Args[0].Value.str;
        Check(dbus_message_append_args(ask.Message, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID));
        DBusError e;
        dbus_error_init(&e);
        // Waits for the answer without dispatching other messages; they stay queued until this
        // call is done. So no Release or leaving holder can remove the entry E in the meantime,
        // and a new holder that leaves right afterwards is still noticed.
        TMessageRef answer(dbus_connection_send_with_reply_and_block(connection_, ask.Message, -1, &e));
        dbus_error_free(&e);
        const char* o = nullptr;
        // A unique name such as ":1.7" is answered with itself, a well-known name with the unique
        // name of its owner. For a name that nobody owns there is an error instead of an answer,
        // and owner stays empty.
        if (answer.Message &&
            dbus_message_get_args(answer.Message, nullptr, DBUS_TYPE_STRING, &o, DBUS_TYPE_INVALID) && o)
            owner = o;
    }
    // Only a script's connection can hold objects (the bus itself would never release them).
    if (owner.empty() || owner[0] != ':')
        return C.Error(ErrorName, "No connection of that name is on the bus.");
    AddHolder(E, owner);
    return C.Reply();
}

// Null both for an unknown path and for one that this connection does not hold. The pointer leads
// into the table and must not be used after anything that can drop the entry.
TDBusBridge::TEntry* TDBusBridge::HeldEntry(const std::string& Path, const std::string& Holder)
{
    auto it = objects_.find(Path);
    if (it == objects_.end()) return nullptr;
    for (const auto& h : it->second.Holders)
        if (h == Holder) return &it->second;
    return nullptr;
}

std::string TDBusBridge::Export(IDispatch* Object, const std::string& Holder)
{
    // The path "/" stands for a null object; FromDBus reads it the same way in the other
    // direction.
    if (!Object) return "/";
    auto known = paths_.find(Object);
    std::string path;
    if (known == paths_.end()) {
        unsigned char random[kPathRandomBytes];
        SysRandomBytes(random, sizeof random);
        static constexpr char kHex[] = "0123456789abcdef";
        path = rootUtf8_ + "/obj/";
        for (const unsigned char b : random) {
            // Each byte gives two hex digits, the high half first: 0xA7 becomes "a7". The 16 bytes
            // make 32 digits.
            path += kHex[b >> 4];
            path += kHex[b & 15];
        }
        // The raw pointer is a sound key because the entry on the next line keeps the object
        // alive, so its address cannot pass to another object. Both tables have to be changed
        // together, as Drop does.
        paths_.emplace(Object, path);
        objects_[path].Object = TComPtr<IDispatch>(Object);
    } else {
        // An object that is already known keeps its path, so different callers, or one caller
        // asking twice, see the same object under the same name.
        path = known->second;
    }
    AddHolder(objects_[path], Holder);
    return path;
}

void TDBusBridge::AddHolder(TEntry& E, const std::string& Holder)
{
    handedOut_ = true;
    // A connection is listed once, however often it was given the object. A single Release
    // therefore ends its hold, no matter how many replies carried the path.
    for (const auto& h : E.Holders)
        if (h == Holder) return;
    E.Holders.push_back(Holder);
    watched_.insert(Holder);
}

// Ends the hold of one connection and, if it was the last, removes the object. Idle is not
// signalled here; Handle and SenderLeft do that afterwards. An unknown path is ignored.
void TDBusBridge::Drop(const std::string& Path, const std::string& Holder)
{
    auto it = objects_.find(Path);
    if (it == objects_.end()) return;
    auto& holders = it->second.Holders;
    for (auto h = holders.begin(); h != holders.end(); ++h)
        if (*h == Holder) {
            holders.erase(h);
            break;
        }
    if (!holders.empty()) return;
    // The object is moved out and both tables are cleaned before it is released. Its destructor
    // may run other code, which then finds the tables consistent and no iterator in use.
    TComPtr<IDispatch> object = std::move(it->second.Object);
    paths_.erase(object.Get());
    objects_.erase(it);
    object.Reset(); // may destroy a chain of objects
}

void TDBusBridge::SenderLeft(const std::string& Name)
{
    // The paths are collected first, because Drop erases entries and would break the loop over the
    // table. A path that has vanished in the meantime does no harm, as Drop looks it up again.
    std::vector<std::string> held;
    for (const auto& [path, e] : objects_)
        for (const auto& h : e.Holders)
            if (h == Name) {
                held.push_back(path);
                break;
            }
    for (const auto& p : held)
        Drop(p, Name);
    watched_.erase(Name);
    EmitIdleWhenEmpty();
}

void TDBusBridge::AllLeft()
{
    // The bus went: no holder can call again.
    std::vector<std::string> names(watched_.begin(), watched_.end());
    for (const auto& n : names)
        SenderLeft(n);
    // Set so that idle is signalled after a lost bus even if no object was ever handed out. If
    // there were holders, SenderLeft may have signalled it already.
    handedOut_ = true;
    EmitIdleWhenEmpty();
}

// The declared type decides the form on the bus, and the Variant is converted to it. Holder is
// needed because an object in the result is exported to that connection.
TDBusBridge::TValue TDBusBridge::ToDBus(const Variant& V, TAutoType Type, const std::string& Holder)
{
    TValue r;
    switch (Type) {
    case TAutoType::Text:
        r.Type = DBUS_TYPE_STRING;
        r.Text = BusText(VarToStr(V));
        break;
    case TAutoType::Boolean:
        r.Type = DBUS_TYPE_BOOLEAN;
        r.Bool = VarToBool(V) ? TRUE : FALSE;
        break;
    case TAutoType::Integer:
        r.Type = DBUS_TYPE_INT32;
        r.Int = VarToInt(V);
        break;
    case TAutoType::Date:
        r.Type = DBUS_TYPE_DOUBLE;
        r.Double = VarToDouble(V);
        break;
    case TAutoType::Interface:
        r.Type = DBUS_TYPE_OBJECT_PATH;
        r.Text = Export(V.IsObject() ? static_cast<IDispatch*>(V.ObjectRef()) : nullptr, Holder);
        break;
    case TAutoType::Variant: {
        TValue inner;
        switch (V.VarType()) {
        case varBoolean:
            inner = ToDBus(V, TAutoType::Boolean, Holder);
            break;
        // These integer types all fit into the signed 32 bits of a D-Bus "i".
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
            inner = ToDBus(V, TAutoType::Integer, Holder);
            break;
        // An unsigned 32-bit value can be too large for "i": 3000000000 is above 2147483647. It
        // therefore travels as a 64-bit integer.
        case varLongWord:
        case varInt64:
            inner.Type = DBUS_TYPE_INT64;
            inner.Int64 = VarToInt64(V);
            break;
        // Currency and date values travel as doubles too, so the receiver cannot tell from the
        // type which kind it was.
        case varSingle:
        case varDouble:
        case varCurrency:
        case varDate:
            inner = ToDBus(V, TAutoType::Date, Holder);
            break;
        case varDispatch:
            inner = ToDBus(V, TAutoType::Interface, Holder);
            break;
        default:
            // Empty and Null have no D-Bus form: they travel as an empty text.
            inner = ToDBus(V, TAutoType::Text, Holder);
        }
        return TValue::Wrap(std::move(inner));
    }
    default:
        break;
    }
    return r;
}

// The value keeps the type the caller sent; a 5 for a text parameter goes to the object as an
// integer. Type matters for doubles only. Variants says how many variants may lie around the
// value: 1 for method arguments, 2 for Set.
Variant TDBusBridge::FromDBus(const TCall& C, std::size_t Index, TAutoType Type, int Variants)
{
    // Index can lie beyond Args although the call has that many arguments, because only the first
    // 16 are stored.
    if (Index >= C.Args.size() || C.Args[Index].Wrapped > Variants)
        throw EOleException("Type mismatch.", DISP_E_TYPEMISMATCH);
    const TCall::TArg& a = C.Args[Index];
    const DBusBasicValue& v = a.Value;
    switch (a.Type) {
    case DBUS_TYPE_OBJECT_PATH: {
        if (Same(v.str, "/")) return Variant::FromDispatch(nullptr);
        // An object that the caller does not hold is no object for it.
        TEntry* e = HeldEntry(std::string(v.str), C.Sender);
        if (!e) throw EOleException("Invalid parameter.", E_INVALIDARG);
        return Variant::FromDispatch(e->Object.Get());
    }
    case DBUS_TYPE_BOOLEAN:
        return Variant(v.bool_val != 0);
    case DBUS_TYPE_INT32:
        return Variant(static_cast<int32_t>(v.i32));
    case DBUS_TYPE_INT16:
        return Variant(static_cast<int32_t>(v.i16));
    case DBUS_TYPE_BYTE:
        return Variant(static_cast<int32_t>(v.byt));
    case DBUS_TYPE_UINT16:
        return Variant(static_cast<int32_t>(v.u16));
    // Widened to 64 bits, since values above 2147483647 do not fit into int32_t.
    case DBUS_TYPE_UINT32:
        return Variant(static_cast<int64_t>(v.u32));
    case DBUS_TYPE_INT64:
        return Variant(static_cast<int64_t>(v.i64));
    case DBUS_TYPE_UINT64:
        return Variant(static_cast<int64_t>(v.u64));
    case DBUS_TYPE_DOUBLE:
        // Dates have no D-Bus type of their own and arrive as doubles; just the declared parameter
        // type tells them from plain numbers.
        return Type == TAutoType::Date ? Variant::FromDate(v.dbl) : Variant(v.dbl);
    case DBUS_TYPE_STRING:
        // Straight from the message (valid UTF-8, checked by the library): no passing copy.
        return Variant(std::string_view(v.str, std::strlen(v.str)));
    // Containers, file descriptors, signatures and variants nested too deeply end here, as nothing
    // was prepared for them.
    default:
        throw EOleException("Type mismatch.", DISP_E_TYPEMISMATCH);
    }
}

} // namespace kastelo

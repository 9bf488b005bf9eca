/*
 * Reads the command line of a test server that serves loopback addresses only, and registers the
 * methods that tests call on it. ParsePeerOptions walks the arguments once and checks paired
 * options at the end; a fault is tried with ParsePeerFault there but kept as text. Peer.SetFault
 * uses the same parser while the server runs, so both ways accept the same fault texts. Bad input
 * throws EngError from the parsers, while the registered methods throw EPeerError when parameters
 * are missing.
 */
#include "tests/peer/PeerOptions.h"

#include <charconv>
#include <chrono>

namespace kastelo::peer
{

namespace
{

// The whole text must be a non-negative decimal number: "12ms", " 5", "-1", an empty text and a
// value too large for int all throw. The name in what goes into the message only.
int ToInt(const std::string& text, const std::string& what)
{
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value < 0)
        throw EngError("Invalid " + what + ": \"" + text + "\".");
    return value;
}

// Keeps empty parts, so "stream:1:" gives "stream", "1" and "", and even an empty text gives one
// part. Callers may therefore read parts[0] without a check. For the last part p is npos, and
// substr cuts the huge length at the end of the text.
std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = text.find(sep, start);
        parts.push_back(text.substr(start, p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

} // namespace

// Compares the text only and resolves no names; ParsePeerOptions refuses a --host value that fails
// here.
bool IsLoopbackHost(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

TPeerFault ParsePeerFault(const std::string& text)
{
    TPeerFault f;
    std::string body = text;
    // The count is taken off before the split at colons: "delay:50*3" leaves "delay:50" and Times
    // 3. The first star counts, even within a refuse text, so "refuse:a*b" fails because "b" is no
    // number.
    if (auto star = body.find('*'); star != std::string::npos) {
        f.Times = ToInt(body.substr(star + 1), "fault count");
        body = body.substr(0, star);
    }
    const auto parts = Split(body, ':');
    const std::string& kind = parts[0];
    // A missing part and an empty one fail differently: "delay" reports that a delay is needed,
    // "delay:" reaches ToInt and is reported as invalid.
    auto arg = [&](size_t i, const char* what) {
        if (parts.size() <= i) throw EngError(std::string("Fault \"") + kind + "\" needs " + what + ".");
        return ToInt(parts[i], what);
    };
    if (kind == "checksum")
        f.Kind = TPeerFaultKind::WrongChecksum;
    else if (kind == "truncate")
        f.Kind = TPeerFaultKind::Truncated;
    else if (kind == "truncate-close")
        f.Kind = TPeerFaultKind::TruncatedClose;
    else if (kind == "delay") {
        f.Kind = TPeerFaultKind::Delay;
        f.DelayMs = arg(1, "a delay");
    } else if (kind == "hold") {
        f.Kind = TPeerFaultKind::Hold;
        f.HoldCount = arg(1, "a reply count");
    } else if (kind == "drop")
        f.Kind = TPeerFaultKind::Drop;
    else if (kind == "close")
        f.Kind = TPeerFaultKind::CloseOnCall;
    else if (kind == "stream") {
        f.Kind = TPeerFaultKind::Stream;
        // A size of 0 is raised to 1, so a chunk has at least one byte; ToInt has already refused
        // negative sizes.
        f.ChunkBytes = static_cast<size_t>(std::max(1, arg(1, "a chunk size")));
        f.ChunkIntervalMs = arg(2, "an interval");
    } else if (kind == "refuse") {
        f.Kind = TPeerFaultKind::Refuse;
        // The rest of the text (colons included) is the error text.
        if (parts.size() > 1) f.ErrorText = body.substr(body.find(':') + 1);
    } else
        throw EngError("Unknown fault \"" + kind + "\".");
    return f;
}

std::string PeerUsage()
{
    return "usage: kastelo-peer [--host ADDR] [--port N] [--user NAME --password TEXT] [--require-logon]\n"
           "                    [--fault METHOD=FAULT]... [--trace] [--tls-cert PEM --tls-key PEM]\n"
           "                    [--memory-port NAME]\n"
           "With TLS the second line is the certificate's fingerprint text.\n"
           "Prints the bound port on the first line, then serves until SIGINT or SIGTERM.\n"
           "FAULT: checksum | truncate | truncate-close | delay:MS | hold:N | drop | close |\n"
           "       stream:BYTES:MS | refuse[:TEXT] (an error reply, the method does not run),\n"
           "       optionally followed by *TIMES. METHOD may be empty (every call).\n";
}

// A repeated option overwrites its earlier value, except --fault, which adds one more pair each
// time.
TPeerOptions ParsePeerOptions(const std::vector<std::string>& args)
{
    TPeerOptions o;
    bool hasUser = false, hasPassword = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the value, so the loop does not read it as an option. The next argument is
        // taken as it is, even when it starts with dashes.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw EngError("Option " + a + " needs a value.");
            return args[++i];
        };
        if (a == "--host") {
            o.Host = value();
            if (!IsLoopbackHost(o.Host))
                throw EngError("Only loopback addresses can be served: \"" + o.Host + "\".");
        } else if (a == "--port") {
            o.Port = std::to_string(ToInt(value(), "port"));
        } else if (a == "--user") {
            o.User = value();
            hasUser = true;
        } else if (a == "--password") {
            o.Password = value();
            hasPassword = true;
        } else if (a == "--require-logon") {
            o.RequireLogon = true;
        } else if (a == "--trace") {
            o.Trace = true;
        } else if (a == "--tls-cert") {
            o.TlsCert = value();
        } else if (a == "--tls-key") {
            o.TlsKey = value();
        } else if (a == "--memory-port") {
            o.MemoryPort = value();
        } else if (a == "--fault") {
            const std::string& v = value();
            // Splits at the first equals sign, so the fault text may hold more of them:
            // "Echo=refuse:a=b" gives "Echo" and "refuse:a=b". With "=drop" the method is empty,
            // which stands for every call.
            const auto eq = v.find('=');
            if (eq == std::string::npos) throw EngError("Option --fault needs METHOD=FAULT.");
            // Parsed only to reject a bad fault while the command line is read; the result is
            // dropped and the text is stored.
            ParsePeerFault(v.substr(eq + 1));
            o.Faults.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else {
            throw EngError("Unknown option \"" + a + "\".");
        }
    }
    // Pairs are checked after the loop so that their order does not matter. The TLS options go by
    // empty values, the account by flags, so an empty user name still counts as given.
    if (o.TlsCert.empty() != o.TlsKey.empty())
        throw EngError("Options --tls-cert and --tls-key go together.");
    if (hasUser != hasPassword) throw EngError("Options --user and --password go together.");
    o.HasAccount = hasUser;
    return o;
}

void AddStandardMethods(TPeerServer& server)
{
    server.AddMethod("Echo",
                     [](TPeerConnection&, const std::vector<Variant>& params) { return ngVarArray(params); });
    server.AddMethod("Peer.Sleep", [](TPeerConnection& c, const std::vector<Variant>& params) {
        const int ms = params.empty() ? 0 : ngVarToInt(params[0]);
        // In steps, so that a closed connection or a stopping server ends the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Looks at the connection about every 10 ms. The reply carries the requested time, even
        // when the wait ended early.
        while (std::chrono::steady_clock::now() < end && c.Transport() && c.Transport()->Active())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Variant(int32_t(ms));
    });
    server.AddMethod("Peer.SetFault", [&server](TPeerConnection&, const std::vector<Variant>& params) {
        if (params.size() != 2) throw EPeerError("Peer.SetFault needs [method, fault].");
        // The fault text is parsed before SetFault is entered, so a bad text throws and leaves the
        // server's faults as they were.
        server.SetFault(ngVarToStr(params[0]), ParsePeerFault(ngVarToStr(params[1])));
        return Variant();
    });
    server.AddMethod("Peer.CallClient", [](TPeerConnection& c, const std::vector<Variant>& params) {
        if (params.empty()) throw EPeerError("Peer.CallClient needs [name, params].");
        // Runs within the client's own call. Without a second parameter the client gets an empty
        // Variant as its parameters.
        const TPeerClientReply r =
            c.CallClient(ngVarToStr(params[0]), params.size() > 1 ? params[1] : Variant());
        return ngVarArray({Variant(r.Answered), Variant(r.IsError), r.Result});
    });
    server.AddMethod("Peer.Ping", [](TPeerConnection& c, const std::vector<Variant>&) {
        return Variant(int32_t(c.Ping()));
    });
}

std::string PeerTraceLine(const TPeerPacketRecord& rec)
{
    std::string line = "recv " + std::to_string(rec.Kind) + " " + std::to_string(rec.Command) + " " +
                       std::to_string(rec.Sequence);
    if (!rec.Method.empty()) line += " " + rec.Method;
    return line;
}

} // namespace kastelo::peer

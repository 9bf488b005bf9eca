// KasteloAPI on a private session bus: registered into a temporary home, started by bus
// activation, driven by Python (python3-dbus) and gdbus against kastelo-peer over TLS.
#include <gtest/gtest.h>

#include <csignal>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "api/ApiMain.h"
#include "core/rpc/ngVariantStream.h"
#include "core/ssl/SslUtils.h"
#include "platform/db/ApplyDelta.h"
#include "tests/api/ApiProcess.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/TempDir.h"

namespace kastelo::api
{
namespace
{

namespace fs = std::filesystem;
// The longest wait for a program that is expected to end. Checks that it is still running use 300
// ms instead, since such a wait runs to its limit whenever the test passes.
constexpr int kExitWaitMs = 20000;

std::string Script()
{
    return std::string(KASTELO_API_SCRIPTS) + "/api_client.py";
}

std::string ModelScript()
{
    return std::string(KASTELO_API_SCRIPTS) + "/api_model.py";
}

// The special kinds are told apart before any conversion to text, so that an unassigned parameter,
// a null and an empty string stay distinct in a comparison. The GetFolders check depends on it: it
// expects the database id, then an empty string, then "<unassigned>". An array, such as a delta,
// becomes just "<array>"; DeltaRows is the way to look inside one.
std::vector<std::string> ParamTexts(const Variant& Params)
{
    std::vector<std::string> out;
    for (const auto& v : ngArrayItems(Params))
        out.push_back(v.IsEmpty()   ? "<unassigned>"
                      : v.IsNull()  ? "<null>"
                      : v.IsArray() ? "<array>"
                                    : VarToStr(v));
    return out;
}

// Splits each output line at its first space into a name and the rest. "version 3.0.282" gives the
// key "version" with the value "3.0.282"; "released" has no space, so the whole line is the key
// and the value is empty. Later spaces stay in the value, which keeps error messages whole, and a
// repeated name keeps its last value.
std::map<std::string, std::string> Lines(const std::string& Out)
{
    std::map<std::string, std::string> m;
    std::istringstream in(Out);
    std::string line;
    while (std::getline(in, line)) {
        const auto sp = line.find(' ');
        m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

class ApiBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip leaves SetUp at once, and the test body does not run, but TearDown still does.
        // That is why busPid starts at -1 and is checked there.
        for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gdbus", "/usr/bin/python3"})
            if (!fs::exists(tool))
                GTEST_SKIP() << tool << " is missing (packages dbus, libglib2.0-bin, python3)";
        if (test::Run({"/usr/bin/python3", "-c", "import dbus"}).ExitCode != 0)
            GTEST_SKIP() << "Debian's python3 lacks the dbus module (package python3-dbus)";
        ASSERT_TRUE(LoadOpenSSL());
        // The permissions are replaced by owner-only ones because XDG_RUNTIME_DIR must belong to
        // the user alone. "home" comes before "home/.config" and the folders are made with
        // create_directories, so the order of the list is not critical.
        for (const char* d : {"home", "home/.config", "data", "hkcu", "hklm", "runtime"}) {
            fs::create_directories(dir / d);
            fs::permissions(dir / d, fs::perms::owner_all);
        }
        // These must be set before the registration and before the bus is started. The registering
        // program inherits them from the test, and the program the bus starts later inherits them
        // from the bus, so a variable set after that point would not reach it.
        env.Set("HOME", (dir / "home").string());
        env.Set("XDG_CONFIG_HOME", (dir / "home/.config").string());
        env.Set("XDG_DATA_HOME", (dir / "data").string());
        env.Set("XDG_RUNTIME_DIR", (dir / "runtime").string());
        env.Set("KASTELO_HKCU_DIR", (dir / "hkcu").string());
        env.Set("KASTELO_HKLM_DIR", (dir / "hklm").string());
        // Registration goes through the virtual Program, so a derived fixture decides which file
        // the bus will start. It writes below the temporary XDG_DATA_HOME, and the bus
        // configuration names that folder's dbus-1/services as its one service directory; a copy
        // registered on the machine is therefore not picked up by mistake.
        const auto reg = test::Run({Program(), "-regserver"});
        ASSERT_EQ(reg.ExitCode, 0) << reg.Out;

        // The bus, and so the program it starts, has a temporary folder of its own; the stand-in
        // started below keeps the test's.
        const char* tmp = std::getenv("TMPDIR");
        // The value is copied into a string because the pointer from getenv may become invalid
        // once the variable is changed below. An absent variable is kept apart from an empty one,
        // since restoring the first means removing it again.
        const std::optional<std::string> testTmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        fs::create_directories(dir / "tmp");
        env.Set("TMPDIR", (dir / "tmp").string());
        const std::string busPath = (dir / "bus").string();
        std::ofstream(dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << busPath << "</listen><servicedir>" << (dir / "data/dbus-1/services").string()
            << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        // With --fork the command returns while the bus stays in the background, so Run can wait
        // for it like any other tool. The printed process id is the only handle the test has on
        // the daemon; TearDown needs it to end the bus. The conversion to a number stops at the
        // line break after it.
        const auto bus = test::Run({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(),
                                    "--fork", "--print-pid"});
        ASSERT_EQ(bus.ExitCode, 0) << bus.Out;
        busPid = std::stoi(bus.Out);
        if (testTmp)
            setenv("TMPDIR", testTmp->c_str(), 1);
        else
            unsetenv("TMPDIR");
        // The scripts and gdbus find the private bus through this variable. Without it they would
        // look for the session bus of whoever runs the tests.
        env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + busPath);

        cert = test::MakeTestCertificate(dir.path().string());
        peer = std::make_unique<test::TSessionPeer>(
            std::vector<std::string>{"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
    }
    void TearDown() override
    {
        // The check matters beyond tidiness: kill with -1 signals every process the user may
        // signal, and -1 is what busPid holds when SetUp skipped or failed before the bus was up.
        if (busPid > 0) kill(busPid, SIGTERM);
    }
    // The program that registers itself (and so is started by the bus).
    virtual std::string Program() { return test::ApiProgram(); }
    // Runs the whole script to its end and returns everything it printed, so it suits a single
    // logon whose outcome is read afterwards with Lines. Tests that need the connection to stay
    // open use THolder instead.
    test::TRunResult Logon(const std::string& Fingerprint, const std::string& Password = "alice-pass")
    {
        return test::Run(
            {"/usr/bin/python3", Script(), "logon", "127.0.0.1", peer->Port, Fingerprint, "alice", Password});
    }
    // Every call is a new gdbus process with a bus connection of its own. It therefore owns
    // nothing that a script created, which makes it the outsider in the ownership tests. The
    // arguments follow the method as separate words and are read by gdbus as GVariant text, hence
    // the inner quotes in "'alice'".
    test::TRunResult Gdbus(const std::string& Path, const std::string& Method,
                           std::vector<std::string> Args = {})
    {
        std::vector<std::string> a = {"/usr/bin/gdbus", "call", "--session", "--dest", kBusName,
                                      "--object-path",  Path,   "--method",  Method};
        a.insert(a.end(), Args.begin(), Args.end());
        return test::Run(a);
    }

    test::TempDir dir;
    test::TScopedEnv env;
    test::TTestCertificate cert;
    std::unique_ptr<test::TSessionPeer> peer;
    // Stays at -1 until the bus has printed its id.
    pid_t busPid = -1;
};

TEST_F(ApiBus, PythonLogsOnReadsTheVersionAndTheProgramEndsAfterRelease)
{
    const auto r = Logon(peer->Fingerprint);
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    const auto out = Lines(r.Out);
    // Checked before the values are read, because at() throws on a missing name and the script's
    // own error text would then be lost.
    ASSERT_EQ(out.count("error"), 0u) << r.Out;
    EXPECT_EQ(out.at("version"), "3.0.282");
    EXPECT_TRUE(out.count("released"));
    // The "pid" line carries the process id of the program that serves the script, not that of the
    // script, which has already ended here.
    EXPECT_TRUE(test::WaitForExit(std::stoi(out.at("pid")), kExitWaitMs))
        << "the server ends after the last release";
    // Looked at only after the program is gone, since the folder may exist while it runs. The path
    // lies in dir/tmp because the bus was started with TMPDIR pointing there and handed that on to
    // the program.
    EXPECT_FALSE(fs::exists(dir / "tmp" / ("kastelo-" + std::to_string(geteuid()))))
        << "the temporary folder the connection made goes with the program";
    const auto ids = peer->ReceivedOf(ngCmdIdentity);
    ASSERT_EQ(ids.size(), 1u);
    // Only one bit of the byte is compared, so the other flags may change without breaking this
    // test. The assertion above guards the index.
    EXPECT_EQ(ids[0].Raw[400] & 32, 32) << "the mode flags of the automation client";
}

// Installed in a folder whose name holds a space and other characters a command line reserves.
class ApiBusInAnAwkwardFolder : public ApiBus
{
protected:
    // SetUp calls this for the registration and the test calls it again for the expected path, so
    // the second call must return the same file and not build it anew. A hard link saves copying
    // the program; it cannot cross file systems, hence the copy as a fallback. A symbolic link
    // would not do, because /proc/<pid>/exe would name its target.
    std::string Program() override
    {
        const fs::path folder = dir / "Kastelo Apps $HOME 'it' \"q\" \\x";
        const fs::path copy = folder / "KasteloAPI";
        if (fs::exists(copy)) return copy.string();
        fs::create_directories(folder);
        std::error_code ec;
        fs::create_hard_link(test::ApiProgram(), copy, ec);
        if (ec) fs::copy_file(test::ApiProgram(), copy, fs::copy_options::overwrite_existing);
        return copy.string();
    }
};

TEST_F(ApiBusInAnAwkwardFolder, TheBusStartsTheProgram)
{
    const auto r = Logon(peer->Fingerprint);
    ASSERT_EQ(r.ExitCode, 0) << r.Out;
    const auto out = Lines(r.Out);
    ASSERT_EQ(out.count("error"), 0u) << r.Out;
    EXPECT_EQ(out.at("version"), "3.0.282");
    std::error_code ec;
    // The link names the file that was really started. Equality shows that the space, the dollar
    // sign, both kinds of quotes and the backslash came through registration and activation
    // unchanged, and that $HOME was not expanded.
    EXPECT_EQ(fs::read_symlink("/proc/" + out.at("pid") + "/exe", ec).string(), Program()) << ec.message();
}

// The program ends with its last object, so with three scripts creating and releasing at once a
// new connection can arrive just as the program is about to leave. Each of the 180 rounds must
// still succeed.
TEST_F(ApiBus, ScriptsThatCreateAndReleaseConnectionsAtOnceLoseNoRound)
{
    constexpr int kRounds = 60;
    std::vector<std::unique_ptr<test::TChild>> scripts;
    // All three are started before any is waited for; starting and reading them one by one would
    // leave nothing running at the same time.
    for (int i = 0; i < 3; ++i)
        scripts.push_back(std::make_unique<test::TChild>(
            std::vector<std::string>{"/usr/bin/python3", std::string(KASTELO_API_SCRIPTS) + "/api_rounds.py",
                                     std::to_string(kRounds)}));
    for (auto& s : scripts) {
        s->CloseInput();
        const auto out = Lines(s->ReadAll());
        EXPECT_EQ(s->Wait(), 0);
        // The lookups are guarded by count so that a script which died early gives a readable
        // failure with its counts and first error, and not an exception from at().
        EXPECT_EQ(out.count("ok") ? out.at("ok") : "", std::to_string(kRounds))
            << "failed " << (out.count("failed") ? out.at("failed") : "?") << "; first "
            << (out.count("first") ? out.at("first") : "");
    }
}

TEST_F(ApiBus, WrongFingerprintFailsWithTheMessageAndNothingReachesTheServer)
{
    const auto r = Logon("AAAAA-AAAAA-AAAAA-AAAAA-AAAAA");
    const auto out = Lines(r.Out);
    ASSERT_TRUE(out.count("error")) << r.Out;
    // The script prints the message as a quoted text on one line, so its line break appears as the
    // characters \r\n. That is what lets Lines keep the whole error as one value, and why the
    // backslashes are doubled here.
    EXPECT_EQ(out.at("error"), "org.kastelo.API.Error \"Unable to connect to host '127.0.0.1', port '" +
                                   peer->Port + "'.\\r\\nThe server TLS fingerprint is invalid.\"");
    // The connection is refused while TLS is set up, before the program's first command. The logon
    // command is in the list because it would carry the password.
    for (int cmd : {ngCmdHello, ngCmdIdentity, ngCmdLogon})
        EXPECT_TRUE(peer->ReceivedOf(cmd).empty()) << "command " << cmd << " reached the server";
    // The script died holding its Connection: the bus connection left, the object and program go.
    EXPECT_TRUE(test::WaitForExit(std::stoi(out.at("pid")), kExitWaitMs));
}

TEST_F(ApiBus, AWrongPasswordFailsWithWhatTheServerSaid)
{
    const auto r = Logon(peer->Fingerprint, "wrong");
    const auto out = Lines(r.Out);
    ASSERT_TRUE(out.count("error")) << r.Out;
    EXPECT_EQ(out.at("error"), "org.kastelo.API.Error \"Invalid user name or password.\"");
    // In contrast to the wrong fingerprint, the request does reach the server, exactly once: the
    // program passes the refusal on and does not try again by itself.
    EXPECT_EQ(peer->ReceivedOf(ngCmdLogon).size(), 1u);
    EXPECT_TRUE(test::WaitForExit(std::stoi(out.at("pid")), kExitWaitMs));
}

TEST_F(ApiBus, ASecondScriptReusesTheProcessWhichEndsWhenAHolderIsKilled)
{
    // Kept as a bare child and not a THolder, because this test kills it. The script announces
    // itself in four lines that have to be read in order, pid, path, bus and "held", before the
    // next line can be taken as an answer.
    test::TChild holder({"/usr/bin/python3", Script(), "hold"});
    const auto pidLine = holder.ReadLine();
    ASSERT_EQ(pidLine.rfind("pid ", 0), 0u) << pidLine;
    const pid_t server = std::stoi(pidLine.substr(4));
    holder.ReadLine(); // path
    holder.ReadLine(); // bus
    ASSERT_EQ(holder.ReadLine(), "held");

    const auto out = Lines(Logon(peer->Fingerprint).Out);
    EXPECT_EQ(out.at("pid"), std::to_string(server)) << "one process serves both scripts";
    EXPECT_EQ(out.at("version"), "3.0.282");
    // The logon script has released its own Connection and ended, so what keeps the program alive
    // is the other script's object.
    EXPECT_FALSE(test::WaitForExit(server, 300)) << "the holder still holds its Connection";

    // SIGKILL leaves the script no chance to release anything. The program can learn of it only
    // from the bus, when the script's connection disappears.
    holder.Kill(SIGKILL);
    holder.Wait();
    EXPECT_TRUE(test::WaitForExit(server, kExitWaitMs)) << "the killed script's objects were released";
}

// A script that holds a Connection: the lines it prints on start, and one command at a time.
struct THolder {
    // Reads the four opening lines in the order the script prints them and cuts off the names:
    // "pid " is 4 characters, "path " 5 and "bus " 4. Held becomes true only when the fourth line
    // is exactly "held", so tests assert it before relying on the rest. A first line without a
    // number makes the conversion throw.
    explicit THolder(const std::string& Script) : Child({"/usr/bin/python3", Script, "hold"})
    {
        Pid = std::stoi(Child.ReadLine().substr(4));
        Path = Child.ReadLine().substr(5);
        Bus = Child.ReadLine().substr(4);
        Held = Child.ReadLine() == "held";
    }
    // One command gives one line, so commands and answers stay in step as long as every answer is
    // read. An error comes back as a line starting with "error " and is not thrown; the caller has
    // to compare it. When no answer is expected yet, write to Child directly, as the slow-call
    // test does.
    std::string Do(const std::string& Command)
    {
        Child.WriteLine(Command);
        return Child.ReadLine();
    }
    // Points the held connection at the stand-in and logs on as alice; the script's answer.
    std::string LogOnTo(const test::TSessionPeer& Peer)
    {
        // The address and the fingerprint must be in place before "connected" is set to true, as
        // that is what opens the connection. Values are quoted texts, so a port of 1234 is sent
        // as: set port "1234". The intermediate answers are dropped; if one of these steps failed,
        // the logon does not answer "logon done".
        Do(R"(set host "127.0.0.1")");
        Do(R"(set port ")" + Peer.Port + "\"");
        Do(R"(set fingerprint ")" + Peer.Fingerprint + "\"");
        Do("set connected true");
        return Do("logon alice alice-pass");
    }
    test::TChild Child;
    pid_t Pid = -1;
    std::string Path, Bus;
    // False until the script has reported its Connection, also when it ended early.
    bool Held = false;
};

TEST_F(ApiBus, AProgramStartedByHandServesAndEndsCleanlyAfterTheLastRelease)
{
    // Started here, so that what it prints and its exit code are seen (a leak report among them).
    test::TChild server({test::ApiProgram(), "-Embedding"});
    server.CloseInput();
    // Waits up to 60 seconds for the program to own its name. If the script called earlier, the
    // bus would start a second copy through the registered service and the test would watch the
    // wrong process.
    ASSERT_EQ(test::Run({"/usr/bin/gdbus", "wait", "--session", "--timeout", "60", kBusName}).ExitCode, 0);
    {
        // The inner block ends the script, and with it its bus connection, before the program's
        // output is read to the end.
        THolder holder(Script());
        ASSERT_TRUE(holder.Held);
        // Proves that the script talks to the program started above and not to one activated by
        // the bus.
        ASSERT_EQ(holder.Pid, server.Pid());
        ASSERT_EQ(holder.LogOnTo(*peer), "logon done");
        ASSERT_EQ(holder.Do("server").rfind("server /", 0), 0u);
        EXPECT_EQ(holder.Do("serverget version"), "serverget 3.0.282");
        // A call with one argument where two are needed is made on purpose: the refusal must not
        // disturb a clean end either.
        EXPECT_EQ(holder.Do("raw org.kastelo.API.IConnection.logon s [\"x\"]").rfind("error ", 0), 0u);
        EXPECT_EQ(holder.Do("release"), "released");
        holder.Child.CloseInput();
        EXPECT_EQ(holder.Child.Wait(), 0);
    }
    // Reading to the end blocks until the program closes its output, so this also waits for it to
    // finish. Anything it printed, even a single line, fails the test.
    EXPECT_EQ(server.ReadAll(), "");
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(ApiBus, ATerminationSignalEndsTheProgramInOrderWhileAScriptIsLoggedOn)
{
    const struct {
        const char* Name;
        int Signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each signal gets a program of its own. The previous round has checked that the name is
        // free again, so this one can take it.
        test::TChild server({test::ApiProgram(), "-Embedding"});
        server.CloseInput();
        ASSERT_EQ(test::Run({"/usr/bin/gdbus", "wait", "--session", "--timeout", "60", kBusName}).ExitCode,
                  0);
        // Declared after the program, so it is destroyed first when the round ends.
        THolder holder(Script());
        ASSERT_TRUE(holder.Held);
        ASSERT_EQ(holder.Pid, server.Pid());
        ASSERT_EQ(holder.LogOnTo(*peer), "logon done");
        // Sent while the script is logged on and still holds its Connection, so the program has a
        // live server session and an object to give up on its way out.
        server.Kill(c.Signal);
        // The program ends by itself: exit code 0, nothing printed (no leak report), the name
        // given up; the script's object went with it.
        EXPECT_EQ(server.ReadAll(), "");
        EXPECT_EQ(server.Wait(), 0);
        // The question goes to the bus itself, because a call addressed to the program's own name
        // would make the bus start it again. gdbus prints the answer as a tuple, hence "(false,)".
        const auto owner = test::Run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                      "--object-path", "/org/freedesktop/DBus", "--method",
                                      "org.freedesktop.DBus.NameHasOwner", kBusName});
        EXPECT_EQ(owner.Out, "(false,)\n");
        // The script is still waiting for commands; closing its input lets it end. Its exit code
        // is not checked, as its object vanished underneath it.
        holder.Child.CloseInput();
        holder.Child.Wait();
    }
}

TEST_F(ApiBus, ATreeIntrospectionFromTheRootFindsTheFactory)
{
    // An object has to exist during the introspection. Without one, the absence of "/obj" in the
    // tree would prove nothing.
    THolder holder(Script());
    ASSERT_TRUE(holder.Held);
    // gdbus descends through the child nodes each path reports, so the factory is found only if
    // every level from "/" down names the next one.
    const auto tree = test::Run(
        {"/usr/bin/gdbus", "introspect", "--session", "--dest", kBusName, "--object-path", "/", "--recurse"});
    ASSERT_EQ(tree.ExitCode, 0) << tree.Out;
    for (const char* part :
         {"node /org/kastelo/API {", "interface org.kastelo.API.Factory {", "CreateObject("})
        EXPECT_NE(tree.Out.find(part), std::string::npos) << part << " in " << tree.Out;
    // Objects are not listed: their paths are known to their holders alone.
    EXPECT_EQ(tree.Out.find("/obj"), std::string::npos) << tree.Out;
    EXPECT_EQ(holder.Do("release"), "released");
}

TEST_F(ApiBus, AReleaseThatWantsNoAnswerEndsTheProgramAsWell)
{
    THolder holder(Script());
    ASSERT_TRUE(holder.Held);
    // The script sends the release without asking for a reply. It keeps running and stays on the
    // bus, so the program's end comes from the release itself and not from a departed connection.
    EXPECT_EQ(holder.Do("forget"), "forgot");
    EXPECT_TRUE(test::WaitForExit(holder.Pid, kExitWaitMs)) << "the last object went";
}

TEST_F(ApiBus, ASecondProgramFindsTheNameTakenAndTheFirstServesOn)
{
    THolder holder(Script());
    ASSERT_TRUE(holder.Held);
    // Run waits for the end of the second program, so it must give up by itself. Its exit code and
    // its one line of output are both part of what a user sees.
    const auto second = test::Run({test::ApiProgram(), "-Embedding"});
    EXPECT_EQ(second.ExitCode, kExitStartFailed) << second.Out;
    EXPECT_EQ(second.Out, "KasteloAPI: The bus name org.kastelo.API is taken by another process.\n");
    // A property is set and read back after the second program's attempt, which shows that the
    // first still owns the name and kept its object.
    EXPECT_EQ(holder.Do(R"(set host "127.0.0.1")"), "set host");
    EXPECT_NE(holder.Do("getall").find(R"("host": "127.0.0.1")"), std::string::npos);
    EXPECT_EQ(holder.Do("release"), "released");
    EXPECT_TRUE(test::WaitForExit(holder.Pid, kExitWaitMs));
}

TEST_F(ApiBus, GdbusSequence)
{
    // Each gdbus call is a bus connection of its own that leaves at once, so a Connection it
    // creates is released right after.
    const auto created =
        Gdbus(kBusRootPath, "org.kastelo.API.Factory.CreateObject", {"Kastelo_API.Connection"});
    ASSERT_EQ(created.ExitCode, 0) << created.Out;
    // gdbus prints the path as a quoted tuple. For "('/org/kastelo/API/obj/ab',)" the opening
    // quote is at 1 and the closing one at 25, so the path starts at 2 and is 25 - 1 - 1 = 23
    // characters long.
    const auto at = created.Out.find("'/org/kastelo/API/obj/");
    ASSERT_NE(at, std::string::npos) << created.Out;
    const std::string gone = created.Out.substr(at + 1, created.Out.find('\'', at + 1) - at - 1);
    // The path was valid a moment ago. The answer must be "unknown object", the same as for a path
    // that did not exist, because the gdbus process that created the object has left.
    EXPECT_NE(Gdbus(gone, "org.kastelo.API.IConnection.logon", {"'a'", "'b'"}).Out.find("UnknownObject"),
              std::string::npos)
        << "the object of a connection that left is released";

    THolder holder(Script());
    ASSERT_TRUE(holder.Held);
    // The script prints the XML as one quoted line, so its quotes and line breaks arrive as \" and
    // \n. The raw string literals below contain those backslashes literally and do not match plain
    // XML.
    const std::string intro = holder.Do("introspect");
    EXPECT_NE(intro.find(R"(<interface name=\"org.kastelo.API.IConnection\">)"), std::string::npos) << intro;
    EXPECT_NE(intro.find(R"(<method name=\"logon\">\n      <arg name=\"userName\" type=\"s\")"),
              std::string::npos)
        << intro;
    EXPECT_NE(intro.find(R"(<property name=\"fingerprint\" type=\"s\" access=\"readwrite\"/>)"),
              std::string::npos)
        << intro;
    EXPECT_NE(intro.find(R"(<property name=\"Server\" type=\"o\" access=\"read\"/>)"), std::string::npos)
        << intro;

    EXPECT_EQ(holder.Do(R"(set host "127.0.0.1")"), "set host");
    EXPECT_EQ(holder.Do(R"(set port ")" + peer->Port + "\""), "set port");
    EXPECT_EQ(holder.Do(R"(set fingerprint ")" + peer->Fingerprint + "\""), "set fingerprint");
    EXPECT_EQ(holder.Do("set connected true"), "set connected");
    EXPECT_EQ(holder.Do("logon alice alice-pass"), "logon done");
    // A text that is no Boolean must be refused without touching the state: the connection is
    // still reported as connected a few lines further down.
    const std::string bad = holder.Do(R"(set connected "maybe")");
    EXPECT_EQ(bad.rfind("error org.kastelo.API.Error", 0), 0u) << "no Boolean: " << bad;
    const std::string props = holder.Do("getall");
    EXPECT_NE(props.find(R"("apiVersion": 1)"), std::string::npos) << props;
    EXPECT_NE(props.find(R"("connected": true)"), std::string::npos) << props;

    const std::string serverLine = holder.Do("server");
    ASSERT_EQ(serverLine.rfind("server /org/kastelo/API/obj/", 0), 0u) << serverLine;
    EXPECT_EQ(holder.Do("serverget version"), "serverget 3.0.282");
    // Members keep their kind: calling a property as if it were a method gives "unknown method"
    // and does not return the property's value.
    EXPECT_EQ(holder.Do("servercall databases").rfind("error org.freedesktop.DBus.Error.UnknownMethod", 0),
              0u)
        << "databases is a property";
    const std::string users = holder.Do("serverget users");
    ASSERT_EQ(users.rfind("serverget /org/kastelo/API/obj/", 0), 0u) << "the accounts list is an object";
    // Cuts the 10 characters of "serverget " from the answer to get the path alone. Objects other
    // than the Connection can be released one by one through their path.
    EXPECT_EQ(holder.Do("releasepath " + users.substr(10)), "releasepath done");

    holder.Do("release");
    EXPECT_TRUE(test::WaitForExit(holder.Pid, kExitWaitMs));
}

TEST_F(ApiBus, OnlyAHolderReachesAnObject)
{
    THolder holder(Script());
    ASSERT_TRUE(holder.Held);
    ASSERT_EQ(holder.LogOnTo(*peer), "logon done");
    // Removes "server " (7 characters), which leaves the object's path.
    const std::string server = holder.Do("server").substr(7);
    // Paths are not counted: each carries 128 random bits.
    const std::string prefix = "/org/kastelo/API/obj/";
    // 32 hexadecimal digits of 4 bits each are the 128 bits. Length and alphabet are checked on
    // two objects, and the paths must differ; this does not measure randomness.
    for (const std::string& p : {holder.Path, server}) {
        ASSERT_EQ(p.rfind(prefix, 0), 0u) << p;
        const std::string random = p.substr(prefix.size());
        EXPECT_EQ(random.size(), 32u) << p;
        EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << p;
    }
    EXPECT_NE(holder.Path, server);

    // Another process's bus connection that knows both paths exactly.
    const std::string props = "org.freedesktop.DBus.Properties";
    const std::string iface = "org.kastelo.API.IConnection";
    // The list covers reading one property or all, writing, calling, releasing and handing on, and
    // then a second object of the same holder. Each call is well formed, so a refusal can only
    // come from who is asking.
    for (const auto& r : {Gdbus(holder.Path, props + ".Get", {iface, "connected"}),
                          Gdbus(holder.Path, props + ".GetAll", {iface}),
                          Gdbus(holder.Path, props + ".Set", {iface, "connected", "<false>"}),
                          Gdbus(holder.Path, iface + ".logon", {"'alice'", "'alice-pass'"}),
                          Gdbus(holder.Path, "org.kastelo.API.Object.Release"),
                          Gdbus(holder.Path, "org.kastelo.API.Object.HandOn", {"'org.freedesktop.DBus'"}),
                          Gdbus(server, props + ".Get", {"org.kastelo.API.IServer", "version"})}) {
        EXPECT_NE(r.ExitCode, 0) << r.Out;
        // The reply is "unknown object" and not "access denied", just as for an object that has
        // been released, so a caller cannot tell whether the path exists.
        EXPECT_NE(r.Out.find("org.freedesktop.DBus.Error.UnknownObject"), std::string::npos) << r.Out;
    }
    const auto intro =
        test::Run({"/usr/bin/gdbus", "introspect", "--session", "--dest", kBusName, "--object-path", server});
    // Introspection answers for the path but must not mention the program's own interfaces, as
    // that would confirm that an object is there.
    EXPECT_EQ(intro.Out.find("org.kastelo.API"), std::string::npos) << intro.Out;

    // The holder's connection is untouched.
    EXPECT_NE(holder.Do("getall").find(R"("connected": true)"), std::string::npos);
    EXPECT_EQ(holder.Do("serverget version"), "serverget 3.0.282");

    // Handed on, a second script reaches the Connection; when the first releases it, the second
    // still holds it.
    THolder second(Script());
    ASSERT_TRUE(second.Held);
    // First without permission, so that the success after the hand-over is known to come from the
    // hand-over.
    EXPECT_EQ(second.Do("getall " + holder.Path).rfind("error org.freedesktop.DBus.Error.UnknownObject", 0),
              0u);
    // Three kinds of unsuitable receiver: the bus itself, a unique name that nobody has, and a
    // well-known name without an owner. All get the same answer, and the object stays with its
    // holder.
    for (const char* nobody : {"org.freedesktop.DBus", ":1.9999", "org.example.Nobody"})
        EXPECT_EQ(holder.Do(std::string("handon ") + nobody),
                  R"(error org.kastelo.API.Error "No connection of that name is on the bus.")")
            << nobody;
    // The receiver is named by its unique bus name, which the second script printed when it
    // started. Handing on adds a holder; it does not take the object from the first.
    EXPECT_EQ(holder.Do("handon " + second.Bus), "handon done");
    EXPECT_NE(second.Do("getall " + holder.Path).find(R"("connected": true)"), std::string::npos);
    // The object outlives its creator's release because another holder is left. Each release
    // counts only for the bus connection that makes it.
    EXPECT_EQ(holder.Do("release"), "released");
    EXPECT_NE(second.Do("getall " + holder.Path).find(R"("connected": true)"), std::string::npos);
    EXPECT_EQ(second.Do("release"), "released");
    // Closing the input ends the second script. Whatever it still held, the handed-on Connection
    // included, goes with its bus connection, and only then can the program end.
    second.Child.CloseInput();
    EXPECT_EQ(second.Child.Wait(), 0);
    EXPECT_TRUE(test::WaitForExit(holder.Pid, kExitWaitMs));
}

TEST_F(ApiBus, PythonWalksFoldersWritesRecordsAndSearches)
{
    // Unlike the holding script, this one gets the server's address and the account on its command
    // line and logs on by itself; "ready" means that this worked.
    test::TChild script({"/usr/bin/python3", ModelScript(), "127.0.0.1", peer->Port, peer->Fingerprint,
                         "alice", "alice-pass"});
    ASSERT_EQ(script.ReadLine(), "ready");
    // A step is a JSON array: operation, name of an object, member, arguments and, where given, a
    // name under which the result is kept for later steps. In "set" the value comes before the
    // arguments. Each step gives one line, "ok" with the result or "error" with the message.
    auto step = [&](const std::string& Json) {
        script.WriteLine(Json);
        return script.ReadLine();
    };
    // The text of a step's string result.
    auto text = [&](const std::string& Json) {
        // Strips the answer ok "abc" to abc: 4 characters in front and the closing quote, so 8 - 5
        // = 3 remain. The length check keeps the subtraction from going below zero, and the empty
        // string (exactly 5 characters) still works. Any other answer is returned whole, so an
        // error shows up in the failed comparison.
        const std::string r = step(Json);
        return r.size() >= 5 && r.rfind("ok \"", 0) == 0 ? r.substr(4, r.size() - 5) : r;
    };
    // Returns every call of that method since the test began. The counts below are therefore
    // running totals, and a count that stays the same proves that a step was handled without
    // asking the server.
    auto calls = [&](const std::string& Method) {
        std::vector<test::TSessionPeer::Packet> out;
        for (auto& p : peer->CallsOf(Method))
            out.push_back(p);
        return out;
    };

    // Databases and folders.
    ASSERT_EQ(step(R"(["get", "server", "databases", [], "dbs"])"), R"(ok {"object": "dbs"})");
    EXPECT_EQ(step(R"(["get", "dbs", "count"])"), "ok 2");
    ASSERT_EQ(step(R"(["get", "dbs", "items", ["Main database"], "main"])"), R"(ok {"object": "main"})");
    const std::string dbId = text(R"(["get", "main", "id"])");
    // The count and the lookup by name were both served from one load of the list.
    ASSERT_EQ(calls("GetDatabases").size(), 1u);
    ASSERT_EQ(step(R"(["get", "main", "folders", [], "top"])"), R"(ok {"object": "top"})");
    EXPECT_EQ(step(R"(["get", "top", "count"])"), "ok 2");
    ASSERT_EQ(calls("GetFolders").size(), 1u);
    EXPECT_EQ(ParamTexts(calls("GetFolders")[0].Params),
              (std::vector<std::string>{dbId, "", "<unassigned>"}));

    // A new folder below Servers, applied.
    ASSERT_EQ(step(R"(["call", "main", "folderByPath", ["servers"], "servers"])"),
              R"(ok {"object": "servers"})");
    // The folder was asked for as "servers" and found as "Servers", which the path below shows:
    // folder lookups ignore case. Creating an item only adds it to the list in the program; the
    // server learns of it with the apply.
    ASSERT_EQ(step(R"(["get", "servers", "folders", [], "below"])"), R"(ok {"object": "below"})");
    ASSERT_EQ(step(R"(["call", "below", "newItem", ["Routers"], "routers"])"), R"(ok {"object": "routers"})");
    EXPECT_TRUE(calls("ApplyFolders").empty()) << "nothing is sent before the apply";
    EXPECT_EQ(step(R"(["call", "below", "applyChanges"])"), "ok null");
    ASSERT_EQ(calls("ApplyFolders").size(), 1u);
    EXPECT_EQ(ParamTexts(calls("ApplyFolders")[0].Params)[2], "False");
    // The object "routers" was created before the apply and is still usable after the reload, so a
    // refresh updates existing objects and does not orphan them.
    EXPECT_EQ(step(R"(["call", "below", "refresh"])"), "ok null");
    // Path parts are joined by a single backslash; it is doubled here because the answer is JSON
    // text.
    EXPECT_EQ(step(R"(["get", "routers", "path"])"), R"(ok "Servers\\Routers")");

    // A record with several fields, read back from the server.
    ASSERT_EQ(step(R"(["get", "routers", "records", [], "records"])"), R"(ok {"object": "records"})");
    ASSERT_EQ(step(R"(["call", "records", "newItem", ["Core router"], "router"])"),
              R"(ok {"object": "router"})");
    // Field names ignore case: the fields are written as "Host" and "PASSWORD" here and read back
    // as "host" and "Password". The names starting with a dollar sign address the record's own
    // columns, and the creation time among them cannot be set.
    EXPECT_EQ(step(R"(["set", "router", "Value", "core.example", ["Host"]])"), "ok null");
    EXPECT_EQ(step(R"(["set", "router", "Value", "c0re-pass", ["PASSWORD"]])"), "ok null");
    EXPECT_EQ(step(R"(["set", "router", "Value", "x", ["$time_created"]])"),
              R"(error "Field '$time_created' is read only.")");
    EXPECT_EQ(step(R"(["call", "records", "applyChanges"])"), "ok null");
    ASSERT_EQ(calls("ApplyRecords").size(), 1u);
    // Even a password the script has just set is masked. The mask has six characters while the
    // password has nine, so it does not give the length away.
    EXPECT_EQ(step(R"(["get", "router", "Value", ["Password"]])"), R"(ok "******")");
    EXPECT_EQ(step(R"(["call", "records", "refresh"])"), "ok null");
    ASSERT_EQ(step(R"(["get", "records", "items", ["core router"], "again"])"), R"(ok {"object": "again"})");
    EXPECT_EQ(step(R"(["get", "again", "Value", ["host"]])"), R"(ok "core.example")");
    EXPECT_EQ(step(R"(["get", "again", "Value", ["$record_title"]])"), R"(ok "Core router")");
    // Loading and reading the record did not fetch the password. It takes an explicit
    // protectedValue, which costs one call for that record alone, as the id in the next check
    // confirms.
    EXPECT_TRUE(calls("GetProtectedField").empty());
    EXPECT_EQ(step(R"(["get", "again", "protectedValue", ["Password"]])"), R"(ok "c0re-pass")");
    ASSERT_EQ(calls("GetProtectedField").size(), 1u);
    EXPECT_EQ(ParamTexts(calls("GetProtectedField")[0].Params)[1], text(R"(["get", "again", "id"])"));

    // Cancel a change: nothing is sent.
    EXPECT_EQ(step(R"(["set", "again", "title", "Edge router"])"), "ok null");
    // The title was set on a record of this list, and the list as a whole reports the change.
    // Cancelling at the list restores the record, so the old title comes back without a reload.
    EXPECT_EQ(step(R"(["get", "records", "hasChanges"])"), "ok true");
    EXPECT_EQ(step(R"(["call", "records", "cancelChanges"])"), "ok null");
    EXPECT_EQ(step(R"(["get", "again", "title"])"), R"(ok "Core router")");
    EXPECT_EQ(calls("ApplyRecords").size(), 1u);

    // Change and delete with apply.
    EXPECT_EQ(step(R"(["set", "again", "Value", "core2.example", ["Host"]])"), "ok null");
    // Applied at the record this time, where the earlier change went through its list. Both ways
    // end in the same server call.
    EXPECT_EQ(step(R"(["call", "again", "applyChanges"])"), "ok null");
    ASSERT_EQ(calls("ApplyRecords").size(), 2u);
    EXPECT_EQ(step(R"(["call", "records", "refresh"])"), "ok null");
    EXPECT_EQ(step(R"(["get", "again", "Value", ["Host"]])"), R"(ok "core2.example")");

    // Search by text with the switches.
    ASSERT_EQ(step(R"(["call", "servers", "newSearch", [], "search"])"), R"(ok {"object": "search"})");
    // The search starts at Servers while the record lies in Routers below it, so the hit depends
    // on the search going into subfolders, which is on without being set.
    EXPECT_EQ(step(R"(["set", "search", "text", "CORE2"])"), "ok null");
    EXPECT_EQ(step(R"(["set", "search", "exactMatch", false])"), "ok null");
    ASSERT_EQ(step(R"(["call", "search", "execute", [], "found"])"), R"(ok {"object": "found"})");
    EXPECT_EQ(step(R"(["get", "found", "count"])"), "ok 1");
    ASSERT_EQ(step(R"(["get", "found", "items", [0], "hit"])"), R"(ok {"object": "hit"})");
    EXPECT_EQ(step(R"(["get", "hit", "Value", ["Host"]])"), R"(ok "core2.example")");
    // With case respected and an exact match wanted, "CORE2" fails against "core2.example" on both
    // counts.
    EXPECT_EQ(step(R"(["set", "search", "ignoreCase", false])"), "ok null");
    EXPECT_EQ(step(R"(["set", "search", "exactMatch", true])"), "ok null");
    ASSERT_EQ(step(R"(["call", "search", "execute", [], "none"])"), R"(ok {"object": "none"})");
    EXPECT_EQ(step(R"(["get", "none", "count"])"), "ok 0");
    // The criteria travel as Name=Value lines, so a line break in the text would begin another
    // criterion, here a second DbId. Such a text is refused when it is set, and the count of two
    // FindRecords calls shows that it went nowhere.
    EXPECT_EQ(step(R"(["set", "search", "text", "x\r\nDbId=other"])"), R"(error "Invalid parameter.")");
    const auto finds = calls("FindRecords");
    ASSERT_EQ(finds.size(), 2u);
    const std::string folderId = text(R"(["get", "servers", "id"])");
    // A switch that is off is left out and not sent as 0: the first search has IgnoreCase without
    // ExactMatch, the second the reverse.
    EXPECT_EQ(ParamTexts(finds[0].Params),
              std::vector<std::string>{"Text=CORE2\r\nIgnoreCase=1\r\nRecursive=1\r\nDbId=" + dbId +
                                       "\r\nFolderId=" + folderId + "\r\n"});
    EXPECT_EQ(ParamTexts(finds[1].Params),
              std::vector<std::string>{"Text=CORE2\r\nExactMatch=1\r\nRecursive=1\r\nDbId=" + dbId +
                                       "\r\nFolderId=" + folderId + "\r\n"});

    // Removing marks the record in the list; the deletion is sent with the apply, the third
    // ApplyRecords of this test.
    EXPECT_EQ(step(R"(["call", "again", "remove"])"), "ok null");
    EXPECT_EQ(step(R"(["call", "records", "applyChanges"])"), "ok null");
    ASSERT_EQ(calls("ApplyRecords").size(), 3u);
    EXPECT_EQ(step(R"(["call", "records", "refresh"])"), "ok null");
    EXPECT_EQ(step(R"(["get", "records", "count"])"), "ok 0");
    script.CloseInput();
    EXPECT_EQ(script.Wait(), 0);
}

TEST_F(ApiBus, AListIsEnumeratedInOneCallAndAnItemReadWithGetAll)
{
    test::TChild script({"/usr/bin/python3", ModelScript(), "127.0.0.1", peer->Port, peer->Fingerprint,
                         "alice", "alice-pass"});
    ASSERT_EQ(script.ReadLine(), "ready");
    auto step = [&](const std::string& Json) {
        script.WriteLine(Json);
        return script.ReadLine();
    };
    ASSERT_EQ(step(R"(["get", "server", "databases", [], "dbs"])"), R"(ok {"object": "dbs"})");
    ASSERT_EQ(step(R"(["get", "dbs", "items", ["Main database"], "main"])"), R"(ok {"object": "main"})");
    ASSERT_EQ(step(R"(["call", "main", "folderByPath", ["Web accounts"], "web"])"),
              R"(ok {"object": "web"})");
    ASSERT_EQ(step(R"(["get", "web", "records", [], "records"])"), R"(ok {"object": "records"})");
    // The count is fixed first, so that the two names in the enumeration are known to be the whole
    // list.
    const std::string count = step(R"(["get", "records", "count"])");
    ASSERT_EQ(count, "ok 2");
    // One call gives every item, in the enumerator's (title) order.
    EXPECT_EQ(step(R"(["call", "records", "Enumerate", [], "rec"])"), R"(ok {"objects": ["rec0", "rec1"]})");
    EXPECT_EQ(step(R"(["get", "rec0", "title"])"), R"(ok "Alice's secret")");
    EXPECT_EQ(step(R"(["get", "rec1", "title"])"), R"(ok "Bank")");
    // The same objects as by index or name.
    ASSERT_EQ(step(R"(["get", "records", "items", ["Bank"], "bank"])"), R"(ok {"object": "bank"})");
    // The ids are compared, not the paths: what matters is that the name and the enumeration lead
    // to the same record.
    EXPECT_EQ(step(R"(["get", "bank", "id"])"), step(R"(["get", "rec1", "id"])"));

    // One call returns every property. The parent folder is an object and is listed as null here,
    // while the plain values come with their contents.
    const std::string all = step(R"(["getall", "rec1"])");
    for (const char* part : {R"("title": "Bank")", R"("name": "Bank")", R"("clsName": )", R"("id": ")",
                             R"("parentFolder": {"object": null})"})
        EXPECT_NE(all.find(part), std::string::npos) << part << " in " << all;

    // Only lists have it.
    EXPECT_EQ(step(R"(["call", "rec1", "Enumerate", []])").rfind("error ", 0), 0u);
    ASSERT_EQ(step(R"(["get", "web", "folders", [], "below"])"), R"(ok {"object": "below"})");
    // The last argument of the step is a prefix: the items are kept as "sub0", "sub1" and so on,
    // in the order of the list.
    ASSERT_EQ(step(R"(["call", "below", "Enumerate", [], "sub"])"), R"(ok {"objects": ["sub0"]})");
    EXPECT_EQ(step(R"(["get", "sub0", "name"])"), R"(ok "Mail")");
    script.CloseInput();
    EXPECT_EQ(script.Wait(), 0);
}

// Places in the writable memory of a process that hold Needle (as UTF-8 and as UTF-16); -1 when
// that memory cannot be read.
int CopiesInMemory(pid_t Pid, std::string_view Needle)
{
    // Each byte is widened to one 16-bit unit, which is right for ASCII needles only. "alice-pass"
    // becomes 20 bytes in that form. Both forms are searched because a text may exist in the
    // process in either encoding.
    std::u16string wide(Needle.begin(), Needle.end());
    const std::string_view wideBytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    std::ifstream maps("/proc/" + std::to_string(Pid) + "/maps");
    // Reading another process's memory needs permission that a system may withhold, even from the
    // same user. That is reported as -1 and not as zero copies, so that the test can skip instead
    // of passing without having looked.
    const int mem = open(("/proc/" + std::to_string(Pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) return -1;
    int found = 0;
    bool readAny = false;
    // Read in pieces that overlap by the needle's length; the sanitizer's huge reserved areas
    // (more than 1 GiB) hold no data of the program and are skipped.
    constexpr unsigned long kPiece = 1 << 20, kLargest = 1ul << 30;
    // The extra room equals the longer of the two forms, so a needle that starts just before the
    // end of a piece is still read whole.
    std::vector<char> buffer(kPiece + wideBytes.size());
    for (std::string line; std::getline(maps, line);) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        // Only readable and writable areas count. Program code and constants are left out, and a
        // mapping line that does not parse is skipped with them.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' ||
            perms[1] != 'w' || to - from > kLargest)
            continue;
        for (unsigned long at = from; at < to; at += kPiece) {
            // For "alice-pass" a piece is 1048576 + 20 bytes, cut short at the end of the area. A
            // copy that starts at offset 1048570 crosses the border and is found here; one that
            // starts at 1048576 lies in the overlap and is counted as offset 0 of the next piece,
            // so neither is missed or counted twice.
            const size_t want = std::min<unsigned long>(to - at, kPiece + wideBytes.size());
            const ssize_t n = pread(mem, buffer.data(), want, static_cast<off_t>(at));
            // The process keeps running, so an area from the list may be gone by now. The rest of
            // that area is given up and the search goes on with the next one.
            if (n <= 0) break;
            readAny = true;
            const std::string_view piece(buffer.data(), static_cast<size_t>(n));
            for (std::string_view s : {Needle, wideBytes})
                for (size_t i = piece.find(s); i != std::string_view::npos; i = piece.find(s, i + 1))
                    if (i < kPiece) ++found; // a hit in the overlap is counted with the next piece
        }
    }
    std::fill(buffer.begin(), buffer.end(), '\0');
    close(mem);
    // If not a single read succeeded, zero would claim too much.
    return readAny ? found : -1;
}

TEST_F(ApiBus, TheProgramKeepsNoCopyOfTheLogonPassword)
{
    // Alice's password in the stand-in's sample, long enough to be told from other texts.
    constexpr std::string_view kMarker = "alice-pass";
    THolder holder(Script());
    ASSERT_TRUE(holder.Held);
    // The steps of LogOnTo are written out here because the check whether memory can be read has
    // to come after connecting and before the password is sent.
    holder.Do(R"(set host "127.0.0.1")");
    holder.Do(R"(set port ")" + peer->Port + "\"");
    holder.Do(R"(set fingerprint ")" + peer->Fingerprint + "\"");
    holder.Do("set connected true");
    // The needle is a text that should not occur; only a negative result matters, and the number
    // of hits is ignored.
    if (CopiesInMemory(holder.Pid, "no such text in memory 7f3a") < 0)
        GTEST_SKIP() << "the memory of the server process cannot be read here";
    ASSERT_EQ(holder.Do("logon alice " + std::string(kMarker)), "logon done");
    // Right after the call the bus library's receive buffer still holds the text (beyond the
    // program's reach); the next call that arrives overwrites it. The texts inside the received
    // message and what the program made of them are wiped once the call is done.
    ASSERT_EQ(holder.Do("server").rfind("server /", 0), 0u);
    // Searched while the session is still open, not after it: the program must get by without the
    // password once the logon is done.
    EXPECT_EQ(CopiesInMemory(holder.Pid, kMarker), 0);
    EXPECT_EQ(holder.Do("serverget version"), "serverget 3.0.282") << "still logged on";
    holder.Do("release");
}

TEST_F(ApiBus, BadlyFormedCallsGetAnErrorAndTheProgramGoesOn)
{
    THolder holder(Script());
    ASSERT_TRUE(holder.Held);
    const std::string iface = "org.kastelo.API.IConnection";
    const std::string props = "org.freedesktop.DBus.Properties";
    const std::string typeMismatch = R"(error org.kastelo.API.Error "Type mismatch.")";
    // Each call is given as "raw", the member, its D-Bus signature ("-" for none) and a JSON list
    // of arguments. {"strings": 3} asks the script for an array of three texts, and "variant": 2
    // for a value wrapped in two variants. So the script can send types that the other commands
    // would not produce.
    struct Case {
        std::string Call, Answer;
    } cases[] = {
        {"raw " + iface + ".logon s [\"alice\"]",
         R"(error org.freedesktop.DBus.Error.InvalidArgs "Wrong number of arguments.")"},
        {"raw " + iface + ".logon sss [\"a\", \"b\", \"c\"]",
         R"(error org.freedesktop.DBus.Error.InvalidArgs "Wrong number of arguments.")"},
        // Arrays are no argument of any member, however long.
        {"raw " + iface + ".logon asas [{\"strings\": 200000}, {\"strings\": 2}]", typeMismatch},
        {"raw " + iface + ".nothing - []",
         R"(error org.freedesktop.DBus.Error.UnknownMethod "No such method.")"},
        {"raw " + props + ".Get - []",
         R"(error org.freedesktop.DBus.Error.InvalidArgs "Missing arguments.")"},
        {"raw " + props + ".Get ss [\"" + iface + "\", \"nothing\"]",
         R"(error org.freedesktop.DBus.Error.UnknownProperty "No such property.")"},
        {"raw " + props + ".Get ss [\"org.example.Other\", \"host\"]",
         R"(error org.freedesktop.DBus.Error.InvalidArgs "No such interface.")"},
        // A variant inside a variant, an array, a file descriptor: no automation value.
        {"raw " + props + ".Set ssv [\"" + iface + "\", \"host\", {\"variant\": 3, \"text\": \"h\"}]",
         typeMismatch},
        {"raw " + iface + ".logon vs [{\"variant\": 2, \"text\": \"alice\"}, \"p\"]", typeMismatch},
        {"raw " + props + ".Set ssv [\"" + iface + "\", \"host\", {\"strings\": 3}]", typeMismatch},
        {"raw " + props + ".Set ssh [\"" + iface + "\", \"host\", {\"fd\": true}]", typeMismatch},
        {"raw " + props + ".Set ssv [\"" + iface + "\", \"host\", {\"path\": \"/org/kastelo/API/obj/00\"}]",
         R"(error org.kastelo.API.Error "Invalid parameter.")"},
        {"raw org.kastelo.API.Object.HandOn i [5]",
         R"(error org.freedesktop.DBus.Error.InvalidArgs "HandOn takes a text.")"},
        {"raw org.kastelo.API.Object.HandOn ss [\"a\", \"b\"]",
         R"(error org.freedesktop.DBus.Error.InvalidArgs "HandOn takes a text.")"},
    };
    // All cases run one after another against the same object, so each exact answer also proves
    // that the program survived the case before it.
    for (const auto& c : cases)
        EXPECT_EQ(holder.Do(c.Call), c.Answer) << c.Call;
    const auto two = Gdbus(kBusRootPath, "org.kastelo.API.Factory.CreateObject", {"'a'", "'b'"});
    EXPECT_NE(two.Out.find("org.freedesktop.DBus.Error.InvalidArgs: CreateObject takes a text."),
              std::string::npos)
        << two.Out;
    // Above the factory plain nodes, elsewhere nothing.
    const auto above = Gdbus("/org/kastelo", "org.kastelo.API.Factory.CreateObject", {"'x'"});
    // The path above the factory exists as a plain node, so the interface is what is missing
    // there. An unrelated path does not exist at all and gives another error.
    EXPECT_NE(above.Out.find("org.freedesktop.DBus.Error.UnknownInterface: No such interface "
                             "'org.kastelo.API.Factory' at object path '/org/kastelo'"),
              std::string::npos)
        << above.Out;
    const auto elsewhere = Gdbus("/org/elsewhere", "org.kastelo.API.Factory.CreateObject", {"'x'"});
    EXPECT_NE(
        elsewhere.Out.find("org.freedesktop.DBus.Error.UnknownObject: No such object path '/org/elsewhere'"),
        std::string::npos)
        << elsewhere.Out;

    // The program goes on serving, the same object for the same holder. The value of Set may come
    // inside one variant more.
    EXPECT_EQ(holder.Do("raw " + props + ".Set ssv [\"" + iface +
                        "\", \"host\", {\"variant\": 2, \"text\": \"h\"}]"),
              "raw null");
    // None of the refused attempts to set "host" left a trace; the value is the one from the
    // accepted call.
    EXPECT_NE(holder.Do("getall").find(R"("host": "h")"), std::string::npos);
    EXPECT_EQ(holder.Do(R"(set host "127.0.0.1")"), "set host");
    EXPECT_EQ(holder.Do(R"(raw )" + props + R"(.Set ssv [")" + iface + R"(", "port", "1234"])"), "raw null");
    const std::string all = holder.Do("getall");
    EXPECT_NE(all.find(R"("host": "127.0.0.1")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("port": "1234")"), std::string::npos) << all;
    EXPECT_EQ(holder.Do("release"), "released");
    EXPECT_TRUE(test::WaitForExit(holder.Pid, kExitWaitMs));
}

// Reads what dbus-monitor prints until every (sender, member) call of Calls was seen; false when
// the monitor ended first or Waiting got an answer from the program meanwhile.
bool SawCalls(test::TChild& Monitor, std::vector<std::pair<std::string, std::string>> Calls,
              const std::string& Waiting)
{
    // Calls may be seen in any order, and the loop ends when each has been matched once. Lines
    // that are not method calls are read and passed over.
    while (!Calls.empty()) {
        const std::string line = Monitor.ReadLine();
        // An empty line can be part of the monitor's output or the sign that it has ended. The
        // wait of zero milliseconds only asks whether the process is still there.
        if (line.empty() && Monitor.Pid() > 0 && !test::WaitForExit(Monitor.Pid(), 0)) continue;
        if (line.empty()) return false;
        // An answer to the waiting connection means that the slow call is over and the situation
        // the test needs no longer exists. Answers from the bus itself are left out, because they
        // say nothing about the program.
        if ((line.rfind("method return ", 0) == 0 || line.rfind("error ", 0) == 0) &&
            line.find(" destination=" + Waiting + " ") != std::string::npos &&
            line.find(" sender=org.freedesktop.DBus ") == std::string::npos)
            return false;
        if (line.rfind("method call ", 0) != 0) continue;
        for (auto c = Calls.begin(); c != Calls.end(); ++c)
            if (line.find(" sender=" + c->first + " ") != std::string::npos &&
                line.find("member=" + c->second) != std::string::npos) {
                // A matched call is removed and the search stops, so one line cannot stand for two
                // expected calls. Leaving the loop at once also avoids using the iterator after
                // the erase.
                Calls.erase(c);
                break;
            }
    }
    return true;
}

TEST_F(ApiBus, CallsOfTwoScriptsWaitOutASlowCallWhoseHolderLeftAndAreAnsweredEach)
{
    THolder slow(Script()), first(Script()), second(Script());
    ASSERT_TRUE(slow.Held && first.Held && second.Held);
    // All three must be served by one process; otherwise the slow call would not hold up the other
    // two.
    ASSERT_EQ(first.Pid, slow.Pid);
    ASSERT_EQ(second.Pid, slow.Pid);
    ASSERT_EQ(slow.LogOnTo(*peer), "logon done");
    ASSERT_EQ(slow.Do("server").rfind("server /", 0), 0u);
    const std::string dbs = slow.Do("serverget databases");
    ASSERT_EQ(dbs.rfind("serverget /", 0), 0u) << dbs;
    // Gives the first script's object a value of its own, by which its later answer can be
    // recognised.
    EXPECT_EQ(first.Do(R"(set host "first.example")"), "set host");

    // Everything on the bus, from the moment the monitor is in place (it loses its own name).
    test::TChild monitor({"/usr/bin/dbus-monitor", "--session"});
    // A connection that becomes a monitor loses its unique name, and the monitor prints that
    // event. Calls made before this line could be missed, and SawCalls would wait for them in
    // vain.
    for (std::string line = monitor.ReadLine(); line.find("member=NameLost") == std::string::npos;
         line = monitor.ReadLine())
        ASSERT_FALSE(line.empty()) << "dbus-monitor ended";

    // The slow call: the server never answers the list's load.
    peer->Control().Call("Peer.SetFault",
                         {Variant(std::string("GetDatabases")), Variant(std::string("drop"))});
    // Written without reading an answer, as none will come while the server stays silent. The 10
    // characters cut off are "serverget ".
    slow.Child.WriteLine("pathcall " + dbs.substr(10) + " org.kastelo.API.IDatabaseList refresh");
    // The program must have been sent the slow call before the others are, or they could be
    // answered first and nothing would be tested.
    ASSERT_TRUE(SawCalls(monitor, {{slow.Bus, "refresh"}}, slow.Bus));
    // Both scripts' calls reach the program while it is busy (the first's next call waits for the
    // answer to its first); the slow call's script goes.
    first.Child.WriteLine("getall");
    // The script reads this line only after its first call has been answered, so the order of its
    // answers is checked as well.
    first.Child.WriteLine("set port \"7\"");
    second.Child.WriteLine("introspect");
    ASSERT_TRUE(SawCalls(monitor, {{first.Bus, "GetAll"}, {second.Bus, "Introspect"}}, slow.Bus))
        << "the slow call was answered before the other calls arrived";
    // The holder goes while its own call is still running. The program must finish that call and
    // then release the objects of a connection that no longer exists.
    slow.Child.Kill(SIGKILL);
    slow.Child.Wait();
    // The server goes away: the slow call fails at once.
    peer->Kill();

    // Each script gets its own answers, in the order it asked.
    const std::string all = first.Child.ReadLine();
    // Host and state are those of the first script's Connection, which was not connected to any
    // server. The slow script's data must not turn up here.
    EXPECT_NE(all.find(R"("host": "first.example")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("connected": false)"), std::string::npos) << all;
    EXPECT_EQ(first.Child.ReadLine(), "set port");
    const std::string intro = second.Child.ReadLine();
    EXPECT_NE(intro.find(R"(<interface name=\"org.kastelo.API.IConnection\">)"), std::string::npos) << intro;
    EXPECT_NE(first.Do("getall").find(R"("port": "7")"), std::string::npos);
    // The port was set on one object only, so this shows that the waiting calls were not carried
    // out on the wrong one.
    EXPECT_EQ(second.Do("getall").find(R"("port": "7")"), std::string::npos) << "the other script's object";

    // The departed script's Connection was released: the last two releases end the program.
    EXPECT_EQ(first.Do("release"), "released");
    // Two of the three holders are gone. Had the killed script's object been left behind, the
    // program would also survive the last release below.
    EXPECT_FALSE(test::WaitForExit(first.Pid, 300)) << "the second script still holds its Connection";
    EXPECT_EQ(second.Do("release"), "released");
    EXPECT_TRUE(test::WaitForExit(first.Pid, kExitWaitMs));
}

} // namespace
} // namespace kastelo::api

namespace kastelo::api
{
namespace
{

// api_model.py logged on as one account, one step per call.
struct TModelScript {
    // The constructor returns once the script has logged on or failed. Ready then holds "ready" or
    // a line starting with "error ", and the password test uses that second form to show that a
    // logon was refused.
    TModelScript(const test::TSessionPeer& Peer, const std::string& User, const std::string& Password)
        : Child({"/usr/bin/python3", ModelScript(), "127.0.0.1", Peer.Port, Peer.Fingerprint, User, Password})
    {
        Ready = Child.ReadLine();
    }
    // Closing the input ends the script, and waiting makes sure of it. When a scope with such an
    // object ends, that account's session is over before the next statement runs.
    ~TModelScript()
    {
        Child.CloseInput();
        Child.Wait();
    }
    // Strictly one line out and one line back, as each step has exactly one answer.
    std::string operator()(const std::string& Json)
    {
        Child.WriteLine(Json);
        return Child.ReadLine();
    }
    // A string result without its quotes.
    std::string Text(const std::string& Json)
    {
        // An answer that is no string comes back unchanged, so an error lands in the comparison of
        // the caller and is not cut to pieces.
        const std::string r = (*this)(Json);
        return r.size() >= 5 && r.rfind("ok \"", 0) == 0 ? r.substr(4, r.size() - 5) : r;
    }
    test::TChild Child;
    std::string Ready;
};

// One change of a delta the stand-in received: kind and the named columns' values ("<null>" for
// Null).
std::vector<std::string> DeltaRows(const Variant& Delta, const std::vector<std::string>& Columns)
{
    std::vector<std::string> out;
    // A null or unassigned delta means that this part of the call had no changes, so it gives no
    // rows.
    if (Delta.IsNull() || Delta.IsEmpty()) return out;
    const TDeltaReader r(Delta);
    for (int i = 0; i < r.Count(); ++i) {
        const TUpdateKind k = r.UpdateKind(i);
        std::string row = k == TUpdateKind::ukInsert   ? "insert"
                          : k == TUpdateKind::ukDelete ? "delete"
                                                       : "modify";
        for (const auto& c : Columns) {
            if (r.FieldIndex(c) < 0) {
                row += " " + c + "=<none>";
                continue;
            }
            // A deleted row has its values on the old side; an inserted or changed one is shown
            // with its new values. A new account therefore reads "insert user_id=- user_name=carol
            // full_name=Carol Clerk options=0".
            const TDbValue& v = k == TUpdateKind::ukDelete ? r.OldValue(i, c) : r.NewValue(i, c);
            row += " " + c + "=" +
                   (v.IsNull()                            ? std::string("<null>")
                    : v.GetKind() == TDbValue::Kind::Text ? std::string(v.Text())
                                                          : std::to_string(v.Int()));
        }
        out.push_back(row);
    }
    return out;
}

Variant Param(const test::TSessionPeer::Packet& P, size_t I)
{
    // An index beyond the list gives an unassigned variant, so a parameter left out at the end
    // looks the same as one sent unassigned. Tests that expect an explicit null check IsNull
    // instead.
    const auto items = ngArrayItems(P.Params);
    return I < items.size() ? items[I] : Variant();
}

TEST_F(ApiBus, AScriptCreatesAUserGrantsOneFolderAndAnotherScriptReadsOnlyThatFolder)
{
    TModelScript alice(*peer, "alice", "alice-pass");
    ASSERT_EQ(alice.Ready, "ready");
    ASSERT_EQ(alice(R"(["get", "server", "users", [], "users"])"), R"(ok {"object": "users"})");
    ASSERT_EQ(peer->CallsOf("GetUsers").size(), 1u);
    EXPECT_EQ(ParamTexts(peer->CallsOf("GetUsers")[0].Params), (std::vector<std::string>{"<null>", "False"}));
    EXPECT_EQ(alice(R"(["get", "users", "count"])"), "ok 2");

    // A new user with a password and the right to use the API, stored in one call.
    ASSERT_EQ(alice(R"(["call", "users", "newItem", ["carol"], "carol"])"), R"(ok {"object": "carol"})");
    // Until it is stored, an account has "-" for an id, and that is also what its rows carry. The
    // server assigns the real one, 26 characters long, and the same object reports it after the
    // apply.
    EXPECT_EQ(alice(R"(["get", "carol", "id"])"), R"(ok "-")");
    EXPECT_EQ(alice(R"(["get", "carol", "accountType"])"), R"(ok "user")");
    EXPECT_EQ(alice(R"(["get", "carol", "authType"])"), R"(ok "internal")");
    EXPECT_EQ(alice(R"(["set", "carol", "fullName", "Carol Clerk"])"), "ok null");
    EXPECT_EQ(alice(R"(["set", "carol", "password", "carol-pass"])"), "ok null");
    ASSERT_EQ(alice(R"(["get", "carol", "permissions", [], "carolRights"])"),
              R"(ok {"object": "carolRights"})");
    EXPECT_EQ(alice(R"(["call", "carolRights", "get", ["api"]])"), R"(ok "")");
    // The name of a right is trimmed and compared without regard to case; the plain "api" finds
    // the grant afterwards.
    EXPECT_EQ(alice(R"(["call", "carolRights", "grant", [" API "]])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "carolRights", "get", ["api"]])"), R"(ok "allow")");
    EXPECT_TRUE(peer->CallsOf("ApplyUsers").empty()) << "nothing is sent before the apply";
    EXPECT_EQ(alice(R"(["call", "users", "applyChanges"])"), "ok null");
    // The parts of this call, as the tests read them: 0 the account's row, 1 its rights, 2 its
    // group memberships, 3 the encrypted password. A part without changes is null, except that a
    // missing password is unassigned.
    const auto applied = peer->CallsOf("ApplyUsers");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(DeltaRows(Param(applied[0], 0), {"user_id", "user_name", "full_name", "options"}),
              (std::vector<std::string>{"insert user_id=- user_name=carol full_name=Carol Clerk options=0"}));
    EXPECT_EQ(DeltaRows(Param(applied[0], 1), {"user_id", "permission_id", "action"}),
              (std::vector<std::string>{"insert user_id=- permission_id=5 action=1"}));
    EXPECT_TRUE(Param(applied[0], 2).IsNull());
    const std::string sentPassword = VarToStr(Param(applied[0], 3));
    EXPECT_FALSE(sentPassword.empty());
    EXPECT_EQ(sentPassword.find("carol-pass"), std::string::npos) << "the password travels encrypted";
    const std::string carolId = alice.Text(R"(["get", "carol", "id"])");
    EXPECT_EQ(carolId.size(), 26u) << carolId;

    // Both top folders get rows of their own (they stop inheriting the database's access).
    ASSERT_EQ(alice(R"(["get", "server", "databases", [], "dbs"])"), R"(ok {"object": "dbs"})");
    ASSERT_EQ(alice(R"(["get", "dbs", "items", ["Main database"], "main"])"), R"(ok {"object": "main"})");
    const std::string dbId = alice.Text(R"(["get", "main", "id"])");
    // The names "f" and "fusers" are used again in the second round and then stand for the other
    // folder. Servers comes last, so its call is the second one examined below.
    for (const char* path : {"Web accounts", "Servers"}) {
        ASSERT_EQ(alice(std::string(R"(["call", "main", "folderByPath", [")") + path + R"("], "f"])"),
                  R"(ok {"object": "f"})");
        ASSERT_EQ(alice(R"(["get", "f", "users", [], "fusers"])"), R"(ok {"object": "fusers"})");
        EXPECT_EQ(alice(R"(["get", "fusers", "inheritPermissions"])"), "ok true");
        EXPECT_EQ(alice(R"(["set", "fusers", "inheritPermissions", false])"), "ok null");
        EXPECT_EQ(alice(R"(["get", "fusers", "hasChanges"])"), "ok true");
        EXPECT_EQ(alice(R"(["call", "fusers", "applyChanges"])"), "ok null") << path;
        EXPECT_EQ(alice(R"(["get", "fusers", "inheritPermissions"])"), "ok false");
    }
    const auto folderApplies = peer->CallsOf("ApplyFolders");
    ASSERT_EQ(folderApplies.size(), 2u);
    // The state of inheritance is kept in the folder's own options, 1 here for rows of its own
    // only. Other tests show 0 for a folder that inherits and 17 for one with both kinds.
    EXPECT_EQ(DeltaRows(Param(folderApplies[1], 1), {"folder_name", "options"}),
              (std::vector<std::string>{"modify folder_name=Servers options=1"}));
    // The first 17 characters end with the "o" of object_id: 7 for the kind, 8 for the empty id
    // and 2 more. So every row is a new one without an id.
    for (const auto& row : DeltaRows(Param(folderApplies[1], 3), {"rec_id", "object_id"}))
        EXPECT_EQ(row.substr(0, 17), "insert rec_id=- o") << row;

    // The new user may open the database: its access travels as a database access row.
    ASSERT_EQ(alice(R"(["get", "main", "users", [], "dbusers"])"), R"(ok {"object": "dbusers"})");
    // Adding an account also prepares its right to open the object, which is why a row for
    // permission 100 goes out although nothing was granted. The account is found as "CAROL"; the
    // second attempt is refused because of the entry that still waits for its apply.
    EXPECT_EQ(alice(R"(["call", "dbusers", "add", ["CAROL"], "dbcarol"])"), R"(ok {"object": "dbcarol"})");
    EXPECT_EQ(alice(R"(["call", "dbusers", "add", ["carol"]])"),
              R"(error "Account \"carol\" already included in the list.")");
    EXPECT_EQ(alice(R"(["call", "dbusers", "add", ["nobody"]])"), R"(error "Account \"nobody\" not found.")");
    EXPECT_EQ(alice(R"(["call", "dbusers", "applyChanges"])"), "ok null");
    const auto access = peer->CallsOf("ApplyUsers");
    ASSERT_EQ(access.size(), 2u);
    EXPECT_TRUE(Param(access[1], 0).IsNull());
    EXPECT_EQ(DeltaRows(Param(access[1], 1), {"user_id", "object_id", "permission_id", "action"}),
              (std::vector<std::string>{"insert user_id=" + carolId + " object_id=" + dbId +
                                        " permission_id=100 action=1"}));
    EXPECT_TRUE(peer->CallsOf("ApplyPermissions").empty()) << "no row of the database itself";

    // Carol sees the database but none of its folders yet.
    {
        // A session of its own that ends with the block. Carol logs on again later, so her lists
        // are then read afresh and not taken from what this session loaded.
        TModelScript carol(*peer, "carol", "carol-pass");
        ASSERT_EQ(carol.Ready, "ready");
        ASSERT_EQ(carol(R"(["get", "server", "databases", [], "dbs"])"), R"(ok {"object": "dbs"})");
        ASSERT_EQ(carol(R"(["get", "dbs", "items", ["Main database"], "main"])"), R"(ok {"object": "main"})");
        EXPECT_EQ(carol(R"(["get", "main", "folders", [], "top"])"), R"(ok {"object": "top"})");
        EXPECT_EQ(carol(R"(["get", "top", "count"])"), "ok 0");
    }

    // Read on Servers: the account's access row on the folder.
    ASSERT_EQ(alice(R"(["call", "main", "folderByPath", ["Servers"], "servers"])"),
              R"(ok {"object": "servers"})");
    ASSERT_EQ(alice(R"(["get", "servers", "users", [], "susers"])"), R"(ok {"object": "susers"})");
    ASSERT_EQ(alice(R"(["call", "susers", "add", ["carol"], "scarol"])"), R"(ok {"object": "scarol"})");
    ASSERT_EQ(alice(R"(["get", "scarol", "permissions", [], "sperm"])"), R"(ok {"object": "sperm"})");
    // The right is there as soon as the account is added, before anything is applied.
    EXPECT_EQ(alice(R"(["call", "sperm", "get", ["access"]])"), R"(ok "allow")");
    EXPECT_EQ(alice(R"(["call", "susers", "applyChanges"])"), "ok null");
    const auto granted = peer->CallsOf("ApplyPermissions");
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(ParamTexts(granted[0].Params)[0], dbId);
    const std::string serversId = alice.Text(R"(["get", "servers", "id"])");
    // The same kind of row as for the database, but with the folder's id, and sent through
    // ApplyPermissions together with the database's id.
    EXPECT_EQ(DeltaRows(Param(granted[0], 1), {"user_id", "object_id", "permission_id", "action"}),
              (std::vector<std::string>{"insert user_id=" + carolId + " object_id=" + serversId +
                                        " permission_id=100 action=1"}));

    // This session stays open to the end of the test, so that the later refusals hit lists and
    // records it has already loaded.
    TModelScript carol(*peer, "carol", "carol-pass");
    ASSERT_EQ(carol.Ready, "ready");
    ASSERT_EQ(carol(R"(["get", "server", "databases", [], "dbs"])"), R"(ok {"object": "dbs"})");
    ASSERT_EQ(carol(R"(["get", "dbs", "items", ["Main database"], "main"])"), R"(ok {"object": "main"})");
    ASSERT_EQ(carol(R"(["get", "main", "folders", [], "top"])"), R"(ok {"object": "top"})");
    EXPECT_EQ(carol(R"(["call", "top", "Enumerate", [], "f"])"), R"(ok {"objects": ["f0"]})");
    EXPECT_EQ(carol(R"(["get", "f0", "name"])"), R"(ok "Servers")");
    // A folder the account may not open is reported as one that does not exist, so the message
    // does not reveal it.
    EXPECT_EQ(carol(R"(["call", "main", "folderByPath", ["Web accounts"]])"),
              R"(error "Folder 'Web accounts' does not exist.")");
    ASSERT_EQ(carol(R"(["get", "f0", "records", [], "records"])"), R"(ok {"object": "records"})");
    EXPECT_EQ(carol(R"(["call", "records", "Enumerate", [], "r"])"), R"(ok {"objects": ["r0"]})");
    EXPECT_EQ(carol(R"(["get", "r0", "title"])"), R"(ok "Gateway")");
    // Carol has no right to manage accounts.
    EXPECT_EQ(carol(R"(["get", "server", "users", [], "cusers"])"), R"(ok {"object": "cusers"})");
    // Reading the accounts is allowed; only storing a change is refused. The attempt does reach
    // the server and counts as the third ApplyUsers below.
    EXPECT_EQ(carol(R"(["get", "cusers", "items", ["bob"], "cbob"])"), R"(ok {"object": "cbob"})");
    EXPECT_EQ(carol(R"(["set", "cbob", "fullName", "Robert"])"), "ok null");
    EXPECT_EQ(carol(R"(["call", "cusers", "applyChanges"])"),
              R"(error "You have no permissions to perform this operation.")");
    EXPECT_EQ(carol(R"(["get", "cbob", "fullName"])"), R"(ok "Bob Builder")")
        << "the refused change is cancelled";

    // Revoked: the account leaves the folder's list.
    EXPECT_EQ(alice(R"(["call", "susers", "remove", ["carol"]])"), "ok true");
    EXPECT_EQ(alice(R"(["call", "susers", "applyChanges"])"), "ok null");
    const auto revoked = peer->CallsOf("ApplyPermissions");
    ASSERT_EQ(revoked.size(), 2u);
    EXPECT_EQ(DeltaRows(Param(revoked[1], 1), {"user_id", "object_id", "permission_id"}),
              (std::vector<std::string>{"delete user_id=" + carolId + " object_id=" + serversId +
                                        " permission_id=100"}));
    // The records are still in the script's hands, but reloading them needs the right that has
    // just been taken away. The list of folders can be reloaded and is simply empty, because the
    // database itself is still open to Carol.
    const std::string gone = carol(R"(["call", "records", "refresh"])");
    EXPECT_EQ(gone, R"(error "You have no permissions to perform this operation.")");
    EXPECT_EQ(carol(R"(["call", "top", "refresh"])"), "ok null");
    EXPECT_EQ(carol(R"(["get", "top", "count"])"), "ok 0");

    // The database access taken as well: its row is deleted through the accounts call.
    EXPECT_EQ(alice(R"(["call", "dbusers", "remove", ["carol"]])"), "ok true");
    EXPECT_EQ(alice(R"(["call", "dbusers", "applyChanges"])"), "ok null");
    const auto closed = peer->CallsOf("ApplyUsers");
    // The four are the new account, its database access, Carol's refused change and this removal,
    // so the row examined is at index 3.
    ASSERT_EQ(closed.size(), 4u) << "after carol's refused one";
    EXPECT_EQ(DeltaRows(Param(closed[3], 1), {"user_id", "object_id", "permission_id"}),
              (std::vector<std::string>{"delete user_id=" + carolId + " object_id=" + dbId +
                                        " permission_id=100"}));
    // Now that the database is closed, even the list of folders is refused, where it was empty a
    // moment ago. The list of databases belongs to no database and still loads, without an entry.
    EXPECT_EQ(carol(R"(["call", "top", "refresh"])"),
              R"(error "You have no permissions to perform this operation.")");
    EXPECT_EQ(carol(R"(["call", "dbs", "refresh"])"), "ok null");
    EXPECT_EQ(carol(R"(["get", "dbs", "count"])"), "ok 0");
}

TEST_F(ApiBus, ChangesOfTwoAccountsInOneListAreRefusedAndMembershipGoesBothWays)
{
    TModelScript alice(*peer, "alice", "alice-pass");
    ASSERT_EQ(alice.Ready, "ready");
    ASSERT_EQ(alice(R"(["get", "server", "users", [], "users"])"), R"(ok {"object": "users"})");
    ASSERT_EQ(alice(R"(["call", "users", "newItem", ["staff"], "staff"])"), R"(ok {"object": "staff"})");
    // The type is written with a capital and accepted. It can be chosen while the account is new;
    // the end of this test shows that a stored user cannot be turned into a group.
    EXPECT_EQ(alice(R"(["set", "staff", "accountType", "Group"])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "staff", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 1u);
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyUsers")[0], 0), {"user_name", "options"}),
              (std::vector<std::string>{"insert user_name=staff options=1"}));
    // Unassigned and not null: this part differs from the row parts, where null stands for no
    // changes.
    EXPECT_TRUE(Param(peer->CallsOf("ApplyUsers")[0], 3).IsEmpty()) << "no password";
    const std::string staffId = alice.Text(R"(["get", "staff", "id"])");
    ASSERT_EQ(staffId.size(), 26u);

    // Two accounts with changes: nothing is sent and both lose their changes.
    ASSERT_EQ(alice(R"(["get", "users", "items", ["bob"], "bob"])"), R"(ok {"object": "bob"})");
    ASSERT_EQ(alice(R"(["get", "users", "items", ["alice"], "me"])"), R"(ok {"object": "me"})");
    ASSERT_EQ(alice(R"(["get", "bob", "memberOf", [], "bobGroups"])"), R"(ok {"object": "bobGroups"})");
    // A membership counts as a change of the account whose list was edited, here bob. Together
    // with the new full name of alice that makes two changed accounts.
    EXPECT_EQ(alice(R"(["call", "bobGroups", "add", ["STAFF"], "m"])"), R"(ok {"object": "m"})");
    EXPECT_EQ(alice(R"(["set", "me", "fullName", "Alice A."])"), "ok null");
    // The refusal also throws the changes away. The checks that follow matter to a caller: both
    // edits have to be made again, each with an apply of its own.
    EXPECT_EQ(alice(R"(["call", "users", "applyChanges"])"),
              R"(error "Changes for only one item can be applied at a time.")");
    EXPECT_EQ(peer->CallsOf("ApplyUsers").size(), 1u) << "nothing reached the server";
    EXPECT_EQ(alice(R"(["get", "me", "fullName"])"), R"(ok "Alice Admin")");
    EXPECT_EQ(alice(R"(["get", "bobGroups", "count"])"), "ok 0");
    EXPECT_EQ(alice(R"(["get", "users", "hasChanges"])"), "ok false");

    // One account's membership, applied through its member list.
    EXPECT_EQ(alice(R"(["call", "bobGroups", "add", ["staff"], "m"])"), R"(ok {"object": "m"})");
    // The list refuses an entry that is waiting to be applied just as it would a stored one.
    EXPECT_EQ(alice(R"(["call", "bobGroups", "add", ["staff"]])"),
              R"(error "Account \"staff\" already included in the list.")");
    EXPECT_EQ(alice(R"(["call", "bobGroups", "add", ["nobody"]])"),
              R"(error "Account \"nobody\" not found.")");
    EXPECT_EQ(alice(R"(["set", "m", "name", "other"])"), R"(error "This property is read only.")");
    EXPECT_EQ(alice(R"(["call", "bobGroups", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 2u);
    const auto membership = peer->CallsOf("ApplyUsers")[1];
    EXPECT_TRUE(Param(membership, 0).IsNull());
    EXPECT_TRUE(Param(membership, 1).IsNull());
    const std::string bobId = alice.Text(R"(["get", "bob", "id"])");
    EXPECT_EQ(DeltaRows(Param(membership, 2), {"user_id", "group_id"}),
              (std::vector<std::string>{"insert user_id=" + bobId + " group_id=" + staffId}));
    const auto groups = ngArrayItems(peer->Control().Call("Peer.Accounts.Members", {Variant(bobId)}));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(VarToStr(groups[0]), staffId);

    // A new group with a member and a group of its own: two calls, the second with the new id.
    ASSERT_EQ(alice(R"(["call", "users", "newItem", ["ops"], "ops"])"), R"(ok {"object": "ops"})");
    EXPECT_EQ(alice(R"(["set", "ops", "accountType", "group"])"), "ok null");
    ASSERT_EQ(alice(R"(["get", "ops", "members", [], "opsMembers"])"), R"(ok {"object": "opsMembers"})");
    // In a member list newItem takes the name of an existing account and creates no new one.
    EXPECT_EQ(alice(R"(["call", "opsMembers", "newItem", ["bob"], "x"])"), R"(ok {"object": "x"})");
    ASSERT_EQ(alice(R"(["get", "ops", "memberOf", [], "opsGroups"])"), R"(ok {"object": "opsGroups"})");
    EXPECT_EQ(alice(R"(["call", "opsGroups", "add", ["staff"], "y"])"), R"(ok {"object": "y"})");
    EXPECT_EQ(alice(R"(["call", "users", "applyChanges"])"), "ok null");
    const auto both = peer->CallsOf("ApplyUsers");
    // Two earlier calls plus two for this apply. The first creates the group along with its own
    // membership, whose row can carry "-" for the new group. The second is a row of bob and needs
    // the real id of the group, which is known only after the first has been answered.
    ASSERT_EQ(both.size(), 4u);
    const std::string opsId = alice.Text(R"(["get", "ops", "id"])");
    ASSERT_EQ(opsId.size(), 26u);
    EXPECT_EQ(DeltaRows(Param(both[2], 2), {"user_id", "group_id"}),
              (std::vector<std::string>{"insert user_id=- group_id=" + staffId}));
    EXPECT_TRUE(Param(both[3], 0).IsNull());
    EXPECT_EQ(DeltaRows(Param(both[3], 2), {"user_id", "group_id"}),
              (std::vector<std::string>{"insert user_id=" + bobId + " group_id=" + opsId}));
    const auto bobNow = ngArrayItems(peer->Control().Call("Peer.Accounts.Members", {Variant(bobId)}));
    EXPECT_EQ(bobNow.size(), 2u) << "bob is in staff and ops";

    // A rename goes out as the account's row; a name that is no account is quoted as given.
    EXPECT_EQ(alice(R"(["set", "staff", "name", "Staff & \"friends\""])"), "ok null");
    // The name contains an ampersand and quotes, and it must arrive as typed, without any escaping
    // left in it.
    EXPECT_EQ(alice(R"(["call", "users", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 5u);
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyUsers")[4], 0), {"user_id", "user_name"}),
              (std::vector<std::string>{"modify user_id=" + staffId + " user_name=Staff & \"friends\""}));
    // The raw literal holds the JSON escape for the letter, and the answer uses the same form. The
    // spaces around the name are part of the message, so it quotes the text before any trimming.
    EXPECT_EQ(alice(R"(["call", "bobGroups", "add", [" Zo\u00eb's \"team\" "]])"),
              "error \"Account \\\" Zo\\u00eb's \\\"team\\\" \\\" not found.\"");

    // A user has no member list; a group has no password.
    EXPECT_EQ(alice(R"(["get", "bob", "members"])"), "ok null");
    // The account was renamed above, but "staff" is only the name this script uses for the object
    // and still works.
    EXPECT_EQ(alice(R"(["set", "staff", "password", "x"])"), R"(error "This operation is not allowed.")");
    EXPECT_EQ(alice(R"(["set", "bob", "accountType", "group"])"),
              R"(error "This operation is not allowed.")");
}

TEST_F(ApiBus, AccountAndPermissionRefusalsReachTheScript)
{
    TModelScript alice(*peer, "alice", "alice-pass");
    ASSERT_EQ(alice.Ready, "ready");
    ASSERT_EQ(alice(R"(["get", "server", "users", [], "users"])"), R"(ok {"object": "users"})");
    ASSERT_EQ(alice(R"(["get", "users", "items", ["bob"], "bob"])"), R"(ok {"object": "bob"})");
    // The steps build on each other. Once the type is "windows", even an empty password is
    // refused; cancelling brings back "internal", where a password is allowed. With that password
    // waiting, a change to LDAP is refused in turn. The last ones show that "access" is no system
    // right, although folders and databases have it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(["set", "bob", "authType", "kerberos"])", R"(error "Invalid value \"kerberos\".")"},
        {R"(["set", "bob", "authType", " Windows"])", "ok null"},
        {R"(["set", "bob", "password", ""])",
         R"(error "Password must be empty for \"windows\" user accounts.")"},
        {R"(["call", "bob", "cancelChanges"])", "ok null"},
        {R"(["get", "bob", "authType"])", R"(ok "internal")"},
        {R"(["set", "bob", "password", "new-pass"])", "ok null"},
        {R"(["set", "bob", "authType", "LDAP"])",
         R"(error "Password must be empty for \"ldap\" user accounts.")"},
        {R"(["call", "bob", "cancelChanges"])", "ok null"},
        {R"(["get", "bob", "permissions", [], "bobRights"])", R"(ok {"object": "bobRights"})"},
        {R"(["call", "bobRights", "grant", ["web"]])", R"(error "Invalid value \"web\".")"},
        {R"(["call", "bobRights", "grant", ["access"]])", R"(error "Invalid value \"access\".")"},
        {R"(["get", "bobRights", "count"])", "ok 0"},
    };
    for (const auto& [step, expected] : cases)
        EXPECT_EQ(alice(step), expected) << step;
    // Everything so far was either refused in the program or cancelled, so the server saw none of
    // it.
    EXPECT_TRUE(peer->CallsOf("ApplyUsers").empty());

    ASSERT_EQ(alice(R"(["get", "server", "databases", [], "dbs"])"), R"(ok {"object": "dbs"})");
    ASSERT_EQ(alice(R"(["get", "dbs", "items", ["Main database"], "main"])"), R"(ok {"object": "main"})");
    ASSERT_EQ(alice(R"(["get", "main", "users", [], "dbusers"])"), R"(ok {"object": "dbusers"})");
    // Bob is denied deleting on the whole database; the folders inherit it.
    ASSERT_EQ(alice(R"(["get", "dbusers", "items", ["bob"], "dbbob"])"), R"(ok {"object": "dbbob"})");
    ASSERT_EQ(alice(R"(["get", "dbbob", "permissions", [], "dbbobRights"])"),
              R"(ok {"object": "dbbobRights"})");
    // A denial on the database is a row with action 2, where a grant has 1. The row names no
    // object, which here stands for the database given with the call.
    EXPECT_EQ(alice(R"(["call", "dbbobRights", "deny", ["delete"]])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "dbusers", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyPermissions").size(), 1u);
    const std::string bobId = alice.Text(R"(["get", "bob", "id"])");
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyPermissions")[0], 1),
                        {"user_id", "object_id", "permission_id", "action"}),
              (std::vector<std::string>{"insert user_id=" + bobId +
                                        " object_id=<null> permission_id=113 action=2"}));
    // Inheritance cannot be switched on the database, only on what lies below it.
    EXPECT_EQ(alice(R"(["set", "dbusers", "inheritPermissions", false])"),
              R"(error "This operation is not allowed.")");

    ASSERT_EQ(alice(R"(["call", "main", "folderByPath", ["Servers"], "servers"])"),
              R"(ok {"object": "servers"})");
    ASSERT_EQ(alice(R"(["get", "servers", "users", [], "susers"])"), R"(ok {"object": "susers"})");
    ASSERT_EQ(alice(R"(["get", "susers", "items", ["bob"], "sbob"])"), R"(ok {"object": "sbob"})");
    ASSERT_EQ(alice(R"(["get", "sbob", "permissions", [], "sbobRights"])"), R"(ok {"object": "sbobRights"})");
    ASSERT_EQ(alice(R"(["get", "sbobRights", "items", ["delete"], "del"])"), R"(ok {"object": "del"})");
    // Run in order on one folder. An inherited denial can be neither allowed nor removed here. In
    // the basic model a right with a scope is refused. With the advanced model on, a plain
    // "modify" sets all three scopes at once. Cancelling takes the model back too, so nothing of
    // this list is stored.
    const std::vector<std::pair<std::string, std::string>> rules = {
        {R"(["get", "del", "Value"])", R"(ok "deny")"},
        {R"(["get", "del", "isInherited"])", "ok true"},
        {R"(["set", "del", "Value", "allow"])",
         R"(error "It is not allowed to modify inherited deny permission.")"},
        {R"(["call", "del", "remove"])", R"(error "This operation is not allowed.")"},
        {R"(["set", "del", "name", "x"])", R"(error "This property is read only.")"},
        {R"(["call", "sbobRights", "grant", ["access:folders"]])",
         R"(error "Advanced permissions are not enabled for this object.")"},
        {R"(["call", "sbobRights", "grant", ["audit"]])",
         R"(error "Permission \"audit\" is not valid for this object.")"},
        {R"(["call", "sbobRights", "grant", ["audit:this"]])",
         R"(error "Object type is not applicable for permission \"audit\".")"},
        {R"(["call", "sbobRights", "grant", ["access:child"]])", R"(error "Invalid value \"child\".")"},
        {R"(["get", "sbobRights", "hasChanges"])", "ok false"},
        // The advanced model: a right of a folder comes in its three scopes.
        {R"(["set", "susers", "advancedPermissions", true])", "ok null"},
        {R"(["get", "sbob", "permissions", [], "adv"])", R"(ok {"object": "adv"})"},
        {R"(["call", "adv", "grant", ["modify"]])", "ok null"},
        {R"(["call", "adv", "get", ["modify:this"]])", R"(ok "allow")"},
        {R"(["call", "adv", "get", ["modify:folders"]])", R"(ok "allow")"},
        {R"(["call", "adv", "get", ["modify:records"]])", R"(ok "allow")"},
        {R"(["call", "adv", "deny", ["modify"]])", "ok null"},
        {R"(["call", "adv", "get", ["modify:this"]])", R"(ok "deny")"},
        {R"(["call", "adv", "get", ["modify:folders"]])", R"(ok "deny")"},
        {R"(["call", "adv", "get", ["modify:records"]])", R"(ok "deny")"},
        {R"(["call", "susers", "cancelChanges"])", "ok null"},
        {R"(["get", "susers", "advancedPermissions"])", "ok false"},
    };
    for (const auto& [step, expected] : rules)
        EXPECT_EQ(alice(step), expected) << step;

    ASSERT_EQ(alice(R"(["get", "servers", "records", [], "records"])"), R"(ok {"object": "records"})");
    ASSERT_EQ(alice(R"(["get", "records", "items", ["Gateway"], "gateway"])"), R"(ok {"object": "gateway"})");
    ASSERT_EQ(alice(R"(["get", "gateway", "users", [], "gusers"])"), R"(ok {"object": "gusers"})");
    // A record has nothing below it to reset, and the next check shows that it cannot choose the
    // permission model either.
    EXPECT_EQ(alice(R"(["call", "gusers", "resetChildPermissions"])"), R"(error "Object is not a folder.")");
    EXPECT_EQ(alice(R"(["set", "gusers", "advancedPermissions", true])"),
              R"(error "This operation is not allowed.")");
    // A record takes neither "insert" nor scopes of its own beyond the records'.
    ASSERT_EQ(alice(R"(["get", "gusers", "items", ["bob"], "gbob"])"), R"(ok {"object": "gbob"})");
    ASSERT_EQ(alice(R"(["get", "gbob", "permissions", [], "grights"])"), R"(ok {"object": "grights"})");
    EXPECT_EQ(alice(R"(["call", "grights", "grant", ["insert"]])"),
              R"(error "Permission \"insert\" is not valid for this object.")");
    EXPECT_EQ(alice(R"(["call", "grights", "get", ["export"]])"), R"(ok "allow")") << "inherited";
    EXPECT_EQ(alice(R"(["call", "grights", "grant", ["view-protected"]])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "gusers", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyRecords").size(), 1u);
    const auto recordApply = peer->CallsOf("ApplyRecords")[0];
    // The rights of a record travel with the record's own call and not through ApplyPermissions,
    // whose count is still that of the denial above. The record keeps what it inherits and adds a
    // row of its own.
    EXPECT_EQ(DeltaRows(Param(recordApply, 1), {"record_title", "options"}),
              (std::vector<std::string>{"modify record_title=Gateway options=17"}));
    EXPECT_EQ(DeltaRows(Param(recordApply, 2), {"user_id", "permission_id", "action"}),
              (std::vector<std::string>{"insert user_id=" + bobId + " permission_id=114 action=1"}));
    EXPECT_EQ(peer->CallsOf("ApplyPermissions").size(), 1u);
    EXPECT_TRUE(peer->CallsOf("ApplyFolders").empty());
    EXPECT_TRUE(peer->CallsOf("ResetChildPermissions").empty());
}

TEST_F(ApiBus, AStoredAccountGetsAPasswordAndSystemRights)
{
    TModelScript alice(*peer, "alice", "alice-pass");
    ASSERT_EQ(alice.Ready, "ready");
    ASSERT_EQ(alice(R"(["get", "server", "users", [], "users"])"), R"(ok {"object": "users"})");
    ASSERT_EQ(alice(R"(["get", "users", "items", ["bob"], "bob"])"), R"(ok {"object": "bob"})");
    const std::string bobId = alice.Text(R"(["get", "bob", "id"])");
    {
        // Before he has any right to manage accounts, bob can find himself in the list but cannot
        // read even his own permissions. The session ends with the block.
        TModelScript bob(*peer, "bob", "bob-pass");
        ASSERT_EQ(bob.Ready, "ready");
        ASSERT_EQ(bob(R"(["get", "server", "users", [], "users"])"), R"(ok {"object": "users"})");
        ASSERT_EQ(bob(R"(["get", "users", "items", ["bob"], "me"])"), R"(ok {"object": "me"})");
        EXPECT_EQ(bob(R"(["get", "me", "permissions"])"),
                  R"(error "You have no permissions to perform this operation.")");
    }

    // Only the password: the row goes along (its atype grew) with the encrypted password.
    EXPECT_EQ(alice(R"(["set", "bob", "password", "bob-new-pass"])"), "ok null");
    EXPECT_EQ(alice(R"(["get", "users", "hasChanges"])"), "ok true");
    EXPECT_EQ(alice(R"(["call", "bob", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 1u);
    const auto pw = peer->CallsOf("ApplyUsers")[0];
    // The account's own row goes out although only the password was set, while the parts for
    // rights and memberships stay null.
    EXPECT_EQ(DeltaRows(Param(pw, 0), {"user_id", "atype"}),
              (std::vector<std::string>{"modify user_id=" + bobId + " atype=1"}));
    EXPECT_TRUE(Param(pw, 1).IsNull());
    EXPECT_TRUE(Param(pw, 2).IsNull());
    ASSERT_TRUE(VarIsStr(Param(pw, 3)));
    EXPECT_EQ(VarToStr(Param(pw, 3)).find("bob-new-pass"), std::string::npos);
    // The script exists for this one expression. The start of its first line is enough to show
    // that the logon failed.
    EXPECT_EQ(TModelScript(*peer, "bob", "bob-pass").Ready.rfind("error ", 0), 0u)
        << "the old password fails";

    // A system right granted, then denied, then taken.
    ASSERT_EQ(alice(R"(["get", "bob", "permissions", [], "rights"])"), R"(ok {"object": "rights"})");
    EXPECT_EQ(alice(R"(["call", "rights", "grant", ["user-mgmt"]])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "rights", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 2u);
    const auto granted = peer->CallsOf("ApplyUsers")[1];
    EXPECT_TRUE(Param(granted, 0).IsNull());
    EXPECT_EQ(DeltaRows(Param(granted, 1), {"user_id", "permission_id", "action"}),
              (std::vector<std::string>{"insert user_id=" + bobId + " permission_id=4 action=1"}));
    {
        // Logging on with the new password proves that it was stored correctly, which the
        // encrypted parameter could not show. The right granted in between now lets bob read his
        // permissions.
        TModelScript bob(*peer, "bob", "bob-new-pass");
        ASSERT_EQ(bob.Ready, "ready");
        ASSERT_EQ(bob(R"(["get", "server", "users", [], "users"])"), R"(ok {"object": "users"})");
        ASSERT_EQ(bob(R"(["get", "users", "items", ["bob"], "me"])"), R"(ok {"object": "me"})");
        ASSERT_EQ(bob(R"(["get", "me", "permissions", [], "mine"])"), R"(ok {"object": "mine"})");
        EXPECT_EQ(bob(R"(["call", "mine", "get", ["User-Mgmt"]])"), R"(ok "allow")");
    }
    // The view is fetched again after each apply. The three applies then show the life of one row:
    // inserted with action 1, changed to action 2 and at last deleted.
    ASSERT_EQ(alice(R"(["get", "bob", "permissions", [], "rights"])"), R"(ok {"object": "rights"})");
    EXPECT_EQ(alice(R"(["call", "rights", "deny", ["user-mgmt"]])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "rights", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 3u);
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyUsers")[2], 1), {"permission_id", "action"}),
              (std::vector<std::string>{"modify permission_id=4 action=2"}));
    ASSERT_EQ(alice(R"(["get", "bob", "permissions", [], "rights"])"), R"(ok {"object": "rights"})");
    EXPECT_EQ(alice(R"(["call", "rights", "get", ["user-mgmt"]])"), R"(ok "deny")");
    EXPECT_EQ(alice(R"(["call", "rights", "remove", ["user-mgmt"]])"), "ok true");
    EXPECT_EQ(alice(R"(["call", "rights", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 4u);
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyUsers")[3], 1), {"permission_id"}),
              (std::vector<std::string>{"delete permission_id=4"}));

    // A Windows account: the server resolves it anew and the list is read again.
    const size_t reads = peer->CallsOf("GetUsers").size();
    EXPECT_EQ(alice(R"(["set", "bob", "authType", "windows"])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "users", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 5u);
    // The "-" in place of the sid leaves it to the server to fill it in. That is the reason for
    // the reload: the program cannot know the result by itself.
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyUsers")[4], 0), {"options", "sid"}),
              (std::vector<std::string>{"modify options=8 sid=-"}));
    EXPECT_EQ(peer->CallsOf("GetUsers").size(), reads + 1) << "reloaded after the apply";
    EXPECT_EQ(alice(R"(["get", "bob", "authType"])"), R"(ok "windows")");
    EXPECT_EQ(alice(R"(["set", "bob", "password", ""])"),
              R"(error "Password must be empty for \"windows\" user accounts.")");
}

TEST_F(ApiBus, InheritanceIsSwitchedRevertedAndResetBelowAFolder)
{
    TModelScript alice(*peer, "alice", "alice-pass");
    ASSERT_EQ(alice.Ready, "ready");
    ASSERT_EQ(alice(R"(["get", "server", "databases", [], "dbs"])"), R"(ok {"object": "dbs"})");
    ASSERT_EQ(alice(R"(["get", "dbs", "items", ["Main database"], "main"])"), R"(ok {"object": "main"})");
    const std::string dbId = alice.Text(R"(["get", "main", "id"])");
    ASSERT_EQ(alice(R"(["call", "main", "folderByPath", ["Servers"], "servers"])"),
              R"(ok {"object": "servers"})");
    ASSERT_EQ(alice(R"(["get", "servers", "users", [], "susers"])"), R"(ok {"object": "susers"})");
    // Rows of its own first, stored with an apply; without them there would be nothing to switch
    // back from.
    EXPECT_EQ(alice(R"(["set", "susers", "inheritPermissions", false])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "susers", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyFolders").size(), 1u);

    // Back to inheriting: edits wait for the apply, which stores state 0 and drops the own rows.
    EXPECT_EQ(alice(R"(["set", "susers", "inheritPermissions", true])"), "ok null");
    EXPECT_EQ(alice(R"(["get", "susers", "hasChanges"])"), "ok true");
    // What the folder will inherit is not settled until the change is stored, so the list takes no
    // further edits before that.
    EXPECT_EQ(alice(R"(["call", "susers", "add", ["bob"]])"),
              R"(error "It is needed to apply changes first.")");
    EXPECT_EQ(alice(R"(["call", "susers", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyFolders").size(), 2u);
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyFolders")[1], 1), {"folder_name", "options"}),
              (std::vector<std::string>{"modify folder_name=Servers options=0"}));
    EXPECT_EQ(alice(R"(["get", "susers", "inheritPermissions"])"), "ok true");
    EXPECT_EQ(alice(R"(["get", "susers", "hasChanges"])"), "ok false");

    // Mail has rows of its own besides the inherited ones; reverting drops them.
    ASSERT_EQ(alice(R"(["call", "main", "folderByPath", ["Web accounts\\Mail"], "mail"])"),
              R"(ok {"object": "mail"})");
    ASSERT_EQ(alice(R"(["get", "mail", "users", [], "musers"])"), R"(ok {"object": "musers"})");
    ASSERT_EQ(alice(R"(["get", "musers", "items", ["bob"], "mbob"])"), R"(ok {"object": "mbob"})");
    ASSERT_EQ(alice(R"(["get", "mbob", "permissions", [], "mrights"])"), R"(ok {"object": "mrights"})");
    EXPECT_EQ(alice(R"(["call", "mrights", "get", ["insert"]])"), R"(ok "allow")");
    // Unlike setting inheritPermissions, this is sent at once and needs no applyChanges.
    EXPECT_EQ(alice(R"(["call", "musers", "revertToInherited"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyFolders").size(), 3u);
    const auto reverted = peer->CallsOf("ApplyFolders")[2];
    EXPECT_EQ(DeltaRows(Param(reverted, 1), {"folder_name", "options"}),
              (std::vector<std::string>{"modify folder_name=Mail options=0"}));
    const auto dropped = DeltaRows(Param(reverted, 3), {"permission_id"});
    // Exactly the folder's own rows are deleted. What it inherits belongs to the folder above and
    // is left alone.
    EXPECT_EQ(dropped, (std::vector<std::string>{"delete permission_id=111", "delete permission_id=112"}));
    // A new view is taken because the earlier one was made before the rows were dropped. "insert"
    // came from one of them and is now neither allowed nor denied.
    ASSERT_EQ(alice(R"(["get", "mbob", "permissions", [], "mrights"])"), R"(ok {"object": "mrights"})");
    EXPECT_EQ(alice(R"(["call", "mrights", "get", ["insert"]])"), R"(ok "")");

    // A reset below the database: the record with rows of its own inherits again.
    ASSERT_EQ(alice(R"(["call", "main", "folderByPath", ["Web accounts"], "web"])"),
              R"(ok {"object": "web"})");
    ASSERT_EQ(alice(R"(["get", "web", "records", [], "wrecords"])"), R"(ok {"object": "wrecords"})");
    ASSERT_EQ(alice(R"(["get", "wrecords", "items", ["Alice's secret"], "secret"])"),
              R"(ok {"object": "secret"})");
    ASSERT_EQ(alice(R"(["get", "secret", "users", [], "secretUsers"])"), R"(ok {"object": "secretUsers"})");
    // Confirms the starting point; otherwise the reset could not be told from a record that
    // inherited all along.
    EXPECT_EQ(alice(R"(["get", "secretUsers", "inheritPermissions"])"), "ok false");
    ASSERT_EQ(alice(R"(["get", "main", "users", [], "dbusers"])"), R"(ok {"object": "dbusers"})");
    EXPECT_EQ(alice(R"(["call", "dbusers", "resetChildPermissions"])"), "ok null");
    // The object was obtained before the reset and was not refreshed by the script, yet it reports
    // the new state.
    EXPECT_EQ(alice(R"(["get", "secretUsers", "inheritPermissions"])"), "ok true");
    ASSERT_EQ(peer->CallsOf("ResetChildPermissions").size(), 1u);
    // The first value is the database and the second the object below which to reset. For the
    // database as a whole both are the same.
    EXPECT_EQ(ParamTexts(peer->CallsOf("ResetChildPermissions")[0].Params),
              (std::vector<std::string>{dbId, dbId}));
}

TEST_F(ApiBus, TheReadmeAccountsExampleLetsTheNewUserReadTheFolder)
{
    // The example runs unchanged as a user would start it. Its whole output must be "done", so a
    // warning would fail the test as well.
    const auto r = test::Run({"/usr/bin/python3", std::string(KASTELO_API_SCRIPTS) + "/api_accounts.py",
                              "127.0.0.1", peer->Port, peer->Fingerprint, "alice", "alice-pass"});
    ASSERT_EQ(r.Out, "done\n");
    ASSERT_EQ(peer->CallsOf("ApplyUsers").size(), 2u) << "the account, then its database access";
    // The folder's first row of its own: own and inherited rows from now on.
    ASSERT_EQ(peer->CallsOf("ApplyFolders").size(), 1u);
    // In the long test above the folder stopped inheriting and its options became 1. Here it keeps
    // the inherited rows and gets one more, which gives 17.
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyFolders")[0], 1), {"folder_name", "options"}),
              (std::vector<std::string>{"modify folder_name=Servers options=17"}));
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyFolders")[0], 3), {"permission_id", "action"}),
              (std::vector<std::string>{"insert permission_id=100 action=1"}));
    // The account and its password come from the example script. Logging on with them is the proof
    // that it did what it shows.
    TModelScript carol(*peer, "carol", "carol-pass");
    ASSERT_EQ(carol.Ready, "ready");
    ASSERT_EQ(carol(R"(["get", "server", "databases", [], "dbs"])"), R"(ok {"object": "dbs"})");
    ASSERT_EQ(carol(R"(["get", "dbs", "items", ["Main database"], "main"])"), R"(ok {"object": "main"})");
    ASSERT_EQ(carol(R"(["call", "main", "folderByPath", ["Servers"], "servers"])"),
              R"(ok {"object": "servers"})");
    ASSERT_EQ(carol(R"(["get", "servers", "records", [], "records"])"), R"(ok {"object": "records"})");
    EXPECT_EQ(carol(R"(["get", "records", "count"])"), "ok 1");
}

// The view's right names, sorted.
std::vector<std::string> RightNames(TModelScript& Script, const std::string& View)
{
    std::vector<std::string> names;
    const std::string all = Script(R"(["call", ")" + View + R"(", "Enumerate", [], "p"])");
    // Counts the names by their quotes. {"objects": ["p0", "p1"]} has six, which make three quoted
    // texts, and one of them is the word "objects", so two items are left.
    const size_t n = static_cast<size_t>(std::count(all.begin(), all.end(), '"')) / 2 - 1;
    for (size_t i = 0; i < n; ++i)
        names.push_back(Script.Text(R"(["get", "p)" + std::to_string(i) + R"(", "name"])"));
    // Sorted, so that the expectations do not depend on the order in which the program lists the
    // rights.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ApiBus, TheAdvancedModelKeepsScopesAndPlaceholdersOfTheDatabase)
{
    TModelScript alice(*peer, "alice", "alice-pass");
    ASSERT_EQ(alice.Ready, "ready");
    ASSERT_EQ(alice(R"(["get", "server", "databases", [], "dbs"])"), R"(ok {"object": "dbs"})");
    ASSERT_EQ(alice(R"(["get", "dbs", "items", ["Main database"], "main"])"), R"(ok {"object": "main"})");
    ASSERT_EQ(alice(R"(["get", "main", "users", [], "dbusers"])"), R"(ok {"object": "dbusers"})");
    EXPECT_EQ(alice(R"(["get", "dbusers", "advancedPermissions"])"), "ok false");
    ASSERT_EQ(alice(R"(["get", "dbusers", "items", ["bob"], "bob"])"), R"(ok {"object": "bob"})");
    ASSERT_EQ(alice(R"(["get", "bob", "permissions", [], "basic"])"), R"(ok {"object": "basic"})");
    // The starting point: two rights without scopes. After the switch the same two appear three
    // times each, for the object itself, its folders and its records.
    EXPECT_EQ(RightNames(alice, "basic"), (std::vector<std::string>{"access", "export"}));

    EXPECT_EQ(alice(R"(["set", "dbusers", "advancedPermissions", true])"), "ok null");
    ASSERT_EQ(alice(R"(["get", "bob", "permissions", [], "adv"])"), R"(ok {"object": "adv"})");
    EXPECT_EQ(RightNames(alice, "adv"),
              (std::vector<std::string>{"access:folders", "access:records", "access:this", "export:folders",
                                        "export:records", "export:this"}));
    // Neither allowed nor denied for the child folders: stored as a placeholder.
    EXPECT_EQ(alice(R"(["call", "adv", "remove", ["access:folders"]])"), "ok true");
    EXPECT_EQ(alice(R"(["call", "dbusers", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyPermissions").size(), 1u);
    const std::string bobId = alice.Text(R"(["get", "bob", "id"])");
    std::vector<std::string> sent =
        DeltaRows(Param(peer->CallsOf("ApplyPermissions")[0], 1), {"user_id", "permission_id", "action"});
    // The order of the rows in the call is not part of the rule being tested.
    std::sort(sent.begin(), sent.end());
    // Every own row of the database takes the scopes, Alice's owner right as well.
    ASSERT_EQ(alice(R"(["get", "dbusers", "items", ["alice"], "alice"])"), R"(ok {"object": "alice"})");
    const std::string aliceId = alice.Text(R"(["get", "alice", "id"])");
    // A right that had one row gets three: the existing row is changed to one scope and two are
    // inserted, as with 613, 357 and 1381 for Alice. Access is 100 elsewhere in these tests, and
    // its removed folder scope goes out as 356, which is 256 more, with action 3 as the
    // placeholder.
    EXPECT_EQ(sent, (std::vector<std::string>{"insert user_id=" + aliceId + " permission_id=1381 action=1",
                                              "insert user_id=" + aliceId + " permission_id=357 action=1",
                                              "insert user_id=" + bobId + " permission_id=1390 action=1",
                                              "insert user_id=" + bobId + " permission_id=356 action=3",
                                              "insert user_id=" + bobId + " permission_id=366 action=1",
                                              "modify user_id=" + aliceId + " permission_id=613 action=1",
                                              "modify user_id=" + bobId + " permission_id=622 action=1"}));

    // Reloaded, so that the following checks read what the server stored and not what the script
    // had set.
    EXPECT_EQ(alice(R"(["call", "dbusers", "refresh"])"), "ok null");
    EXPECT_EQ(alice(R"(["get", "dbusers", "advancedPermissions"])"), "ok true");
    ASSERT_EQ(alice(R"(["get", "bob", "permissions", [], "again"])"), R"(ok {"object": "again"})");
    EXPECT_EQ(alice(R"(["call", "again", "get", ["access:folders"]])"), R"(ok "")")
        << "a placeholder is not shown";
    EXPECT_EQ(alice(R"(["call", "again", "grant", ["delete:records"]])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "dbusers", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyPermissions").size(), 2u);
    // Only the new right is sent. The placeholder is not shown to the script, but it must survive
    // this apply, so there may be no deletion in the list.
    EXPECT_EQ(DeltaRows(Param(peer->CallsOf("ApplyPermissions")[1], 1), {"permission_id", "action"}),
              (std::vector<std::string>{"insert permission_id=625 action=1"}))
        << "the placeholder stays";

    // Back to basic: each right of one account collapses to one row, a deny in any scope wins.
    ASSERT_EQ(alice(R"(["get", "bob", "permissions", [], "scoped"])"), R"(ok {"object": "scoped"})");
    // Makes the scopes of one right disagree: export is now denied for folders and allowed for the
    // object and its records. The collapse below has to decide between them.
    EXPECT_EQ(alice(R"(["call", "scoped", "deny", ["export:folders"]])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "dbusers", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyPermissions").size(), 3u);
    EXPECT_EQ(alice(R"(["set", "dbusers", "advancedPermissions", false])"), "ok null");
    ASSERT_EQ(alice(R"(["get", "bob", "permissions", [], "collapsed"])"), R"(ok {"object": "collapsed"})");
    // Three rights remain. "export" becomes a denial because one scope was denied. "delete" was
    // allowed for records alone and becomes an allowance. "access" stays in spite of the
    // placeholder among its scopes.
    EXPECT_EQ(RightNames(alice, "collapsed"), (std::vector<std::string>{"access", "delete", "export"}));
    EXPECT_EQ(alice(R"(["call", "collapsed", "get", ["export"]])"), R"(ok "deny")");
    EXPECT_EQ(alice(R"(["call", "collapsed", "get", ["delete"]])"), R"(ok "allow")");
    // The switch applies to every account of the database, so Alice's right must come back in its
    // basic form too.
    ASSERT_EQ(alice(R"(["get", "alice", "permissions", [], "alices"])"), R"(ok {"object": "alices"})");
    EXPECT_EQ(alice(R"(["call", "alices", "get", ["owner"]])"), R"(ok "allow")");
    EXPECT_EQ(alice(R"(["call", "dbusers", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyPermissions").size(), 4u);
    EXPECT_EQ(alice(R"(["call", "dbusers", "refresh"])"), "ok null");
    EXPECT_EQ(alice(R"(["get", "dbusers", "advancedPermissions"])"), "ok false");
    // Switched on once more and stored, because the last part needs the advanced model on the
    // database.
    EXPECT_EQ(alice(R"(["set", "dbusers", "advancedPermissions", true])"), "ok null");
    EXPECT_EQ(alice(R"(["call", "dbusers", "applyChanges"])"), "ok null");
    ASSERT_EQ(peer->CallsOf("ApplyPermissions").size(), 5u);

    // Mail's inherited rows use the advanced model now: it cannot go back to basic.
    ASSERT_EQ(alice(R"(["call", "main", "folderByPath", ["Web accounts\\Mail"], "mail"])"),
              R"(ok {"object": "mail"})");
    ASSERT_EQ(alice(R"(["get", "mail", "users", [], "musers"])"), R"(ok {"object": "musers"})");
    // The folder was not changed in this test; it reports the advanced model because of the rows
    // it inherits.
    EXPECT_EQ(alice(R"(["get", "musers", "advancedPermissions"])"), "ok true");
    // Switching back is possible only where the model was chosen, on the database, as was done
    // above.
    EXPECT_EQ(alice(R"(["set", "musers", "advancedPermissions", false])"),
              R"(error "Unable to set permissions to basic, since advanced permissions are inherited.")");
}

} // namespace
} // namespace kastelo::api

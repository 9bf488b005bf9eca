// End-to-end: the client against kastelo-peer running as a separate process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/rpc/ngClient.h"
#include "core/rpc/ngSocketTransport.h"

extern char** environ;

namespace kastelo
{
namespace
{

std::string MessageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// A running kastelo-peer with its standard output readable line by line.
class PeerProcess
{
public:
    explicit PeerProcess(std::vector<std::string> args)
    {
        const char* dir = std::getenv("KASTELO_TEST_BINARY_DIR");
        const std::string exe = std::string(dir ? dir : ".") + "/tests/peer/kastelo-peer";
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> all = {exe};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + exe);
        }
        out_ = fdopen(out[0], "r");
        Port = ReadLine();
    }
    ~PeerProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    std::string ReadLine()
    {
        char buf[512];
        if (!fgets(buf, sizeof buf, out_)) return {};
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    // Reads lines until one equals `line`; false at the end of the output.
    bool WaitForLine(const std::string& line)
    {
        for (;;) {
            const std::string s = ReadLine();
            if (s == line) return true;
            if (s.empty() && feof(out_)) return false;
        }
    }
    int Stop(int sig)
    {
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    std::string Port;

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

std::unique_ptr<TngClient> ClientFor(const std::string& port, int replyTimeout)
{
    auto* t = new TngSocketTransport();
    t->SetPort(port);
    auto c = std::make_unique<TngClient>(t, 1, replyTimeout);
    c->ApplicationName = "Kastelo";
    c->SetConnected(true);
    return c;
}

TEST(ngPeerProcess, ServesTheHandshakeLogonAndCalls)
{
    PeerProcess peer({"--port", "0", "--user", "alice", "--password", "pw", "--require-logon"});
    ASSERT_FALSE(peer.Port.empty());
    auto c = ClientFor(peer.Port, 10000);
    EXPECT_EQ(MessageOf([&] { c->CallNoParams("GetServerInfo"); }), "Not logged on.");
    EXPECT_EQ(c->Logon("alice", "nope"), 1);
    EXPECT_EQ(c->Logon("alice", "pw"), 0);
    c->AttachService("SekvarSvc");
    const Variant info = c->CallNoParams("GetServerInfo");
    ASSERT_TRUE(info.IsArray());
    EXPECT_GE(info.ElementCount(), 13u);
    EXPECT_EQ(VarToStr(info.GetElementAt(5)), "alice");
    const Variant echo = c->Call("Echo", {Variant(int32_t(7)), Variant(u"seven")});
    EXPECT_EQ(VarToStr(echo.GetElementAt(1)), "seven");
    // A server-to-client call made by the program during a call.
    c->RegisterMethod(
        "Twice",
        [](TngClient&, const std::vector<Variant>& p, Variant* r) { *r = Variant(2 * VarToInt(p[0])); }, 1,
        true);
    const Variant back = c->Call("Peer.CallClient", {Variant("Twice"), Variant(int32_t(21))});
    EXPECT_TRUE(VarToBool(back.GetElementAt(0)));
    EXPECT_FALSE(VarToBool(back.GetElementAt(1)));
    EXPECT_EQ(VarToInt(back.GetElementAt(2)), 42);
    EXPECT_EQ(VarToInt(c->CallNoParams("Peer.Ping")), 1);
    c.reset();
    const int status = peer.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ngPeerProcess, FaultFromTheCommandLine)
{
    PeerProcess peer({"--fault", "Echo=checksum*1"});
    auto c = ClientFor(peer.Port, 10000);
    EXPECT_EQ(MessageOf([&] { c->CallNoParams("Echo"); }),
              "The connection has been closed by the remote peer.");
    c->SetConnected(true);
    EXPECT_TRUE(c->CallNoParams("Echo").IsArray());
}

TEST(ngPeerProcess, KilledMidCallGivesAnErrorNotAHang)
{
    PeerProcess peer({"--trace"});
    auto c = ClientFor(peer.Port, 60000);
    auto call = std::async(std::launch::async, [&] {
        return MessageOf([&] { c->Call("Peer.Sleep", {Variant(int32_t(60000))}); });
    });
    ASSERT_TRUE(peer.WaitForLine("recv 4 9 1 Peer.Sleep"));
    peer.Stop(SIGKILL);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(call.get(), "The connection has been closed by the remote peer.");
    EXPECT_FALSE(c->IsConnected());
}

TEST(ngPeerProcess, RefusesBadOptions)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--host", "10.0.0.1"}, {"--fault", "Echo=bogus"}, {"--user", "a"}}) {
        PeerProcess peer(args);
        EXPECT_TRUE(peer.Port.empty());
        const int status = peer.Stop(SIGKILL);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    }
}

} // namespace
} // namespace kastelo

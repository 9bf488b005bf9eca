// The TLS and shared-memory transports against kastelo-peer running as a separate process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "core/rpc/ngClient.h"
#include "core/session/ClientUtils.h"
#include "core/transport/ngMemoryTransport.h"
#include "core/transport/ngTCPTransport.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerOptions.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace kastelo
{
namespace
{

// A running kastelo-peer whose standard output is read line by line.
class PeerProgram
{
public:
    explicit PeerProgram(std::vector<std::string> args)
    {
        const char* dir = std::getenv("KASTELO_TEST_BINARY_DIR");
        const std::string exe = std::string(dir ? dir : ".") + "/tests/peer/kastelo-peer";
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        for (auto& a : args)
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
    }
    ~PeerProgram()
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

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(TransportPeer, TlsAndSharedMemoryCallsAgainstTheStandIn)
{
    test::TempDir dir("kastelo-tpeer");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    const test::TTestCertificate cert = test::MakeTestCertificate(dir.path().string());
    const std::string memPort = "peer" + std::to_string(::getpid());
    PeerProgram peer({"--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile, "--memory-port", memPort});
    const std::string port = peer.ReadLine();
    const std::string fingerprint = peer.ReadLine();
    ASSERT_FALSE(port.empty());

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(cert.Der.data(), cert.Der.size(), md, &len, EVP_md5(), nullptr), 1);
    const std::string expected = FingerprintText(std::vector<uint8_t>(md, md + len));
    EXPECT_EQ(fingerprint, expected);
    EXPECT_EQ(fingerprint.size(), 29u);

    {
        auto* t = new TngTCPTransport();
        t->UseTLS = true;
        t->SetHost(""); // localhost
        t->SetPort(port);
        TngClient c(t, 1, 10000);
        c.SetConnected(true);
        EXPECT_EQ(FingerprintText(t->PeerFingerprint()), expected);
        const Variant echo = c.Call("Echo", {Variant(int32_t(7)), Variant(u"seven")});
        EXPECT_EQ(VarToStr(echo.GetElementAt(1)), "seven");
        const std::string big(60000, 'b');
        EXPECT_EQ(VarToStr(c.Call("Echo", {Variant(big)}).GetElementAt(0)).size(), big.size());
    }
    {
        auto* t = new TngMemoryTransport();
        t->SetPort(memPort);
        TngClient c(t, 1, 10000);
        c.SetConnected(true);
        const std::string big(20000, 'm'); // larger than a ring buffer
        const Variant echo = c.Call("Echo", {Variant(int32_t(8)), Variant(big)});
        EXPECT_EQ(VarToInt(echo.GetElementAt(0)), 8);
        EXPECT_EQ(VarToStr(echo.GetElementAt(1)), big);
    }
}

TEST(TransportPeer, TlsAndMemoryOptions)
{
    const auto o =
        peer::ParsePeerOptions({"--tls-cert", "c.pem", "--tls-key", "k.pem", "--memory-port", "mp"});
    EXPECT_EQ(o.TlsCert, "c.pem");
    EXPECT_EQ(o.TlsKey, "k.pem");
    EXPECT_EQ(o.MemoryPort, "mp");
    EXPECT_THROW(peer::ParsePeerOptions({"--tls-cert", "c.pem"}), EngError);
    EXPECT_THROW(peer::ParsePeerOptions({"--tls-key", "k.pem"}), EngError);
    EXPECT_THROW(peer::ParsePeerOptions({"--memory-port"}), EngError);
}

} // namespace
} // namespace kastelo

#pragma once
// kastelo-peer as a separate process for the session tests, with a control connection.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/rpc/ngClient.h"
#include "core/rpc/ngSocketTransport.h"
#include "core/session/SekvarClient.h"
#include "core/transport/ngTCPTransport.h"

extern char** environ;

namespace kastelo::test
{

class TSessionPeer
{
public:
    // With Tls the peer serves TLS with a certificate made for the test (in Folder).
    explicit TSessionPeer(std::vector<std::string> args, std::string host = "127.0.0.1", bool tls = false)
        : host_(std::move(host)), tls_(tls)
    {
        const char* dir = std::getenv("KASTELO_TEST_BINARY_DIR");
        const std::string exe = std::string(dir ? dir : ".") + "/tests/peer/kastelo-peer";
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> all = {exe, "--session", "--host", host_};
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
        char buf[256] = {};
        if (fgets(buf, sizeof buf, out_)) Port = std::string(buf, strcspn(buf, "\r\n"));
        if (Port.empty()) throw std::runtime_error("kastelo-peer did not start");
        if (tls_ && fgets(buf, sizeof buf, out_)) Fingerprint = std::string(buf, strcspn(buf, "\r\n"));
    }
    ~TSessionPeer()
    {
        control_.reset();
        Kill();
        if (out_) fclose(out_);
    }
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        control_.reset();
    }

    // A plain remote-call client on the peer for its control methods.
    TngClient& Control()
    {
        if (!control_) {
            TngTransport* t = nullptr;
            if (tls_) {
                auto* tcp = new TngTCPTransport();
                tcp->UseTLS = true;
                t = tcp;
            } else {
                t = new TngSocketTransport();
            }
            t->SetHost(host_);
            t->SetPort(Port);
            control_ = std::make_unique<TngClient>(t, 1, 10000);
            control_->SetConnected(true);
            // Its own call is the last packet received so far.
            const auto all = ngArrayItems(control_->CallNoParams("Peer.Session.Received"));
            controlId_ = VarToInt(ngArrayItems(all.back())[0]);
        }
        return *control_;
    }
    void Set(const std::string& key, const Variant& value)
    {
        Control().Call("Peer.Session.Set", {Variant(key), value});
    }

    struct Packet {
        int Connection;
        int Kind;
        int Command;
        std::vector<uint8_t> Raw;
        Variant Params;
    };
    std::vector<Packet> Received()
    {
        std::vector<Packet> out;
        for (const auto& item : ngArrayItems(Control().CallNoParams("Peer.Session.Received"))) {
            const auto f = ngArrayItems(item);
            const auto raw = VarArrayBytes(f[3]);
            out.push_back({VarToInt(f[0]), VarToInt(f[1]), VarToInt(f[2]), {raw.begin(), raw.end()}, f[4]});
        }
        return out;
    }
    // Packets of one command from connections other than the control connection.
    std::vector<Packet> ReceivedOf(int command)
    {
        const int controlId = ControlConnectionId();
        std::vector<Packet> out;
        for (auto& p : Received())
            if (p.Command == command && p.Connection != controlId) out.push_back(p);
        return out;
    }

    std::string Port;
    std::string Fingerprint; // second output line with TLS

private:
    int ControlConnectionId()
    {
        Control();
        return controlId_;
    }
    std::string host_;
    bool tls_ = false;
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::unique_ptr<TngClient> control_;
    int controlId_ = -1;
};

} // namespace kastelo::test

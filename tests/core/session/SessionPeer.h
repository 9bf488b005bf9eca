#pragma once
// kastelo-peer as a separate process for the session tests, with a control connection.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rpc/ngClient.h"
#include "core/session/SekvarClient.h"
#include "core/transport/ngTCPTransport.h"
#include "tests/support/PeerProcess.h"

namespace kastelo::test
{

class TSessionPeer
{
public:
    // With Tls the peer serves TLS with a certificate made for the test (in Folder).
    explicit TSessionPeer(std::vector<std::string> args, std::string host = "127.0.0.1", bool tls = false)
        : host_(std::move(host)), tls_(tls)
    {
        std::vector<std::string> all = {"--session", "--host", host_};
        all.insert(all.end(), args.begin(), args.end());
        process_ = std::make_unique<TPeerProcess>(all);
        Port = process_->Port;
        if (Port.empty()) throw std::runtime_error("kastelo-peer did not start");
        if (tls_) Fingerprint = process_->ReadLine();
    }
    ~TSessionPeer() { Kill(); }
    void Kill()
    {
        control_.reset();
        process_->Kill();
    }

    // A plain remote-call client on the peer for its control methods.
    TngClient& Control()
    {
        if (!control_) {
            auto* t = new TngTCPTransport();
            t->UseTLS = tls_;
            t->SetHost(host_);
            t->SetPort(Port);
            control_ = std::make_unique<TngClient>(t, 1, 10000);
            control_->SetConnected(true);
            // Its own call is the last "Peer.Session.Received" so far; other connections may
            // have sent packets after it.
            const auto all = ngArrayItems(control_->CallNoParams("Peer.Session.Received"));
            for (auto it = all.rbegin(); it != all.rend() && controlId_ < 0; ++it) {
                const auto f = ngArrayItems(*it);
                if (f.size() > 5 && VarToStr(f[5]) == "Peer.Session.Received") controlId_ = VarToInt(f[0]);
            }
            if (controlId_ < 0) throw std::runtime_error("kastelo-peer did not record the control call");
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
        std::string Method; // method calls: the method's name
    };
    std::vector<Packet> Received()
    {
        std::vector<Packet> out;
        for (const auto& item : ngArrayItems(Control().CallNoParams("Peer.Session.Received"))) {
            const auto f = ngArrayItems(item);
            const auto raw = VarArrayBytes(f[3]);
            out.push_back({VarToInt(f[0]),
                           VarToInt(f[1]),
                           VarToInt(f[2]),
                           {raw.begin(), raw.end()},
                           f[4],
                           f.size() > 5 ? VarToStr(f[5]) : std::string()});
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

    // Calls of one method from connections other than the control connection, in order.
    std::vector<Packet> CallsOf(const std::string& method)
    {
        std::vector<Packet> out;
        for (auto& p : ReceivedOf(ngCmdCall))
            if (p.Method == method) out.push_back(p);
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
    std::unique_ptr<TPeerProcess> process_;
    std::unique_ptr<TngClient> control_;
    int controlId_ = -1;
};

} // namespace kastelo::test

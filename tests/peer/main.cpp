// kastelo-peer: the server stand-in as a program for end-to-end tests.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/win/NamedObjects.h"
#include "tests/peer/PeerFormBindings.h"
#include "tests/peer/PeerFormFill.h"
#include "tests/peer/PeerListeners.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerOffline.h"
#include "tests/peer/PeerOptions.h"
#include "tests/peer/PeerSample.h"
#include "tests/peer/PeerSession.h"

using namespace kastelo;
using namespace kastelo::peer;

int main(int argc, char** argv)
{
    TPeerOptions opts;
    TPeerSessionOptions sessionOpts;
    std::unique_ptr<TPeerSample> sample;
    std::string dataDir;
    std::string localFolder;
    bool dieWithParent = false;
    const pid_t parent = getppid();
    auto sampleDir = [](std::vector<std::string>& args) {
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] != "--sample-dir") continue;
            std::string dir = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return dir;
        }
        return TPeerSample::DefaultFolder();
    };
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        // Started as a local server ("-a -p -id:CHANNEL"): the copies beside the program, served on
        // that shared-memory channel.
        std::string channel, folder;
        if (TPeerOffline::IsLocalServerCommand(args, channel, folder)) {
            localFolder = folder;
            args = {"--session", "--die-with-parent", "--memory-port", channel};
        }
        // --die-with-parent: a test's stand-in ends with the test, even when the test crashed.
        for (size_t i = 0; i < args.size(); ++i)
            if (args[i] == "--die-with-parent") {
                dieWithParent = true;
                args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        // --sample [--sample-dir DIR]: the sample data, served by a session.
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--sample") {
                sample = std::make_unique<TPeerSample>(sampleDir(args));
                args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
                args.push_back("--session");
                break;
            }
        }
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--data") {
                dataDir = args[i + 1];
                args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                           args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
                break;
            }
        sessionOpts = TakeSessionOptions(args);
        opts = ParsePeerOptions(args);
    } catch (const std::exception& e) {
        std::cerr << "kastelo-peer: " << e.what() << "\n"
                  << PeerUsage() << PeerSessionUsage()
                  << "Model:   [--sample [--sample-dir DIR]] [--data DIR] [--die-with-parent]\n";
        return 2;
    }
    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    if (dieWithParent) {
        // The parent's end arrives as SIGTERM, taken by sigwait like any other.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) kill(getpid(), SIGTERM);
    }

    TPeerServer server;
    AddStandardMethods(server);
    server.RequireLogon = opts.RequireLogon;
    if (opts.HasAccount) server.SetAccount(opts.User, opts.Password);
    for (const auto& [method, fault] : opts.Faults)
        server.SetFault(method, ParsePeerFault(fault));
    std::unique_ptr<TPeerSession> session;
    std::unique_ptr<TPeerFormFill> formFill;
    std::unique_ptr<TPeerModel> model;
    std::unique_ptr<TPeerFormBindings> formBindings;
    std::unique_ptr<TPeerOffline> offline;
    if (sessionOpts.Enabled) {
        session = std::make_unique<TPeerSession>(server, sessionOpts);
        model = std::make_unique<TPeerModel>(server, *session);
        formBindings = std::make_unique<TPeerFormBindings>(*model);
        formFill = std::make_unique<TPeerFormFill>(server);
        offline = std::make_unique<TPeerOffline>(*model);
        if (sample) formFill->Set("1", sample->FormFillRules());
        if (opts.HasAccount) session->AddAccount(opts.User, opts.Password);
        try {
            if (sample) sample->ApplyTo(*session);
            if (!localFolder.empty()) offline->ServeLocal(localFolder);
            // --data DIR: the model's tables from that folder when it holds them, else the
            // sample's; written back after every change.
            if (!dataDir.empty() && model->UseDataFolder(dataDir)) {
                if (sample) sample->ApplyUsers(*model);
            } else if (sample) {
                sample->ApplyTo(*model);
                formBindings->LoadSample(sample->Folder());
                model->SaveData();
            }
        } catch (const std::exception& e) {
            std::cerr << "kastelo-peer: " << e.what() << "\n";
            return 2;
        }
    }
    std::mutex outLock;
    if (opts.Trace) {
        server.OnPacket = [&outLock](const TPeerPacketRecord& rec) {
            std::lock_guard<std::mutex> guard(outLock);
            std::cout << PeerTraceLine(rec) << std::endl;
        };
    }
    try {
        server.Start(MakePeerListener(opts));
    } catch (const std::exception& e) {
        std::cerr << "kastelo-peer: " << e.what() << "\n";
        return 1;
    }
    // As a local server does, it owns "kastelo_server_AppMutex" + its memory port while it runs,
    // so a client sees when it has ended.
    std::unique_ptr<TNamedMutex> serverMutex;
    if (!opts.MemoryPort.empty()) {
        try {
            serverMutex = TNamedMutex::Create("kastelo_server_AppMutex" + opts.MemoryPort, true);
        } catch (const std::exception& e) {
            std::cerr << "kastelo-peer: " << e.what() << "\n";
            return 1;
        }
    }
    {
        std::lock_guard<std::mutex> guard(outLock);
        std::cout << server.Port() << std::endl;
        if (!opts.TlsCert.empty()) std::cout << PeerFingerprintText(opts.TlsCert) << std::endl;
    }
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
    return 0;
}

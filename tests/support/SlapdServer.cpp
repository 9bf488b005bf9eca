/*
 * Builds a throwaway OpenLDAP server from generated LDIF files and runs it on a loopback port. The
 * constructor writes the configuration and the entries, loads both offline with slapadd, picks a
 * port, spawns slapd and polls the port until a connection succeeds. Each failed step throws, so a
 * constructed object has a server that has accepted a connection. The files live in dir_, which
 * outlasts the process because the destructor waits for slapd first.
 */
#include "tests/support/SlapdServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kastelo::test
{

namespace
{

constexpr const char* Slapd = "/usr/sbin/slapd";
constexpr const char* Slapadd = "/usr/sbin/slapadd";

// The attribute types come before the object classes that name them. computer derives from user,
// so it inherits the required cn and the optional account attributes, and a search for
// objectClass=user finds computers too.
const char* const Schema = R"(dn: cn=kastelo,cn=schema,cn=config
objectClass: olcSchemaConfig
cn: kastelo
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.1 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.2 NAME 'userPrincipalName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.3 NAME 'objectSid' EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.4 NAME 'groupType' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
olcObjectClasses: ( 1.3.6.1.4.1.55555.2.1 NAME 'user' SUP top STRUCTURAL MUST cn MAY ( sAMAccountName $ userPrincipalName $ objectSid ) )
olcObjectClasses: ( 1.3.6.1.4.1.55555.2.2 NAME 'group' SUP top STRUCTURAL MUST cn MAY ( sAMAccountName $ objectSid $ groupType ) )
olcObjectClasses: ( 1.3.6.1.4.1.55555.2.3 NAME 'computer' SUP user STRUCTURAL )
)";

// The program must be given by its full path, because posix_spawn does not search PATH. A failed
// start and a death by signal both give -1, so callers need only compare with 0.
int Run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A signal handled by the test program can interrupt the wait; retrying keeps the child from
    // being left unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binds to port 0, which the zeroed address holds, so that the kernel picks an unused port, and
// getsockname reads back which one.
int FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0) close(s);
        throw std::runtime_error("no free port");
    }
    close(s);
    // The port is stored in network byte order: 8080 lies in memory as the bytes 1F 90, and ntohs
    // turns that into the host's number.
    return ntohs(a.sin_port);
}

// A completed TCP connection is the whole test; no LDAP request is sent.
bool Answers(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (s >= 0) close(s);
    return ok;
}

} // namespace

bool TSlapdServer::Available()
{
    return access(Slapd, X_OK) == 0 && access(Slapadd, X_OK) == 0;
}

TSlapdServer::TSlapdServer(const std::string& Entries)
{
    const std::string root = dir_.path().string();
    const std::string conf = root + "/slapd.d", db = root + "/db";
    std::filesystem::create_directories(conf);
    std::filesystem::create_directories(db);
    {
        // The inner block closes the stream at its end, so the file is complete on disk before
        // slapadd reads it.
        std::ofstream f(root + "/config.ldif");
        // The back_mdb module is loaded before the database that needs it. The numbers in braces
        // fix the database order: 0 is the configuration and 1 holds the entries, as -n0 and -n1
        // below expect. The last access rule lets only AdminDn read, so a client must bind with
        // AdminPassword to see entries.
        f << "dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: " << root << "/slapd.pid\n\n"
          << "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
          << "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\n\n"
          << "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
          << "include: file:///etc/ldap/schema/core.ldif\n\n"
          << Schema << "\n"
          << "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\n"
          << "objectClass: olcFrontendConfig\nolcDatabase: {-1}frontend\n\n"
          << "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\nolcDatabase: {0}config\n"
          << "olcAccess: {0}to * by * none\n\n"
          << "dn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcMdbConfig\n"
          << "olcDatabase: {1}mdb\nolcSuffix: " << Suffix << "\nolcRootDN: " << AdminDn
          << "\nolcRootPW: " << AdminPassword << "\nolcDbDirectory: " << db << "\n"
          << "olcAccess: {0}to * by dn.exact=\"" << AdminDn << "\" read by * none\n";
    }
    {
        std::ofstream f(root + "/data.ldif");
        // The suffix's own entry goes first because the test's entries need an existing parent.
        f << "dn: " << Suffix
          << "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n"
          << Entries;
    }
    // The configuration has to be written first: the second slapadd finds database 1 through it.
    if (Run({Slapadd, "-n0", "-F", conf, "-l", root + "/config.ldif"}) != 0)
        throw std::runtime_error("slapadd could not write the configuration");
    if (Run({Slapadd, "-n1", "-F", conf, "-l", root + "/data.ldif"}) != 0)
        throw std::runtime_error("slapadd could not load the entries");
    port_ = FreePort();
    const std::string url = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    // Given a debug level, even 0, slapd stays in the foreground, so pid_ is the server itself and
    // not a parent that exits at once.
    std::vector<std::string> args{Slapd, "-d0", "-h", url, "-F", conf};
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, Slapd, nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("no slapd");
    // It answers within a fraction of a second; nothing tells when, so its port is asked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Answers(port_)) {
        int status = 0;
        // Looks without blocking whether slapd has already ended, for instance over a bad
        // configuration, so the test need not sit out the 20 seconds.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("slapd ended at start");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run for a constructor that throws, so the child is killed
            // and reaped here.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error("slapd does not answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TSlapdServer::~TSlapdServer()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace kastelo::test

#pragma once
#include <string>
#include <vector>

namespace kastelo::peer
{

class TPeerSession;

// One account of the sample data.
struct TSampleAccount {
    std::string User;
    std::string Password;
    std::string DisplayName;
};

// The sample data of the stand-in: small text files in a folder (tests/peer/sample).
class TPeerSample
{
public:
    // The folder the build knows (its source tree).
    static std::string DefaultFolder();
    // Reads the folder; raises with the file and line of a malformed line.
    explicit TPeerSample(const std::string& Folder);

    const std::vector<TSampleAccount>& Accounts() const { return accounts_; }
    // The browser-integration rules file the sample server hands out (autofill.txt).
    const std::string& FormFillRules() const { return formFillRules_; }
    // Gives the session the sample's accounts.
    void ApplyTo(TPeerSession& Session) const;

private:
    std::vector<TSampleAccount> accounts_;
    std::string formFillRules_;
};

} // namespace kastelo::peer

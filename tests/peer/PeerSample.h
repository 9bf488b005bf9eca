#pragma once
#include <string>
#include <vector>

namespace kastelo::peer
{

class TPeerSession;
class TPeerModel;

// One account of the sample data.
struct TSampleAccount {
    std::string User;
    std::string Password;
    std::string DisplayName;
};

// The sample data of the stand-in: small tab-separated text files in a folder
// (tests/peer/sample): accounts, databases, folders, sections, fields, records, values, files,
// images and rights. Only accounts.txt is required. Labels stand for object ids
// (TPeerModel::SampleId); "-" marks an empty field.
class TPeerSample
{
public:
    // The folder the build knows (its source tree).
    static std::string DefaultFolder();
    // Reads the folder; raises with the file and line of a malformed line.
    explicit TPeerSample(const std::string& Folder);

    const std::vector<TSampleAccount>& Accounts() const { return accounts_; }
    const std::string& Folder() const { return folder_; }
    // The browser-integration rules file the sample server hands out (autofill.txt).
    const std::string& FormFillRules() const { return formFillRules_; }
    // Gives the session the sample's accounts.
    void ApplyTo(TPeerSession& Session) const;
    // Fills the model: users, then databases, folders, fields, records, files, images, rights.
    void ApplyTo(TPeerModel& Model) const;
    // Only the users (names and display names), for a model whose tables come from elsewhere.
    void ApplyUsers(TPeerModel& Model) const;

private:
    using TTable = std::vector<std::vector<std::string>>;
    std::string folder_;
    std::vector<TSampleAccount> accounts_;
    std::string formFillRules_;
    TTable databases_, folders_, sections_, fields_, records_, values_, files_, images_, rights_;
};

} // namespace kastelo::peer

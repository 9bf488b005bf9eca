#include "tests/peer/PeerSample.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/peer/PeerSession.h"

namespace kastelo::peer
{

namespace
{

// The tab-separated fields of every line that is neither empty nor a comment.
std::vector<std::vector<std::string>> ReadTable(const std::string& File, size_t Fields)
{
    std::ifstream in(File);
    if (!in) throw std::runtime_error("Cannot read the sample file " + File + ".");
    std::vector<std::vector<std::string>> rows;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string f; std::getline(s, f, '\t');)
            fields.push_back(f);
        if (fields.size() != Fields)
            throw std::runtime_error(File + ":" + std::to_string(number) + ": expected " +
                                     std::to_string(Fields) + " tab-separated fields.");
        rows.push_back(std::move(fields));
    }
    return rows;
}

} // namespace

std::string TPeerSample::DefaultFolder()
{
    return KASTELO_PEER_SAMPLE_DIR;
}

TPeerSample::TPeerSample(const std::string& Folder)
{
    for (auto& row : ReadTable(Folder + "/accounts.txt", 3))
        accounts_.push_back({row[0], row[1], row[2]});
    std::ifstream rules(Folder + "/autofill.txt", std::ios::binary);
    formFillRules_.assign(std::istreambuf_iterator<char>(rules), std::istreambuf_iterator<char>());
}

void TPeerSample::ApplyTo(TPeerSession& Session) const
{
    for (const auto& a : accounts_)
        Session.AddAccount(a.User, a.Password);
}

} // namespace kastelo::peer

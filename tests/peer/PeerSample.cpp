/*
 * Sample tables are read into memory as plain strings when the object is built, and only the
 * number of fields per line is checked then. Applying them to a session hands over the logins;
 * applying them to a model turns labels into ids and text into numbers and dates, then adds the
 * rows table by table. A bad number or date therefore shows up on applying, not on loading.
 */
#include "tests/peer/PeerSample.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/common/Guids.h"
#include "core/crypto/DCPbase64.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerFiles.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerRecords.h"
#include "tests/peer/PeerRights.h"
#include "tests/peer/PeerSession.h"

namespace kastelo::peer
{

namespace
{

// The tab-separated fields of every line that is neither empty nor a comment.
std::vector<std::vector<std::string>> ReadTable(const std::string& File, size_t Fields, bool Required = true)
{
    std::ifstream in(File);
    if (!in) {
        if (!Required) return {};
        throw std::runtime_error("Cannot read the sample file " + File + ".");
    }
    std::vector<std::vector<std::string>> rows;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // A file with CR LF endings would otherwise keep the CR in its last field, and its blank
        // lines would fail the field count.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream s(line);
        // An empty field between two tabs is kept, but getline yields nothing after a final tab:
        // a, tab, b, tab gives two fields. An empty last column has to be written as "-".
        for (std::string f; std::getline(s, f, '\t');)
            fields.push_back(f == "-" ? std::string() : f);
        if (fields.size() != Fields)
            throw std::runtime_error(File + ":" + std::to_string(number) + ": expected " +
                                     std::to_string(Fields) + " tab-separated fields.");
        rows.push_back(std::move(fields));
    }
    return rows;
}

// An empty label stays an empty id, so a missing parent or folder does not turn into the id of
// some object.
std::string Id(const std::string& label)
{
    return label.empty() ? std::string() : TPeerModel::SampleId(label);
}

// "#N": the built-in image N (a code whose last byte is N).
std::string ImageId(const std::string& label)
{
    if (label.size() > 1 && label[0] == '#') {
        TGUID g;
        g.Bytes[15] = static_cast<uint8_t>(std::stoi(label.substr(1)));
        return GuidToCode(g);
    }
    return Id(label);
}

// Base 0 lets a table use hex: "0x40" is 64, while a leading zero means octal, so "010" is 8. An
// empty field raises.
int Number(const std::string& s)
{
    return static_cast<int>(std::stol(s, nullptr, 0));
}

// "YYYY-MM-DD[ HH:MM]" as a date-time.
double DateTime(const std::string& s)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    // sscanf counts the parts it read: 3 is a date alone, which leaves the time at 00:00, and 5 is
    // date and time. "2026-11-02 09" gives 4 and is refused.
    const int n = std::sscanf(s.c_str(), "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi);
    if (n != 3 && n != 5) throw std::runtime_error("Invalid sample date \"" + s + "\".");
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, 0, 0);
}

std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += "\r\n";
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

std::string TPeerSample::DefaultFolder()
{
    return KASTELO_PEER_SAMPLE_DIR;
}

TPeerSample::TPeerSample(const std::string& Folder) : folder_(Folder)
{
    for (auto& row : ReadTable(Folder + "/accounts.txt", 3))
        accounts_.push_back({row[0], row[1], row[2]});
    std::ifstream rules(Folder + "/autofill.txt", std::ios::binary);
    formFillRules_.assign(std::istreambuf_iterator<char>(rules), std::istreambuf_iterator<char>());
    databases_ = ReadTable(Folder + "/databases.txt", 3, false);
    folders_ = ReadTable(Folder + "/folders.txt", 7, false);
    sections_ = ReadTable(Folder + "/sections.txt", 4, false);
    fields_ = ReadTable(Folder + "/fields.txt", 9, false);
    records_ = ReadTable(Folder + "/records.txt", 8, false);
    values_ = ReadTable(Folder + "/values.txt", 3, false);
    files_ = ReadTable(Folder + "/files.txt", 6, false);
    images_ = ReadTable(Folder + "/images.txt", 4, false);
    rights_ = ReadTable(Folder + "/rights.txt", 5, false);
}

void TPeerSample::ApplyTo(TPeerSession& Session) const
{
    for (const auto& a : accounts_)
        Session.AddAccount(a.User, a.Password);
}

void TPeerSample::ApplyTo(TPeerModel& Model) const
{
    // Rows already added stay in the model when a later one raises; the error is only given the
    // folder's name.
    try {
        for (const auto& a : accounts_)
            Model.AddUser(a.User, a.DisplayName);
        for (const auto& r : databases_)
            Model.Folders().AddDatabase(Id(r[0]), r[1], Number(r[2]));
        for (const auto& r : folders_)
            Model.Folders().AddFolder(Id(r[0]), Id(r[1]), Id(r[2]), r[3], Id(r[4]), ImageId(r[5]),
                                      Number(r[6]));
        for (const auto& r : sections_)
            Model.Records().AddSection(Id(r[0]), Id(r[1]), Id(r[2]), r[3]);
        std::map<std::string, int> types; // field label -> data type
        for (const auto& r : fields_) {
            TPeerFieldInfo f;
            f.Id = Id(r[3]);
            f.SectionId = Id(r[2]);
            f.Name = r[4];
            f.DataType = Number(r[5]);
            f.Options = Number(r[6]);
            f.DefaultValue = r[7];
            // "Low|High" becomes two lines, Low and High.
            for (char ch : r[8])
                f.Dict += ch == '|' ? std::string("\r\n") : std::string(1, ch);
            Model.Records().AddField(Id(r[0]), Id(r[1]), f);
            types[r[3]] = f.DataType;
        }
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> values;
        for (const auto& r : values_) {
            // Types were collected from the field rows above, so fields must come before values. A
            // label with no field row is taken as 3, which passes the unescaped text on unchanged.
            const int type = types.count(r[1]) ? types[r[1]] : 3;
            std::string text = Unescape(r[2]);
            if (type == 4 || type == 5) {
                char buf[40];
                // Dates travel as day numbers in text; 17 significant digits bring back the same
                // double when it is read again.
                std::snprintf(buf, sizeof buf, "%.17g", DateTime(text));
                text = buf;
            }
            values[r[0]].push_back({Id(r[1]), text});
        }
        // Values were grouped by record label beforehand because AddRecord takes them all at once;
        // a record without any gets an empty list.
        for (const auto& r : records_)
            Model.Records().AddRecord(Id(r[0]), Id(r[1]), Id(r[2]), r[3], ImageId(r[4]), Number(r[5]),
                                      values[r[2]], DateTime(r[6]), r[7]);
        for (const auto& r : files_)
            Model.Files().AddFile(Id(r[0]), Id(r[1]), Id(r[2]), r[3], r[4], r[5],
                                  DateTime("2026-11-02 09:20"));
        for (const auto& r : images_)
            Model.Files().AddImage(Id(r[0]), ImageId(r[1]),
                                   r[3].empty() ? std::string() : Base64DecodeStr(r[3]), Number(r[2]));
        for (const auto& r : rights_) {
            const std::string db = Id(r[1]);
            // "*" puts the database's own id in the object column, as a database access row needs,
            // while "-" leaves the object empty.
            const std::string object = r[2] == "*" ? db : Id(r[2]);
            Model.Rights().Grant(db, object, r[0], Number(r[3]), Number(r[4]));
        }
    } catch (const std::exception& e) {
        throw std::runtime_error("Sample " + folder_ + ": " + e.what());
    }
}

} // namespace kastelo::peer

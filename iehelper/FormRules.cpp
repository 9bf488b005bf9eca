/*
 * Matches a page's form against rule lines made of a site, a hash and field names, parted by tabs;
 * for an automatic save it also compares the form's current values with the line's hash. The
 * caller hands in the rule text, so loading and checking do not depend on each other. The address
 * helpers at the end pass straight on to CompareUrls and NormalizeHostPair.
 */
#include "iehelper/FormRules.h"

#include <algorithm>

#include "core/crypto/DCPbase64.h"
#include "core/crypto/DCPsha1.h"
#include "iehelper/IntegrationPlugin.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/Wipe.h"
#include "platform/win/FileAppend.h"

namespace kastelo
{

namespace
{

constexpr int kUrlMatchThreshold = 80;

// A CR, an LF or a CR LF pair ends one line: "a\r\n\nb" gives "a", an empty line and "b". A break
// at the very end adds no empty last line. The views point into Text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view Text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '\r' && Text[i] != '\n') continue;
        lines.push_back(Text.substr(start, i - start));
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < Text.size()) lines.push_back(Text.substr(start));
    return lines;
}

} // namespace

std::string LoadFormRulesFrom(const std::string& FileName)
{
    std::string text;
    ReadSmallFile(FileName, kMaxFormRulesSize, text);
    return text;
}

std::string LoadFormRules()
{
    std::string folder;
    GetIntegrationDataFolder(folder, true);
    return LoadFormRulesFrom(folder + kFormRulesFileName);
}

std::string HashFieldValues(std::string_view Text)
{
    std::string bytes;
    try {
        bytes = Utf8ToAnsi(Text);
    } catch (const ECodePageError&) {
        bytes.assign(Text);
    }
    TDCP_sha1 sha;
    sha.Init();
    sha.UpdateStr(bytes);
    uint8_t digest[20];
    sha.Final(digest);
    // The copy held field values in plain text, so its whole capacity is wiped.
    WipeMemory(bytes.data(), bytes.capacity());
    return Base64EncodeStr(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The first line that fits the site and whose fields all exist decides; later lines are not looked
// at. A line without a second tab is skipped, and one with no names after it fits any form on its
// site.
int CheckFormRules(TFormData& FormData, int Action, std::string_view Rules)
{
    const std::string rules(Rules);
    for (std::string_view line : SplitLines(rules)) {
        const size_t tab1 = line.find('\t');
        if (tab1 == std::string_view::npos) continue;
        const std::string_view site = line.substr(0, tab1);
        if (UrlSimilarity(FormData.Path, site, false) < kUrlMatchThreshold) continue;
        const std::string_view rest = line.substr(tab1 + 1);
        const size_t tab2 = rest.find('\t');
        if (tab2 == std::string_view::npos) continue;
        const std::string_view storedHash = rest.substr(0, tab2);
        std::string_view names = rest.substr(tab2 + 1);
        SecureString values;
        bool allFound = true;
        while (!names.empty()) {
            const size_t t = names.find('\t');
            const std::string_view name = names.substr(0, t);
            const TFormFieldInfo* field = FormData.FindField(name);
            if (!field) {
                allFound = false;
                break;
            }
            if (Action == imAutoSave) {
                if (field->Text.empty()) return 2;
                // Fields user=bob and pin=42 give "user:bobpin:42". Stored hashes match only while
                // this layout and the order of the names stay the same.
                values += field->Id;
                values += ':';
                values += field->Text;
            }
            names = t == std::string_view::npos ? std::string_view() : names.substr(t + 1);
        }
        if (!allFound) continue;
        FormData.RuleMatched = true;
        if (Action != imAutoSave) return 1;
        std::string h = HashFieldValues(values);
        // A leading '#' marks a hash that also covers the site: the first hash is appended to the
        // site text and hashed again.
        if (!storedHash.empty() && storedHash[0] == '#') h = "#" + HashFieldValues(std::string(site) + h);
        return storedHash == h ? 2 : 1;
    }
    return 0;
}

int32_t UrlSimilarity(std::string_view A, std::string_view B, bool KeepHostNames)
{
    return CompareUrls(A, B, KeepHostNames);
}

void NormalizeHostNames(std::string& A, std::string& B)
{
    NormalizeHostPair(A, B);
}

int CountChar(std::string_view S, char C)
{
    return static_cast<int>(std::count(S.begin(), S.end(), C));
}

} // namespace kastelo

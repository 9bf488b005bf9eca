/*
 * Keeps each registry hive as one text file and turns it into a tree of keys and back. A read goes
 * from Snapshot through ReadFileText to Load, which runs HiveParser unless the text equals the one
 * parsed last. Update takes the same path under a file lock, lets the caller change a copy of the
 * tree, then serializes it and replaces the file. The tree functions and the parser share one
 * rule: subkeys stay sorted by folded name, because lookups use binary search. HiveAt hands out
 * one shared object per kind and folder, so its users in the process share cache and mutex.
 */
#include "platform/win/RegistryHive.h"

#include "platform/rtl/FileLock.h"
#include "platform/rtl/FileReplace.h"
#include "platform/rtl/SysPaths.h"
#include "platform/win/CaseFold.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace kastelo
{
namespace
{

// Parse compares the first line with this whole text, so a changed header makes existing hive
// files fail as "unknown format".
constexpr std::string_view kHeader = "KASTELO-REGISTRY 1";

// Index of the first subkey whose folded name is not less than the folded name.
size_t LowerBound(const std::vector<RegKeyNode>& keys, std::string_view name)
{
    // Binary search over the half-open range [lo, hi), valid only while keys are sorted by
    // CompareFolded. The result is also the insertion point: for "beta" in {"Alpha", "Gamma"}, mid
    // 1 sets hi to 1, mid 0 sets lo to 1, and 1 is returned. It equals keys.size() when all names
    // are less, so callers check the range before they index.
    size_t lo = 0, hi = keys.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (CompareFolded(keys[mid].Name, name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Covers the characters with a meaning in the file format, plus control characters, so a line
// break inside a value cannot split its line. The backslash separates key names in a path but is
// ordinary text in values. Bytes from 128 up pass through, which is why c must be unsigned: as
// negative chars they would count as below 32.
bool NeedsEscape(unsigned char c, bool keyName)
{
    return c < 32 || c == 127 || c == '%' || c == '"' || c == '[' || c == ']' || (keyName && c == '\\');
}

std::string Escape(std::string_view s, bool keyName)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (NeedsEscape(c, keyName)) {
            // A line feed (0x0A) becomes "%0a", and "50%" becomes "50%25".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

int HexDigit(char c)
{
    // Upper-case digits are accepted as well, although Escape writes lower case; -1 marks a
    // character that is no hex digit.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A key while its hive is read. Subkeys and value names are indexed by their folded names, so a
// hive of n keys or values reads in n log n whatever their order; ordered by folded bytes, the
// subkeys come out in the same order as LowerBound keeps.
struct ParsedKey {
    RegKeyNode Node;
    std::map<std::string, std::unique_ptr<ParsedKey>> SubKeys;
    std::unordered_set<std::string> ValueNames;

    ParsedKey& Sub(const std::string& name)
    {
        // Indexing creates an empty slot for a new name, filled just below. A later "SOFTWARE"
        // finds the key made for "Software", and the first spelling is kept.
        std::unique_ptr<ParsedKey>& sub = SubKeys[FoldCase(name)];
        if (!sub) {
            sub = std::make_unique<ParsedKey>();
            sub->Node.Name = name;
        }
        return *sub;
    }

    // Consumes the object, hence the && qualifier. The recursion is bounded because KeyPath
    // refuses paths deeper than kMaxKeyDepth.
    RegKeyNode Finish() &&
    {
        RegKeyNode out = std::move(Node);
        out.SubKeys.reserve(SubKeys.size());
        for (auto& [folded, sub] : SubKeys)
            out.SubKeys.push_back(std::move(*sub).Finish());
        return out;
    }
};

class HiveParser
{
public:
    // Keeps a view of the text, not a copy: the text must outlive the parser. The file name serves
    // error messages only.
    HiveParser(std::string_view text, const std::string& fileName) : text_(text), file_(fileName) {}

    RegKeyNode Parse()
    {
        ParsedKey root;
        // Stays null until the first key line, so that a value before it is reported. A "[]" line
        // selects the root itself.
        ParsedKey* key = nullptr;
        bool headerSeen = false;
        size_t pos = 0;
        while (pos < text_.size()) {
            size_t end = text_.find('\n', pos);
            // The last line may lack its line feed; pos then lands past the end and the loop
            // stops.
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(pos, end - pos);
            pos = end + 1;
            ++lineNo_;
            // Accepts files with CR LF line ends. This comes before the header test, which would
            // otherwise fail on the extra character.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!headerSeen) {
                // The header must be the very first line; even a blank or "#" line before it is
                // refused.
                if (line != kHeader) Fail("unknown format");
                headerSeen = true;
                continue;
            }
            if (line.empty() || line.front() == '#') continue;
            if (line.front() == '[') {
                // A lone "[" fails here too, as its last character is not "]", so the substr below
                // has at least two characters to strip.
                if (line.back() != ']') Fail("bad key line");
                key = &root;
                // Each key line holds a full path from the root, not one relative to the line
                // before. Missing parents are created on the way, and a repeated path continues
                // the same key.
                for (const std::string& name : KeyPath(line.substr(1, line.size() - 2)))
                    key = &key->Sub(name);
                continue;
            }
            if (!key) Fail("value outside a key");
            ParseValue(line, *key);
        }
        if (!headerSeen && !text_.empty()) Fail("unknown format");
        // Empty text, which Snapshot and Update pass for a missing file, skips the loop and gives
        // an empty root.
        return std::move(root).Finish();
    }

private:
    [[noreturn]] void Fail(const std::string& what) const
    {
        throw ERegistryException("Registry hive '" + file_ + "' is damaged at line " +
                                 std::to_string(lineNo_) + " (" + what + ").");
    }

    std::string Unescape(std::string_view s) const
    {
        std::string out;
        out.reserve(s.size());
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%') {
                // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails.
                // "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
                if (i + 2 >= s.size()) Fail("bad escape");
                const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
                if (hi < 0 || lo < 0) Fail("bad escape");
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the loop's own increment skips the percent sign.
                i += 2;
            } else if (s[i] == '"' || static_cast<unsigned char>(s[i]) < 32) {
                Fail("unescaped character");
            } else {
                out += s[i];
            }
        }
        return out;
    }

    std::vector<std::string> KeyPath(std::string_view s) const
    {
        std::vector<std::string> names;
        if (s.empty()) return names;
        size_t start = 0;
        while (true) {
            const size_t bs = s.find('\\', start);
            const std::string_view part =
                s.substr(start, bs == std::string_view::npos ? std::string_view::npos : bs - start);
            if (part.empty()) Fail("empty key name");
            // Checked before the name is added, so exactly kMaxKeyDepth levels still pass.
            // EnsureKey applies the same limit, which keeps a tree built through it readable.
            if (names.size() == kMaxKeyDepth)
                Fail("keys nested deeper than " + std::to_string(kMaxKeyDepth) + " levels");
            // Unescaping follows the split, so an escaped backslash stays part of its name:
            // "A%5cB" is one key, not B below A.
            names.push_back(Unescape(part));
            if (bs == std::string_view::npos) break;
            start = bs + 1;
        }
        return names;
    }

    // Reads a quoted, escaped text at s[pos]; pos moves past the closing quote.
    std::string Quoted(std::string_view s, size_t& pos) const
    {
        if (pos >= s.size() || s[pos] != '"') Fail("quote expected");
        // The next quote is the closing one, since a quote inside the text is written as %22.
        const size_t close = s.find('"', pos + 1);
        if (close == std::string_view::npos) Fail("unterminated text");
        std::string out = Unescape(s.substr(pos + 1, close - pos - 1));
        pos = close + 1;
        return out;
    }

    uint64_t HexNumber(std::string_view s, size_t digits) const
    {
        // The exact length also prevents overflow: the longest number asked for, 16 digits, just
        // fills 64 bits.
        if (s.size() != digits) Fail("bad number");
        uint64_t v = 0;
        for (const char c : s) {
            const int d = HexDigit(c);
            if (d < 0) Fail("bad number");
            v = v * 16 + static_cast<uint64_t>(d);
        }
        return v;
    }

    void ParseValue(std::string_view line, ParsedKey& key) const
    {
        size_t pos = 0;
        std::string name = Quoted(line, pos);
        if (pos >= line.size() || line[pos] != '=') Fail("'=' expected");
        ++pos;
        // The search starts after the "=", so a colon in the value name does no harm; colons in
        // the data come later than the first one found.
        const size_t colon = line.find(':', pos);
        if (colon == std::string_view::npos) Fail("type expected");
        const std::string_view type = line.substr(pos, colon - pos);
        const std::string_view rest = line.substr(colon + 1);
        uint32_t t = REG_NONE;
        std::string data;
        auto quotedRest = [&]() {
            size_t p = 0;
            std::string d = Quoted(rest, p);
            if (p != rest.size()) Fail("text after value");
            return d;
        };
        if (type == "sz") {
            t = REG_SZ;
            data = quotedRest();
        } else if (type == "expand") {
            t = REG_EXPAND_SZ;
            data = quotedRest();
        } else if (type == "bin") {
            t = REG_BINARY;
            data = quotedRest();
        } else if (type == "dword") {
            t = REG_DWORD;
            // The bytes are stored lowest first whatever the machine's own order: 00000102 becomes
            // 02 01 00 00.
            const auto v = static_cast<uint32_t>(HexNumber(rest, 8));
            for (int i = 0; i < 4; ++i)
                data += static_cast<char>((v >> (8 * i)) & 0xFF);
        } else if (type == "qword") {
            t = REG_QWORD;
            const uint64_t v = HexNumber(rest, 16);
            for (int i = 0; i < 8; ++i)
                data += static_cast<char>((v >> (8 * i)) & 0xFF);
        } else if (type.size() > 6 && type.substr(0, 5) == "type(" && type.back() == ')') {
            // Strips "type(" and ")", six characters in all: "type(77)" has size 8, which leaves
            // the two characters "77".
            const std::string_view num = type.substr(5, type.size() - 6);
            // At most ten digits keep strtoull far from its own overflow; the test against
            // 0xFFFFFFFF then enforces the 32-bit range.
            if (num.empty() || num.size() > 10 ||
                !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
                Fail("bad type");
            const uint64_t n = std::strtoull(std::string(num).c_str(), nullptr, 10);
            if (n > 0xFFFFFFFFu) Fail("bad type");
            t = static_cast<uint32_t>(n);
            data = quotedRest();
        } else {
            Fail("unknown type");
        }
        // The first of two values with one name wins.
        if (key.ValueNames.insert(FoldCase(name)).second)
            key.Node.Values.push_back(RegValue{std::move(name), t, std::move(data)});
    }

    std::string_view text_;
    std::string file_;
    int lineNo_ = 0;
};

uint64_t LittleEndian(const std::string& data)
{
    // Walks from the last byte to the first, so 02 01 00 00 gives 0x102. The callers pass 4 or 8
    // bytes; with more, the highest would be shifted out.
    uint64_t v = 0;
    for (size_t i = data.size(); i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(data[i]);
    return v;
}

std::string Hex(uint64_t v, int digits)
{
    char buf[24];
    // Zero-padded because HexNumber demands the exact number of digits; 16 digits and the
    // terminator fit the buffer.
    std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

// The lines of one key (none for a key that only holds subkeys).
void SerializeKeyLines(const RegKeyNode& key, const std::string& path, std::string& out)
{
    // A key without values needs a line of its own only if it has no subkeys, or it would vanish
    // at the next reading. Other parents are recreated from the paths of their subkeys. An empty
    // root writes nothing.
    if (!key.Values.empty() || (key.SubKeys.empty() && !path.empty())) {
        out += '[';
        out += path;
        out += "]\n";
        for (const RegValue& v : key.Values) {
            out += '"';
            out += Escape(v.Name, false);
            out += "\"=";
            // The number forms need the exact size. A REG_DWORD holding, say, 3 bytes is written
            // in the "type(n)" form instead, which keeps both its type and its bytes.
            const bool fixed4 = v.Type == REG_DWORD && v.Data.size() == 4;
            const bool fixed8 = v.Type == REG_QWORD && v.Data.size() == 8;
            if (v.Type == REG_SZ)
                out += "sz:\"" + Escape(v.Data, false) + '"';
            else if (v.Type == REG_EXPAND_SZ)
                out += "expand:\"" + Escape(v.Data, false) + '"';
            else if (v.Type == REG_BINARY)
                out += "bin:\"" + Escape(v.Data, false) + '"';
            else if (fixed4)
                out += "dword:" + Hex(LittleEndian(v.Data), 8);
            else if (fixed8)
                out += "qword:" + Hex(LittleEndian(v.Data), 16);
            else
                out += "type(" + std::to_string(v.Type) + "):\"" + Escape(v.Data, false) + '"';
            out += '\n';
        }
    }
}

// Every key below root in depth-first order, with an explicit stack and one path buffer.
void SerializeTree(const RegKeyNode& root, std::string& out)
{
    // Next is the index of the subkey to visit next; PathLength is the length of this node's own
    // path in the shared buffer.
    struct Frame {
        const RegKeyNode* Node;
        size_t Next;
        size_t PathLength;
    };
    std::string path;
    std::vector<Frame> stack;
    SerializeKeyLines(root, path, out);
    stack.push_back(Frame{&root, 0, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.Next == top.Node->SubKeys.size()) {
            stack.pop_back();
            continue;
        }
        // Refers into the tree, not the stack, so it survives the push_back below, which may move
        // the frames and leave top dangling. Next must therefore advance before the push.
        const RegKeyNode& sub = top.Node->SubKeys[top.Next++];
        // Cuts the buffer back to the parent's path: after "A\B\C", the next subkey D of A resizes
        // it to "A" and builds "A\D".
        path.resize(top.PathLength);
        if (!path.empty()) path += '\\';
        path += Escape(sub.Name, true);
        SerializeKeyLines(sub, path, out);
        stack.push_back(Frame{&sub, 0, path.size()});
    }
}

std::filesystem::path EnvFolder(const char* name)
{
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset; the empty path tells HiveFolder to use its
    // default.
    if (v && *v) return v;
    return {};
}

// Nearest existing folder at or above p.
std::filesystem::path ExistingAncestor(std::filesystem::path p)
{
    std::error_code ec;
    while (!p.empty() && !std::filesystem::exists(p, ec)) {
        const auto parent = p.parent_path();
        // The root folder is its own parent, so without this test the loop might not end.
        if (parent == p) break;
        p = parent;
    }
    // A relative path with no existing part ends up empty, which stands for the current folder.
    return p.empty() ? std::filesystem::path(".") : p;
}

} // namespace

// The pointer goes into a vector: adding or removing a sibling key may invalidate it.
RegKeyNode* RegKeyNode::FindSubKey(std::string_view name)
{
    const size_t i = LowerBound(SubKeys, name);
    return (i < SubKeys.size() && SameTextFolded(SubKeys[i].Name, name)) ? &SubKeys[i] : nullptr;
}

const RegKeyNode* RegKeyNode::FindSubKey(std::string_view name) const
{
    // Casting const away is sound because the other overload only searches.
    return const_cast<RegKeyNode*>(this)->FindSubKey(name);
}

RegKeyNode& RegKeyNode::EnsureSubKey(std::string_view name)
{
    // Inserting at the found index keeps the order LowerBound relies on. An existing key keeps its
    // spelling, and the returned reference lasts until the siblings change.
    const size_t i = LowerBound(SubKeys, name);
    if (i < SubKeys.size() && SameTextFolded(SubKeys[i].Name, name)) return SubKeys[i];
    RegKeyNode node;
    node.Name = std::string(name);
    return *SubKeys.insert(SubKeys.begin() + static_cast<std::ptrdiff_t>(i), std::move(node));
}

bool RegKeyNode::RemoveSubKey(std::string_view name)
{
    const size_t i = LowerBound(SubKeys, name);
    if (i >= SubKeys.size() || !SameTextFolded(SubKeys[i].Name, name)) return false;
    SubKeys.erase(SubKeys.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

RegValue* RegKeyNode::FindValue(std::string_view name)
{
    // A linear search, since values stay in creation order and are not sorted.
    for (RegValue& v : Values)
        if (SameTextFolded(v.Name, name)) return &v;
    return nullptr;
}

const RegValue* RegKeyNode::FindValue(std::string_view name) const
{
    return const_cast<RegKeyNode*>(this)->FindValue(name);
}

void RegKeyNode::SetValue(std::string_view name, uint32_t type, std::string data)
{
    if (RegValue* v = FindValue(name)) {
        // Overwriting keeps the value's position and the first spelling of its name; only type and
        // data change.
        v->Type = type;
        v->Data = std::move(data);
        return;
    }
    Values.push_back(RegValue{std::string(name), type, std::move(data)});
}

bool RegKeyNode::RemoveValue(std::string_view name)
{
    for (auto it = Values.begin(); it != Values.end(); ++it) {
        if (SameTextFolded(it->Name, name)) {
            Values.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::string> SplitKeyPath(std::string_view path)
{
    // Outer backslashes do not count: "\Software\Kastelo\" gives {"Software", "Kastelo"}, and "\"
    // gives an empty list, which FindKey and EnsureKey take as the root. An empty name in the
    // middle raises.
    while (!path.empty() && path.front() == '\\')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    std::vector<std::string> names;
    if (path.empty()) return names;
    size_t start = 0;
    while (true) {
        const size_t bs = path.find('\\', start);
        const std::string_view part =
            path.substr(start, bs == std::string_view::npos ? std::string_view::npos : bs - start);
        if (part.empty()) throw ERegistryException("Invalid registry key path '" + std::string(path) + "'");
        names.emplace_back(part);
        if (bs == std::string_view::npos) break;
        start = bs + 1;
    }
    return names;
}

const RegKeyNode* FindKey(const RegKeyNode& root, const std::vector<std::string>& path)
{
    const RegKeyNode* k = &root;
    for (const std::string& n : path) {
        k = k->FindSubKey(n);
        if (!k) return nullptr;
    }
    return k;
}

RegKeyNode* FindKey(RegKeyNode& root, const std::vector<std::string>& path)
{
    // The cast to const picks the other overload; without it this function would call itself
    // forever.
    return const_cast<RegKeyNode*>(FindKey(static_cast<const RegKeyNode&>(root), path));
}

RegKeyNode& EnsureKey(RegKeyNode& root, const std::vector<std::string>& path)
{
    // Tested before the first key is made, so a refused path leaves the tree as it was.
    if (path.size() > kMaxKeyDepth)
        throw ERegistryException("A registry key cannot be nested deeper than " +
                                 std::to_string(kMaxKeyDepth) + " levels.");
    RegKeyNode* k = &root;
    for (const std::string& n : path)
        k = &k->EnsureSubKey(n);
    return *k;
}

std::string SerializeHive(const RegKeyNode& root)
{
    // Equal trees give equal text, which Update relies on to detect that nothing changed.
    std::string out(kHeader);
    out += '\n';
    SerializeTree(root, out);
    return out;
}

RegKeyNode ParseHive(std::string_view text, const std::string& fileName)
{
    return HiveParser(text, fileName).Parse();
}

std::filesystem::path HiveFolder(HiveKind kind)
{
    switch (kind) {
    case HiveKind::CurrentUser: {
        if (auto p = EnvFolder("KASTELO_HKCU_DIR"); !p.empty()) return p;
        // Without a home folder there is no place for it: never a shared folder.
        const std::string base = UserConfigFolder();
        // An empty folder is a valid answer: Snapshot then shows an empty hive, while Update
        // raises.
        if (base.empty()) return {};
        return std::filesystem::path(base) / "kastelo" / "registry";
    }
    case HiveKind::LocalMachine:
        if (auto p = EnvFolder("KASTELO_HKLM_DIR"); !p.empty()) return p;
        return "/etc/kastelo/registry";
    case HiveKind::UserPolicies:
        if (auto p = EnvFolder("KASTELO_HKCU_POLICY_DIR"); !p.empty()) return p;
        return std::filesystem::path("/etc/kastelo/policies") / std::to_string(::getuid());
    }
    return {};
}

TRegistryHive::TRegistryHive(std::filesystem::path folder, unsigned newFolderMode, unsigned newFileMode)
    : folder_(std::move(folder)), folderMode_(newFolderMode), fileMode_(newFileMode)
{
}

// False means only that the file does not exist. Other failures raise, so that Update cannot
// mistake an unreadable hive for an empty one and write over it. O_NOFOLLOW refuses a symbolic
// link as the file itself.
bool TRegistryHive::ReadFileText(std::string& text) const
{
    const std::filesystem::path file = FileName();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw ERegistryException("Cannot read registry hive '" + file.string() +
                                 "': " + std::strerror(errno));
    }
    struct stat st {
    };
    // Examines the open descriptor rather than the path, so the check concerns the very file that
    // is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ERegistryException("Cannot read registry hive '" + file.string() + "': not a regular file");
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        throw ERegistryException("Registry hive '" + file.string() + "' is too large.");
    }
    text.clear();
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, as close may change errno.
            const int e = errno;
            ::close(fd);
            throw ERegistryException("Cannot read registry hive '" + file.string() +
                                     "': " + std::strerror(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // The file can grow after fstat, so the limit is applied to the bytes really read too.
        if (text.size() > kMaxFileSize) {
            ::close(fd);
            throw ERegistryException("Registry hive '" + file.string() + "' is too large.");
        }
    }
    ::close(fd);
    return true;
}

std::shared_ptr<const RegKeyNode> TRegistryHive::Load(const std::string& text)
{
    // Compares the full text, so a change by another process is noticed without relying on file
    // times. Callers hold mutex_. If parsing throws, the old cache remains; trees already handed
    // out are const and outlive a replaced cache.
    if (cached_ && text == cachedText_) return cached_;
    auto node = std::make_shared<const RegKeyNode>(ParseHive(text, FileName().string()));
    cachedText_ = text;
    cached_ = node;
    return node;
}

std::shared_ptr<const RegKeyNode> TRegistryHive::Snapshot()
{
    std::lock_guard<std::mutex> g(mutex_);
    std::string text;
    // An ignored hive or one without a folder reads as empty, with no access to the disk.
    if (ignored_ || folder_.empty()) return Load(text);
    CheckFolder();
    if (!ReadFileText(text)) text.clear();
    return Load(text);
}

void TRegistryHive::WriteFileText(const std::string& text) const
{
    TFileReplaceOptions options;
    options.NewFileMode = fileMode_;
    try {
        ReplaceFileContents(FileName().string(), text, options);
    } catch (const EFileReplaceError& e) {
        // Translated so that callers of Update meet a registry error here instead of one from the
        // file layer.
        throw ERegistryException("Cannot write registry hive '" + FileName().string() +
                                 "': " + std::strerror(e.Errno()));
    }
}

void TRegistryHive::CheckFolder() const
{
    if (folder_.empty())
        throw ERegistryException("There is no folder for the per-user registry: HOME is not set and the user "
                                 "has no home folder.");
    if (!private_) return;
    try {
        CheckPrivateFolder(folder_.string());
    } catch (const EPrivateFolderError& e) {
        throw ERegistryException("Registry hive '" + folder_.string() + "' is refused: " + e.Message());
    }
}

void TRegistryHive::Update(const std::function<void(RegKeyNode&)>& change)
{
    if (ignored_) throw ERegistryException("Registry hive '" + folder_.string() + "' is read-only.");
    // The mutex orders threads sharing this object; the file lock below does so between processes.
    // Both are held until the return, across reading, changing and writing.
    std::lock_guard<std::mutex> g(mutex_);
    if (folder_.empty()) CheckFolder();
    std::error_code ec;
    if (private_) {
        try {
            ForcePrivateFolder(std::filesystem::absolute(folder_).string());
        } catch (const EPrivateFolderError& e) {
            throw ERegistryException("Registry hive '" + folder_.string() + "' is refused: " + e.Message());
        }
    } else if (!std::filesystem::exists(folder_, ec)) {
        // Creation is subject to the umask, so the mode is set by chmod afterwards. That reaches
        // the last folder only; parents made on the way keep their default permissions.
        std::filesystem::create_directories(folder_, ec);
        if (ec)
            throw ERegistryException("Cannot create registry hive '" + folder_.string() +
                                     "': " + ec.message());
        ::chmod(folder_.c_str(), static_cast<mode_t>(folderMode_));
    }
    // The lock has a file of its own, apart from the hive file that WriteFileText replaces.
    const std::filesystem::path lockFile = folder_ / kLockName;
    const TFileLock lock(lockFile.c_str(), O_RDWR | O_CREAT, [&](bool, int Error) {
        throw ERegistryException("Cannot lock registry hive '" + folder_.string() +
                                 "': " + std::strerror(Error));
    });
    std::string text;
    if (!ReadFileText(text)) text.clear();
    // A copy, because the cached tree may be shared with snapshots. If change throws, neither the
    // file nor the cache is touched.
    RegKeyNode root = *Load(text);
    change(root);
    std::string out = SerializeHive(root);
    // Nothing is written when the text stays the same, or when an absent hive would still be
    // empty, so deleting from a hive that does not exist creates no file.
    if (out == text || (text.empty() && root == RegKeyNode{})) return;
    WriteFileText(out);
    // The cache is renewed only after the write succeeded. The next Snapshot that reads this same
    // text then needs no parsing.
    cachedText_ = std::move(out);
    cached_ = std::make_shared<const RegKeyNode>(std::move(root));
}

bool TRegistryHive::CanWrite() const
{
    if (ignored_ || folder_.empty()) return false;
    // Asks without creating anything. If only /etc exists of /etc/kastelo/registry, /etc is
    // tested: making an entry there needs both write and search permission.
    const std::filesystem::path at = ExistingAncestor(folder_);
    if (::access(at.c_str(), W_OK | X_OK) != 0) return false;
    std::error_code ec;
    if (at == folder_) {
        // Update opens the lock file for reading and writing, so an existing one must allow both.
        const auto lock = folder_ / kLockName;
        if (std::filesystem::exists(lock, ec) && ::access(lock.c_str(), R_OK | W_OK) != 0) return false;
    }
    return true;
}

std::shared_ptr<TRegistryHive> HiveAt(HiveKind kind)
{
    static std::mutex m;
    static std::map<std::pair<int, std::string>, std::shared_ptr<TRegistryHive>> hives;
    const std::filesystem::path folder = HiveFolder(kind);
    std::lock_guard<std::mutex> g(m);
    // The folder is part of the key, so a changed environment variable leads to another object and
    // not to one with a stale path.
    auto& slot = hives[{static_cast<int>(kind), folder.string()}];
    if (!slot) {
        const bool user = kind == HiveKind::CurrentUser;
        slot = std::make_shared<TRegistryHive>(folder, user ? 0700u : 0755u, user ? 0600u : 0644u);
        slot->SetPrivate(user);
    }
    // Decided at each call, not just on creation, so a change of the folder's permissions takes
    // effect at the next HiveAt. Root is exempt, as it can usually write everywhere. An ignored
    // hive reads as empty and refuses updates.
    if (kind == HiveKind::UserPolicies && !std::getenv("KASTELO_HKCU_POLICY_DIR")) {
        // Policies that the user could rewrite are no policies.
        slot->SetIgnored(::geteuid() != 0 && ::access(folder.c_str(), W_OK) == 0);
    }
    return slot;
}

} // namespace kastelo

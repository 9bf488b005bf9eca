/*
 * Gives the peer a Windows-like file area inside one folder of the real disk, and saves and
 * restores the model's tables there. The server methods take the model's lock, and those for
 * listing, backup and restore require the system administrator right. Server paths go through
 * Resolve, which maps a drive and its parts below the root; the callers then check what lies at
 * the place found. An image is a magic line, a table count and length-prefixed blocks. A restore
 * reads every packet before it replaces the first table, so a damaged file changes nothing.
 */
#include "tests/peer/PeerBackup.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "core/common/StrUtils.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/FileReplace.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

namespace
{

// ReadImage compares the whole line, newline included. A changed layout needs a changed line, or
// older files would be read by the new rules.
constexpr std::string_view kMagic = "KASTELO-PEER-BACKUP 1\n";
// A backup larger than this is not read (the model lives in memory).
constexpr uint64_t kMaxBackupBytes = 256ull << 20;

bool IsDriveName(const std::string& s)
{
    // The cast matters: isalpha is undefined for a negative char, which a byte above 127 can be.
    return s.size() == 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// A name part of a server path: never a way out of its folder.
bool ValidPart(const std::string& s, bool pattern)
{
    // Empty parts come from doubled or trailing backslashes, as the split keeps them: "C:\Backup\"
    // ends in one and is refused.
    if (s.empty() || s == "." || s == "..") return false;
    for (unsigned char c : s) {
        // A "/" would be a separator on the host and add a level unseen. The backslash needs no
        // test, since the path was split at it.
        if (c < 0x20 || c == '/' || c == '<' || c == '>' || c == ':' || c == '"' || c == '|') return false;
        if (!pattern && (c == '?' || c == '*')) return false;
    }
    return true;
}

// A Windows mask: "*" any run, "?" one character, letters in any case.
bool MatchMask(std::string_view mask, std::string_view name)
{
    // star is the place of the last "*" seen and resume the place in the name where its run ends
    // for now.
    size_t m = 0, n = 0, star = std::string_view::npos, resume = 0;
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || same(mask[m], name[n]))) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == '*') {
            star = m++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // A mismatch after a "*" lets its run take one more character and tries the rest
            // again. With "*.bak" and "a.b.bak" the first dot fails at the third character of
            // ".bak", and the run grows until it is "a.b".
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which may stand for nothing, can remain: "a*" matches
    // "a", "a?" does not.
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

bool IsPlainDir(const std::filesystem::path& p)
{
    // lstat looks at the entry itself, so a link to a folder does not count as a folder.
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lowest byte first whatever the host's own order: 258 is written as 02 01 and six zero bytes.
void PutU64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool GetU64(std::string_view& in, uint64_t& v)
{
    if (in.size() < 8) return false;
    v = 0;
    // Without the unsigned cast a byte above 127 could widen to a negative number and set all the
    // higher bits.
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(static_cast<unsigned char>(in[static_cast<size_t>(i)])) << (8 * i);
    in.remove_prefix(8);
    return true;
}

// The block is a view into the caller's bytes, not a copy, and is valid only as long as they are.
bool GetBlock(std::string_view& in, std::string_view& block)
{
    uint64_t n = 0;
    if (!GetU64(in, n) || n > in.size()) return false; // the length never runs past the bytes
    block = in.substr(0, static_cast<size_t>(n));
    in.remove_prefix(static_cast<size_t>(n));
    return true;
}

} // namespace

TPeerBackup::TPeerBackup(TPeerModel& model) : model_(model)
{
    if (const char* r = std::getenv(RootVariable); r && *r) {
        std::error_code ec;
        // Accepts a root that does not exist yet and resolves links in the part that does. On an
        // error the root is cleared, so an empty root is the one sign of having no file area.
        root_ = std::filesystem::weakly_canonical(r, ec);
        if (ec) root_.clear();
    }
    AddMethods();
}

std::vector<std::string> TPeerBackup::Drives() const
{
    std::vector<std::string> out;
    if (root_.empty()) return out;
    std::error_code ec;
    // Made on each call, so the backup folder is back even if it was removed in between. A failure
    // is not raised.
    std::filesystem::create_directories(root_ / "C:" / "Backup", ec); // BackupFolder
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
        const std::string name = e.path().filename().string();
        if (IsDriveName(name) && IsPlainDir(e.path())) out.push_back(name);
    }
    // The directory iterator gives no fixed order.
    std::sort(out.begin(), out.end());
    return out;
}

std::filesystem::path TPeerBackup::Resolve(const std::string& serverPath, bool pattern) const
{
    const auto refuse = [&] { return EPeerError(Format(InvalidPathMessage, {serverPath})); };
    if (root_.empty()) throw EPeerError(NoFileAreaMessage);
    const auto parts = SplitKeepingEmpty(serverPath, "\\");
    std::filesystem::path p;
    // The drive is matched in any case and takes its spelling on disk, while the other parts stay
    // as written: "c:\Backup\x" becomes C:/Backup/x below the root.
    const auto drives = Drives();
    for (const auto& d : drives)
        if (SameText(d, parts[0])) p = root_ / d;
    if (p.empty()) throw refuse();
    for (size_t i = 1; i < parts.size(); ++i) {
        // Wildcards may stand in the last part only, as the folders above it must be exact names.
        const bool last = i + 1 == parts.size();
        if (!ValidPart(parts[i], pattern && last)) throw refuse();
        p /= parts[i];
    }
    // Nothing here says that the path exists, or that it has more than a drive; callers check
    // both.
    return p;
}

Variant TPeerBackup::List(const std::string& serverPath) const
{
    const auto parts = SplitKeepingEmpty(serverPath, "\\");
    std::vector<Variant> out;
    // The last part serves as the mask, so a bare "C:" has nothing to list; "C:\*" lists the
    // drive.
    if (parts.size() < 2) return ngVarArray(out);
    const std::filesystem::path path = Resolve(serverPath, true);
    const std::filesystem::path folder = path.parent_path();
    const std::string mask = path.filename().string();
    const bool wildcards = mask.find_first_of("*?") != std::string::npos;
    // Every folder on the way is a folder of its own, not a link to elsewhere.
    for (std::filesystem::path f = folder; f != root_ && f.has_relative_path(); f = f.parent_path())
        if (!IsPlainDir(f)) return ngVarArray(out);
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        entries.push_back(e);
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        struct stat st;
        // The entry may have gone since the folder was read.
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        // A mask lists every folder (so that the browser can go down) and the matching files; a
        // plain name lists that entry alone.
        if (!(wildcards && S_ISDIR(st.st_mode)) && !MatchMask(mask, name)) continue;
        int32_t attributes = 0;
        int64_t size = 0;
        if (S_ISDIR(st.st_mode)) {
            attributes = FolderAttribute;
        } else if (S_ISREG(st.st_mode)) {
            attributes = ArchiveAttribute | ((st.st_mode & S_IWUSR) ? 0 : ReadOnlyAttribute);
            // Attributes set through Peer.Files.SetAttributes replace the computed ones entirely.
            // Both sides use the resolved path as the key.
            if (auto a = attributes_.find(e.path().string()); a != attributes_.end()) attributes = a->second;
            size = st.st_size;
        } else {
            continue; // links, devices, sockets: not the server's files
        }
        out.push_back(ngVarArray({Variant(name), Variant(attributes), Variant(size)}));
    }
    return ngVarArray(out);
}

std::string TPeerBackup::Image() const
{
    std::string out(kMagic);
    PutU64(out, model_.Tables().size()); // a file cut short at a table's end is still refused
    for (TClientDataSet* t : model_.Tables()) {
        const std::vector<uint8_t> bytes = t->SavePacket().Write();
        PutU64(out, t->Name.size());
        out += t->Name;
        PutU64(out, bytes.size());
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return out;
}

bool TPeerBackup::ReadImage(std::string_view in, std::vector<std::pair<std::string, std::string>>& blocks)
{
    blocks.clear();
    // substr shortens itself on a short input, so a file smaller than the magic line just compares
    // unequal.
    if (in.substr(0, kMagic.size()) != kMagic) return false;
    in.remove_prefix(kMagic.size());
    uint64_t count = 0;
    if (!GetU64(in, count)) return false;
    // The count comes from the file and reserves no memory; one that is too large fails at the
    // first missing block.
    for (uint64_t i = 0; i < count; ++i) {
        std::string_view name, packet;
        if (!GetBlock(in, name) || !GetBlock(in, packet)) return false;
        blocks.emplace_back(std::string(name), std::string(packet));
    }
    // Bytes left after the last table also make the image invalid.
    return in.empty();
}

void TPeerBackup::Load(const std::string& bytes, const std::string& shownName)
{
    const EPeerError damaged(Format(DamagedBackupMessage, {shownName}));
    std::vector<std::pair<std::string, std::string>> blocks;
    if (!ReadImage(bytes, blocks)) throw damaged;
    // Every packet is read before any table changes.
    std::vector<std::pair<TClientDataSet*, TDataPacket>> read;
    for (const auto& [name, packet] : blocks) {
        TClientDataSet* table = nullptr;
        for (TClientDataSet* t : model_.Tables())
            if (t->Name == name) table = t;
        if (!table) continue; // a table this stand-in no longer has
        try {
            read.emplace_back(table, TDataPacket::Read(packet));
        } catch (const std::exception&) {
            throw damaged;
        }
    }
    // Only tables named in the image are replaced; the others keep their rows.
    for (auto& [table, packet] : read) {
        table->Close();
        table->LoadPacket(std::move(packet));
        table->SetLogChanges(false);
    }
}

void TPeerBackup::AddMethods()
{
    TPeerServer& s = model_.Server();
    // Returns the user's name for the audit entry. The empty database name asks for the general
    // right.
    auto requireAdmin = [this](TPeerConnection& c) {
        const std::string user = model_.UserOf(c);
        if (!model_.HasRight(user, "", urSysAdmin, "")) throw EPeerError(TPeerModel::NoPermissionMessage);
        return user;
    };
    s.AddMethod("GetDirList", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "GetDirList");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        requireAdmin(c);
        // Without a path the answer is plain drive names; with one it is rows of name, attributes
        // and size.
        if (p[0].IsNull() || p[0].IsEmpty()) {
            std::vector<Variant> out;
            for (const auto& d : Drives())
                out.push_back(Variant(d));
            return ngVarArray(out);
        }
        return List(ParamStr(p, 0));
    });
    s.AddMethod("Peer.Files.SetAttributes", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 2, "Peer.Files.SetAttributes");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        // The folder bit is masked out, so a file cannot be listed as a folder. The file need not
        // exist yet.
        attributes_[Resolve(ParamStr(p, 0), false).string()] = VarToInt(p[1]) & ~FolderAttribute;
        return Variant::Null();
    });
    s.AddMethod("GetBackupPath", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>&) {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        requireAdmin(c);
        Drives(); // makes the folder
        return Variant(std::string(BackupFolder));
    });
    s.AddMethod("Backup", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "Backup");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string user = requireAdmin(c);
        const std::string path = ParamStr(p, 0);
        const auto file = Resolve(path, false);
        if (SplitKeepingEmpty(path, "\\").size() < 2 || !IsPlainDir(file.parent_path()))
            throw EPeerError(Format(InvalidPathMessage, {path}));
        struct stat st;
        // A missing target is fine and a regular file is replaced, but a folder or a link is
        // refused.
        if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw EPeerError(Format(InvalidPathMessage, {path}));
        ReplaceFileContents(file.string(), Image());
        // Comes after the image is written, so the backup does not hold its own entry, and a
        // failed write leaves none.
        model_.Audit(user, 10, 0, {}, {}, "Backup", path);
        return Variant::Null();
    });
    s.AddMethod("Restore", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "Restore");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string user = requireAdmin(c);
        const std::string path = ParamStr(p, 0);
        const auto file = Resolve(path, false);
        struct stat st;
        if (SplitKeepingEmpty(path, "\\").size() < 2 || !IsPlainDir(file.parent_path()) ||
            ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw EPeerError(Format(FileNotFoundMessage, {path}));
        // Checked before the read, so an oversized file never gets into memory.
        if (static_cast<uint64_t>(st.st_size) > kMaxBackupBytes)
            throw EPeerError(Format(DamagedBackupMessage, {path}));
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) throw EPeerError(Format(FileNotFoundMessage, {path}));
        // Throws on a damaged image, and then the steps below do not run: undo data and log stay
        // as they were.
        Load(bytes, path);
        model_.ForgetUndo();
        model_.KeepData();
        // Written last, as an entry made before the load could be replaced along with the tables.
        model_.Audit(user, 11, 0, {}, {}, "Restore", path);
        return Variant::Null();
    });
}

} // namespace kastelo::peer

/*
 * Supports moving objects and files by clipboard or drag and drop. TDataTransfer turns server file
 * names into distinct paths in its own folder, and later wipes the files recorded as written
 * there. TTransferMimeData advertises those paths as a file list but runs the extraction callback
 * only when a target reads the list. The free functions clean up names and read the transfer text
 * and the preferred effect from foreign or own data.
 */
#include "client/main/DataTransfer.h"

#include <QUrl>
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/common/FileUtils.h"

namespace kastelo
{

namespace fs = std::filesystem;

// Collects the elements to keep and builds a new array from them. A value that is not an array is
// left as it is.
void RemoveArrayItem(Variant& Array, const Variant& Value)
{
    if (!Array.IsArray()) return;
    std::vector<Variant> kept;
    const int32_t low = VarArrayLowBound(Array, 1), high = VarArrayHighBound(Array, 1);
    for (int32_t i = low; i <= high; ++i) {
        Variant item = Array.GetElement({i});
        if (!VarSameValue(item, Value)) kept.push_back(std::move(item));
    }
    Array = VarArrayOf(std::move(kept));
}

// Works in a fixed order: folders, drive prefix, reserved characters, outer blanks and dots,
// device names, length. For example "C:\dir\a?.txt. " becomes "a?.txt. ", then "a_.txt. " and
// finally "a_.txt".
std::string SafeFileBaseName(const std::string& Name)
{
    // The last part after either separator, without a drive prefix.
    std::string base = Name;
    const size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    if (base.size() >= 2 && base[1] == ':' && std::isalpha(static_cast<unsigned char>(base[0])))
        base = base.substr(2);
    std::string out;
    for (unsigned char ch : base) {
        if (ch < 0x20 || ch == 0x7F ||
            std::string_view("<>:\"|?*").find(static_cast<char>(ch)) != std::string_view::npos)
            out += '_';
        else
            out += static_cast<char>(ch);
    }
    // Trailing dots and blanks, and names made only of dots, name nothing safely.
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    while (!out.empty() && out.front() == ' ')
        out.erase(out.begin());
    // Reached for an empty name and for names such as "..", of which trimming leaves nothing.
    if (out.empty()) return "file";
    // Device names stay reserved whatever the extension.
    std::string stem = out.substr(0, out.find('.'));
    for (auto& ch : stem)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    static const char* devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    // The check uses the upper-cased part before the first dot, so "nul.txt" is returned as
    // "_nul.txt".
    for (const char* d : devices)
        if (stem == d) return "_" + out;
    // At most 255 bytes, cut at a character boundary.
    if (out.size() > 255) {
        // out[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut
        // moves back to the start of that character: a two-byte character at positions 254 and 255
        // gives a cut of 254 and is dropped whole.
        size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

// Used holds lower-cased keys, not the names themselves, so entries put in by other means must be
// lower-case as well. With "a.txt" in it, "A.txt" becomes "A (2).txt".
std::string UniqueFileName(const std::string& Name, std::set<std::string>& Used)
{
    auto key = [](std::string s) {
        for (auto& ch : s)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    std::string name = Name;
    if (Used.count(key(name))) {
        const size_t dot = Name.find_last_of('.');
        // A leading dot does not start an extension: a second ".cfg" becomes ".cfg (2)".
        const bool hasExt = dot != std::string::npos && dot > 0;
        const std::string stem = hasExt ? Name.substr(0, dot) : Name;
        const std::string ext = hasExt ? Name.substr(dot) : std::string();
        for (int n = 2; Used.count(key(name)); ++n)
            name = stem + " (" + std::to_string(n) + ")" + ext;
    }
    Used.insert(key(name));
    return name;
}

int PreferredEffect(const QMimeData& Data)
{
    if (!Data.hasFormat(DropEffectFormat)) return DROPEFFECT_COPY;
    const int e = Data.data(DropEffectFormat).trimmed().toInt();
    // Anything other than a move counts as a copy, including text that is not a number, which
    // toInt turns into 0.
    return e == DROPEFFECT_MOVE ? DROPEFFECT_MOVE : DROPEFFECT_COPY;
}

std::string TransferText(const QMimeData& Data)
{
    if (!Data.hasFormat(TransferFormat)) return {};
    return Data.data(TransferFormat).toStdString();
}

QStringList TTransferMimeData::formats() const
{
    QStringList f = QMimeData::formats();
    // Announces the file list from Files alone, so a target can look at the formats without
    // triggering the extraction.
    if (!Files.empty() && !f.contains(UriListFormat)) f << UriListFormat;
    return f;
}

bool TTransferMimeData::hasFormat(const QString& MimeType) const
{
    return formats().contains(MimeType);
}

QVariant TTransferMimeData::retrieveData(const QString& MimeType, QMetaType Type) const
{
    if (MimeType == UriListFormat && !Files.empty()) {
        // The outcome is remembered either way: after a failure, later requests get nothing and
        // the callback is not run again. Without a callback the files count as ready.
        if (retrieved_ == 0) retrieved_ = !OnRetrieveFiles || OnRetrieveFiles() ? 1 : -1;
        if (retrieved_ < 0) return {};
        QList<QVariant> urls;
        for (const auto& f : Files)
            urls << QUrl::fromLocalFile(QString::fromStdString(f));
        return urls;
    }
    return QMimeData::retrieveData(MimeType, Type);
}

// Resets the used names too, so numbering starts afresh. Written and Folder stay, because
// WipeFiles still needs them.
void TDataTransfer::ClearFiles()
{
    Files.clear();
    FileIds.clear();
    TotalSize = 0;
    used_.clear();
}

// Only plans the path; nothing is created on disk or added to Written. Files and FileIds grow
// together, so equal indexes belong to the same file.
std::string TDataTransfer::AddFile(const std::string& FileId, const std::string& ServerName)
{
    const std::string name = UniqueFileName(SafeFileBaseName(ServerName), used_);
    const std::string path = (fs::path(Folder) / name).string();
    Files.push_back(path);
    FileIds.push_back(FileId);
    return path;
}

// Compares path text without touching the disk. For the folder "/tmp/t", "/tmp/t/a" is inside,
// while "/tmp/t/../x" gives "../x" and the folder itself gives ".", and both are refused.
bool TDataTransfer::InFolder(const std::string& Path) const
{
    if (Folder.empty()) return false;
    const fs::path root = fs::path(Folder).lexically_normal();
    const fs::path rel = fs::path(Path).lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Also runs from the destructor. Clearing Written makes a repeated call harmless for the files,
// and the error-code overloads keep a failing folder check or removal from throwing.
void TDataTransfer::WipeFiles()
{
    for (const auto& f : Written)
        if (InFolder(f)) WipeAndDeleteFile(f, false);
    Written.clear();
    if (!Folder.empty()) {
        std::error_code ec;
        if (fs::is_directory(Folder, ec) && fs::is_empty(Folder, ec)) fs::remove(Folder, ec);
    }
}

} // namespace kastelo

// Attached files of sister databases and the file archive part at the end of the file.
#include "exchange/pwdbase/PwdBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kastelo
{

namespace
{

// Reads the attachment lists of records, locates the contents in the archive at the end of the
// database file and copies them out. Each attachment is registered with the archive as its list is
// loaded; LoadIndex has to run after that, because it deals out index records to the registered
// files in Id order. Afterwards an attachment knows its offset, and each access opens the database
// file anew and moves a decrypting stream to its content. A block holds one attachment, or several
// behind a shared header.
constexpr int64_t kTrailerSize = 14;
// Four bytes of attributes and two 64-bit times, the amount that ReadAttributes consumes.
constexpr int64_t kAttributeRecord = 20;
// Bounds of the index: its compressed and decompressed size and its entry table.
constexpr int64_t kMaxIndexBytes = int64_t(64) << 20;
constexpr uint32_t kIndexEndMarker = 0xFFFFFFFFu;
// FILETIME of 1970-01-01 in 100-ns ticks.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// Assembling the bytes by hand makes the result independent of the host's byte order and
// alignment: 0E 01 00 00 gives 270.
uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Sequential reads of the decompressed index.
class TIndexReader
{
public:
    explicit TIndexReader(SecureBytes Data) : fData(std::move(Data)) {}
    uint32_t U32()
    {
        Need(4);
        const uint32_t v = Le32(&fData[fPos]);
        fPos += 4;
        return v;
    }
    uint16_t U16()
    {
        Need(2);
        const uint16_t v = uint16_t(fData[fPos] | (fData[fPos + 1] << 8));
        fPos += 2;
        return v;
    }

private:
    void Need(std::size_t n)
    {
        // Each read calls Need before it advances, so fPos never passes the size and the unsigned
        // subtraction cannot wrap.
        if (fData.size() - fPos < n) throw EReadError(kStreamReadError);
    }
    SecureBytes fData;
    std::size_t fPos = 0;
};

// Only a complete zlib stream is accepted. Truncated input runs dry, inflate reports Z_BUF_ERROR,
// and the data counts as corrupt.
SecureBytes InflateAll(const SecureBytes& In)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) RaiseCorruptData();
    SecureBytes out;
    uint8_t buf[16384];
    z.next_in = const_cast<uint8_t*>(In.data());
    z.avail_in = uInt(In.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        // Tested after each 16 KiB chunk, so a small input that expands enormously is stopped just
        // past the limit.
        if (int64_t(out.size()) > kMaxIndexBytes) rc = Z_MEM_ERROR;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    WipeMemory(buf, sizeof buf);
    if (rc != Z_STREAM_END) RaiseCorruptData();
    return out;
}

} // namespace

// ---- TPwdFilesList ---------------------------------------------------------------------------

void TPwdFilesList::LoadFromStream(TCryptStream& S, int32_t Count)
{
    fFiles.clear();
    for (int32_t i = 0; i < Count; ++i) {
        fFiles.push_back(std::make_unique<TPwdFileAttach>(fBase, fRecord));
        TPwdFileAttach& a = *fFiles.back();
        // The archive keeps this plain pointer. It survives growth of fFiles because the vector
        // moves only the owning pointers, not the attachments.
        fBase->FilesArchive().Add(&a);
        a.Id = S.ReadGuid(false);
        a.Size = S.ReadInt(false);
        a.StoredSize = S.ReadInt(false);
        a.FileName = S.ReadString(false);
        a.Comment = S.ReadString(false);
        if (fBase->Version() >= 40001) {
            S.BeginBlock();
            S.EndBlock(a.ExtensionRef);
        }
    }
    if (fBase->Version() >= 40001) {
        S.BeginBlock();
        S.EndBlock(fExtRef);
    }
}

// ---- TPwdFilesArchive ------------------------------------------------------------------------

void TPwdFilesArchive::LoadIndex(TStream& File, const std::string& FileName)
{
    // Set back to true only at the very end, so an exception on the way leaves the archive marked
    // as not loaded.
    fLoaded = false;
    const int64_t size = File.Size();
    if (size < kTrailerSize) throw EPwdBaseError(Format(kInvalidDatabaseSignature, {FileName}));
    const int64_t t = size - kTrailerSize;
    File.Seek(t, soBeginning);
    uint8_t trailer[kTrailerSize];
    File.ReadBuffer(trailer, kTrailerSize);
    const TPwdSignature sig = PwdByteSignature();
    if (std::memcmp(trailer, sig.data(), 6) != 0)
        throw EPwdBaseError(Format(kInvalidDatabaseSignature, {FileName}));
    // Both numbers count back from the trailer. In a file of 1014 bytes the trailer starts at
    // 1000; with a = 600 and b = 100 the archive starts at 400 and the compressed index fills 900
    // to 999.
    const int64_t a = Le32(trailer + 6), b = Le32(trailer + 10);
    if (a > t || b > t || b > kMaxIndexBytes) RaiseCorruptData();
    fBase = t - a;
    fEnd = t;
    // The per-file records below carry no Id and are matched by order alone, so this sort must
    // come before they are read.
    std::stable_sort(fFiles.begin(), fFiles.end(),
                     [](const TPwdFileAttach* x, const TPwdFileAttach* y) { return x->Id < y->Id; });

    SecureBytes compressed(static_cast<std::size_t>(b));
    File.Seek(t - b, soBeginning);
    File.ReadBuffer(compressed.data(), b);
    TIndexReader index(InflateAll(compressed));
    struct Entry {
        uint32_t Offset, Reserved, HeaderSize;
    };
    std::vector<Entry> entries;
    for (;;) {
        // The first table lists the shared blocks, twelve bytes each, up to the end marker.
        const uint32_t offset = index.U32();
        if (offset == kIndexEndMarker) break;
        Entry e{offset, index.U32(), index.U32()};
        entries.push_back(e);
    }
    const int64_t span = fEnd - fBase;
    for (TPwdFileAttach* f : fFiles) {
        const uint16_t member = index.U16();
        uint32_t offset, headerSize;
        int64_t stored = f->StoredSize;
        // A non-zero member is the attachment's place in a shared block, followed by the block's
        // number counted from 1. Zero means a block of its own, with offset, stored size and
        // header size given directly.
        if (member != 0) {
            const uint32_t k = index.U32();
            if (k < 1 || k > entries.size()) RaiseCorruptData();
            offset = entries[k - 1].Offset;
            headerSize = entries[k - 1].HeaderSize;
        } else {
            offset = index.U32();
            stored = index.U32();
            headerSize = index.U32();
        }
        // The block has to lie inside the archive, and its header must have room for the attribute
        // records up to this member: member 3 needs at least 60 bytes.
        if (int64_t(offset) >= span || stored < 0 || stored > span - int64_t(offset) ||
            int64_t(headerSize) < kAttributeRecord * member)
            RaiseCorruptData();
        f->Member = member;
        f->Offset = offset;
        f->StoredSize = int32_t(std::min<int64_t>(stored, INT32_MAX));
        f->HeaderSize = int32_t(std::min<uint32_t>(headerSize, INT32_MAX));
    }
    fLoaded = true;
}

// ---- TPwdFileAttach --------------------------------------------------------------------------

void TPwdFileAttach::ReadAttributes(TCryptStream& S, bool Store)
{
    // Skipping consumes the same 20 bytes as reading, so the stream ends at the same place either
    // way.
    if (!Store) {
        S.Skip(kAttributeRecord);
        return;
    }
    FileAttributes = S.ReadDWord(false);
    const uint64_t lo1 = S.ReadDWord(false), hi1 = S.ReadDWord(false);
    const uint64_t lo2 = S.ReadDWord(false), hi2 = S.ReadDWord(false);
    CreationTime = lo1 | (hi1 << 32);
    LastWriteTime = lo2 | (hi2 << 32);
    AttributesLoaded = true;
}

// Returns a stream standing just before the length of this attachment's content, with the
// attributes loaded on the way. The archive index must have been loaded for the location to be
// known.
std::unique_ptr<TCryptStream> TPwdFileAttach::OpenBlock(bool CheckAccess)
{
    if (CheckAccess) fRecord->RequireAccess("S");
    if (!HasLocation()) throw EReadError(kStreamReadError);
    auto file = std::make_unique<TFileStream>(fBase->FileName(), fmOpenRead | fmShareDenyNone);
    const TPwdFilesArchive& archive = fBase->FilesArchive();
    if (archive.ArchiveBase() + Offset >= file->Size()) RaiseCorruptData();
    file->Seek(archive.ArchiveBase() + Offset, soBeginning);
    SecureString password = fBase->PasswordForBlocks();
    auto s = std::make_unique<TCryptStream>(file.release(), true, false, fBase->CipherListAtOpen(),
                                            password.View());
    s->SetUtf8(false);
    s->SetBufferMode(2);
    s->SetMaxPartSize(fBase->MaxPartSize());
    const int64_t member = Member;
    if (member == 0) {
        ReadAttributes(*s, !AttributesLoaded);
    } else {
        // For member 3 with a header of 100 bytes this skips 40, reads 20 and skips the last 40.
        // The loop then passes over the contents of members 1 and 2, each preceded by its length.
        s->Skip(kAttributeRecord * (member - 1));
        ReadAttributes(*s, !AttributesLoaded);
        if (HeaderSize > kAttributeRecord * member) s->Skip(HeaderSize - kAttributeRecord * member);
        for (int64_t m = 1; m < member; ++m)
            s->Skip(s->ReadDWord(false));
    }
    return s;
}

uint64_t TPwdFileAttach::GetCreationTime()
{
    // The times lie inside the block, so the first request opens it just for its side effect and
    // drops the stream. Later requests use the stored values.
    if (!AttributesLoaded && HasLocation()) OpenBlock(false);
    return CreationTime;
}

uint64_t TPwdFileAttach::GetLastWriteTime()
{
    if (!AttributesLoaded && HasLocation()) OpenBlock(false);
    return LastWriteTime;
}

std::unique_ptr<TCryptStream> TPwdFileAttach::OpenContent()
{
    auto s = OpenBlock(true);
    const uint32_t size = s->ReadDWord(false);
    // The length in the block must agree with the one in the record. A negative Size is refused
    // first, since -1 would convert to 4294967295 and could match.
    if (Size < 0 || size != uint32_t(Size)) throw EPwdBaseError(std::string(kIncorrectAttachmentSize));
    return s;
}

void TPwdFileAttach::SaveToFile(const std::string& Path)
{
    // Opened before the target, so a refused right or a damaged block leaves an existing file at
    // Path untouched.
    auto s = OpenContent();
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EFCreateError(
            Format("Cannot create file \"%s\". %s", {Path, std::string(std::strerror(errno))}));
    // Declared outside the try block, so the descriptor is still open when the handler truncates
    // the file.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    try {
        // The mode given to open applies only to a newly created file; an existing one would keep
        // its wider permissions.
        if (::fchmod(fd, 0600) != 0) throw EFCreateError(std::string(std::strerror(errno)));
        SecureBytes buf(kCopyStep);
        int64_t left = Size;
        while (left > 0) {
            const std::size_t n = std::size_t(std::min<int64_t>(left, int64_t(buf.size())));
            s->ReadRaw(buf.data(), n, false);
            // A write may take fewer bytes than asked, so the rest is offered again; an
            // interrupted call is repeated.
            for (std::size_t done = 0; done < n;) {
                const ssize_t w = ::write(fd, buf.data() + done, n - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw EWriteError(kStreamWriteError);
                }
                done += std::size_t(w);
            }
            left -= int64_t(n);
        }
        WipeMemory(buf.data(), buf.size());
        // In a shared block other members may follow, so the end is verified only if this content
        // was the last.
        if (s->Remaining(false) == 0) s->VerifyEnd();
        // Linux keeps no creation time; the last-write time is set when one is stored. The stored
        // file attributes (read-only, hidden...) are not applied, so the file can always be wiped.
        if (LastWriteTime != 0 && LastWriteTime >= kFileTimeUnixEpoch) {
            // Times before 1970 are excluded above because the unsigned difference would wrap.
            // Ticks are 100 ns: 15000000 gives 1 second and 500000000 ns. This follows the copying
            // because each write would renew the time.
            const uint64_t ticks = LastWriteTime - kFileTimeUnixEpoch;
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = time_t(ticks / 10000000);
            times[1].tv_nsec = long(ticks % 10000000) * 100;
            ::futimens(fd, times);
        }
    } catch (...) {
        ::ftruncate(fd, 0);
        ::unlink(Path.c_str());
        // The partial copy has been emptied and removed by now, and the caller still gets the
        // original error.
        throw;
    }
}

} // namespace kastelo

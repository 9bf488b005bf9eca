/*
 * Turns a WDb into the bytes of a database file. WriteDb writes an unencrypted head and packs the
 * attachments first, because the records carry their stored sizes. BodyWriter then walks the
 * database once and spreads it over two buffers, P and E, with version checks deciding which
 * values appear. WriteCryptStream compresses both buffers and encrypts only E. The attachment
 * blocks, their compressed index and a trailer follow from major 212 on, if the database asks for
 * an archive. The order of the writes is the format, so a moved line changes the file.
 */
#include "PwdWriter.h"

#include "platform/rtl/CodePage.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

namespace kastelo::test
{

Guid G(uint8_t n)
{
    Guid g;
    g.fill(n);
    return g;
}

void Bytes::F64(double v)
{
    char b[8];
    std::memcpy(b, &v, 8);
    s.append(b, 8);
}

// The buffer starts at zlib's worst-case size; compress2 replaces n with the real length, and the
// final resize cuts the unused tail.
std::string Zlib(std::string_view Data)
{
    uLongf n = compressBound(uLong(Data.size()));
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(Data.data()),
                  uLong(Data.size()), 6) != Z_OK)
        throw std::runtime_error("compress");
    out.resize(n);
    return out;
}

namespace
{

// The generator has a fixed seed but lives for the whole process, so the padding depends on how
// many bytes earlier calls drew. Two writes of the same database can differ in their padded parts.
std::string RandomPad(std::size_t n)
{
    static std::mt19937 g(12345);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(g());
    return s;
}

std::string Digest(const char* name, std::string_view data)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_get_digestbyname(name), nullptr);
    return std::string(reinterpret_cast<char*>(d), n);
}

// The key table of the format: hash and key bits per cipher id.
std::string KeyFor(uint8_t id, std::string_view password, uint32_t& bits)
{
    switch (id) {
    case 5:
        bits = 384;
        return Digest("SHA384", password);
    case 6:
    case 9:
    case 26:
        bits = 256;
        return Digest("SHA256", password);
    case 7:
    case 25:
        bits = 128;
        return Digest("MD5", password);
    case 19:
        bits = 512;
        return Digest("SHA512", password);
    case 24:
        bits = 160;
        return Digest("SHA1", password);
    default:
        throw std::runtime_error("unknown cipher id");
    }
}

// Works in place on its own copy of the data. KeyFor comes first, so an id outside its table
// throws before FindCipher is asked for it. Each call creates and keys a new cipher, so no state
// passes from one layer or stream to the next.
std::string Encrypt(uint8_t id, std::string_view password, std::string data)
{
    uint32_t bits = 0;
    const std::string key = KeyFor(id, password, bits);
    auto cipher = FindCipher(id).Class->Create();
    cipher->Init(key.data(), bits, nullptr);
    if (!data.empty()) cipher->Encrypt(data.data(), data.data(), uint32_t(data.size()));
    return data;
}

} // namespace

std::string WriteCryptStream(const StreamSpec& Spec, std::string_view Plain, std::string_view Body)
{
    RegisterSisterCiphers();
    Bytes out;
    out.U8(uint8_t(Spec.CipherIds.size()));
    out.Raw(Spec.CipherIds);
    if (Spec.TwoParts) {
        out.U32(uint32_t(Plain.size()));
        out.Raw(Zlib(Plain));
    }
    // Without a password the stream ends here and Body is left out altogether.
    if (Spec.Password.empty()) return out.s;
    // The form chosen here decides the key, as the digest runs over these bytes: "é" is two bytes
    // in UTF-8 but one in a single-byte code page.
    const std::string password = Spec.Utf8 ? Spec.Password : Utf8ToAnsi(Spec.Password);
    out.U32(uint32_t(Body.size()));
    std::string compressed = Zlib(Body), data;
    if (Spec.BufferLayer) {
        // The first block is filled up to 8192 bytes and the rest to a multiple of 16. With 10001
        // compressed bytes, 1809 remain after the first block and get 15 more, making 1824. With
        // 300, the first block gets 7892 bytes of padding and the rest stays empty.
        std::string first = compressed.substr(0, std::min<std::size_t>(compressed.size(), 8192));
        std::string rest = compressed.size() > 8192 ? compressed.substr(8192) : std::string();
        if (first.size() < 8192) first += RandomPad(8192 - first.size());
        if (rest.size() % 16) rest += RandomPad(16 - rest.size() % 16);
        // Folding covers the padding too and must come before encryption, so a reader decrypts
        // first and unfolds afterwards.
        TCipherBufferStream::MirrorFold(reinterpret_cast<uint8_t*>(first.data()), first.size());
        // After the padding this size is 8192 for every body; a non-zero mask changes only the
        // number written, not the data.
        out.U32(uint32_t(first.size()) ^ Spec.FirstBlockMask);
        data = first + rest;
    } else {
        data = compressed;
    }
    // Each cipher encrypts the output of the one before it, so ids 9, 26 apply 9 first and a
    // reader has to remove 26 first.
    for (char id : Spec.CipherIds)
        data = Encrypt(uint8_t(id), password, std::move(data));
    out.Raw(data);
    return out.s;
}

// The row order gives Position and is also the order of a record's values: Password has id 8 but
// is row 4, so its value is Values[4]. Order is separate; Modified sits at position 5 with order
// 6. The Uid comes from the id, so Password gets 0x48 in every byte.
WFieldList PredefinedFields()
{
    struct P {
        int32_t id;
        const char* name;
        uint8_t dt, kind, group;
        int32_t order, width;
    } rows[] = {{0, "Title", 1, 0, 0, 0, 150},       {1, "User name", 1, 0, 0, 1, 100},
                {2, "Account", 1, 0, 0, 2, 70},      {3, "URL", 1, 3, 0, 3, 150},
                {8, "Password", 1, 1, 0, 4, 100},    {6, "Modified", 2, 241, 1, 6, 70},
                {5, "Created", 2, 240, 1, 5, 70},    {7, "Expire on", 2, 242, 1, 8, 70},
                {4, "Description", 1, 2, 1, 9, 200}, {9, "Modified by", 1, 243, 1, 7, 70}};
    WFieldList l;
    int pos = 0;
    for (const auto& r : rows) {
        WField f;
        f.Id = r.id;
        f.Name = r.name;
        f.DataType = r.dt;
        f.Kind = r.kind;
        f.Group = r.group;
        f.Order = r.order;
        f.Width = r.width;
        f.Position = pos++;
        f.Uid = G(uint8_t(0x40 + r.id));
        l.Fields.push_back(f);
    }
    return l;
}

// Minor counts only from major 220: 220 with minor 4 gives 22004, while 212 with minor 4 gives
// 21200. From 33000 on the computed number merely selects Extended, so major 330 with the default
// Extended yields 40001.
int WDb::Version() const
{
    int v = Major * 100 + (Major >= 220 ? Minor : 0);
    return v >= 33000 ? Extended : v;
}

// Hashes the code-page form whatever the database version; the result is 20 raw bytes, which
// Users() writes without text conversion.
std::string Verifier(std::string_view Password)
{
    return Digest("SHA1", Utf8ToAnsi(Password));
}

namespace
{

// Zero means the type has no fixed width, and Record() then writes the value as a string.
int FixedSize(uint8_t dt)
{
    switch (dt) {
    case 2:
    case 4:
        return 8;
    case 3:
        return 4;
    case 5:
        return 16;
    case 6:
        return 1;
    default:
        return 0;
    }
}

struct BodyWriter {
    const WDb& db;
    int major, version;
    bool utf8;
    Bytes P, E;
    // Keyed by address, so the database must be neither copied nor changed between CollectFiles()
    // and Body(), or Record() would not find its attachments.
    std::map<const WAttach*, std::pair<int32_t, int32_t>> sizes; // size, stored size

    std::string T(std::string_view s) const { return utf8 ? std::string(s) : Utf8ToAnsi(s); }
    void Str(Bytes& b, std::string_view s) { b.Str(T(s)); }

    // Tag 1 opens a block and tag 2 closes it; an empty block is just these two bytes. Tags 8 and
    // 9 get a length in front of the payload. Other tags are written bare, so their payload must
    // already have the size a reader expects.
    void Block(const std::vector<WExtra>& extra, const std::string* firstString = nullptr)
    {
        E.U8(1);
        if (firstString) {
            E.U8(8);
            E.Str(*firstString);
        }
        for (const auto& x : extra) {
            E.U8(x.Tag);
            if (x.Tag == 8 || x.Tag == 9) E.U32(uint32_t(x.Payload.size()));
            E.Raw(x.Payload);
        }
        E.U8(2);
    }
    void ListBlock()
    {
        if (version >= 40001) Block({});
    }

    void Perms(const std::vector<WPerm>& perms)
    {
        E.I32(int32_t(perms.size()));
        for (const auto& p : perms) {
            E.Id(p.Account);
            E.Str(p.Allowed);
            E.Str(p.Denied);
            if (version >= 40001) Block({});
        }
        ListBlock();
    }

    // Each field is split over both buffers: type, kind, id, position and width go to P, while
    // names and the later additions go to E. A reader has to advance through both in step.
    void Fields(const WFieldList& l)
    {
        P.I32(int32_t(l.Fields.size()));
        for (const auto& f : l.Fields) {
            P.U8(f.DataType);
            P.U8(f.Kind);
            P.I32(f.Id);
            Str(E, f.Name);
            if (major >= 180) {
                P.I32(f.Position);
                P.U8(f.Visible);
                P.I32(f.Width);
            }
            if (major >= 200) {
                E.U8(f.Group);
                // Kinds from 240 up, such as the predefined Created (240) and Modified (241),
                // carry no description, not even an empty one.
                if (f.Kind < 240) Str(E, f.Description);
                E.I32(f.Order);
                E.I32(f.Reserved);
            }
            if (version >= 22001) {
                Str(E, f.Default);
                Str(E, f.List);
            }
            if (version >= 22004) E.Id(f.Uid);
            if (version >= 40001) Block({});
        }
        if (major >= 200) {
            E.I32(int32_t(l.Groups.size()));
            for (const auto& g : l.Groups)
                Str(E, g);
        }
        ListBlock();
    }

    void ItemPart(const Guid& id, int32_t icon, const std::optional<std::vector<WPerm>>& perms)
    {
        if (major > 150) E.Id(id);
        if (major >= 196) E.I32(icon);
        if (major >= 197) {
            // The flag is inverted: 1 means no list of its own, 0 means a list follows. A present
            // but empty list still writes 0 and then a count of zero.
            E.U8(perms ? 0 : 1);
            if (perms) Perms(*perms);
        }
        if (version > 23000) Block({});
    }

    void Record(const WRecord& r, const WFieldList& fields)
    {
        ItemPart(r.Id, r.Icon, r.Perms);
        if (major <= 150) {
            P.F64(r.Expiry);
            E.F64(r.Created);
            E.F64(r.Modified);
            for (const auto& s : r.OldStrings)
                Str(E, s);
        } else {
            Bytes packed;
            // Stops at the shorter of the two lists, so surplus values are dropped and missing
            // ones are not filled in.
            for (std::size_t i = 0; i < fields.Fields.size() && i < r.Values.size(); ++i) {
                const auto& f = fields.Fields[i];
                std::string v = r.Values[i];
                if (int fixed = FixedSize(f.DataType)) {
                    // Pads a short value with zero bytes and cuts a long one, because fixed-width
                    // values carry no length by which a reader could resynchronise.
                    v.resize(std::size_t(fixed), '\0');
                    packed.Raw(v);
                } else {
                    // Only type 1 is converted, and the test is on the major number, not on the
                    // version that T() follows. Other variable-length types keep their bytes.
                    packed.Str(f.DataType == 1 && major <= 230 ? Utf8ToAnsi(v) : v);
                }
            }
            // A non-empty override replaces the whole packed string, which lets a test supply
            // arbitrary contents.
            E.Str(r.PackedOverride.empty() ? packed.s : r.PackedOverride);
            P.F64(r.Expiry);
            if (major >= 201) {
                P.I32(int32_t(r.Forms.size()));
                for (const auto& form : r.Forms) {
                    Str(P, form.Key);
                    P.I32(int32_t(form.Mappings.size()));
                    for (const auto& m : form.Mappings) {
                        Str(P, m.first);
                        P.I32(m.second);
                    }
                    if (version >= 22002) Str(P, form.Hash);
                }
            }
            if (major >= 212) {
                E.I32(int32_t(r.Files.size()));
                if (!r.Files.empty()) {
                    for (const auto& a : r.Files) {
                        E.Id(a.Id);
                        const auto it = sizes.find(&a);
                        // A declared size of zero or more replaces the real length, so a record
                        // can disagree with its archive block.
                        E.I32(a.DeclaredSize >= 0 ? a.DeclaredSize : int32_t(a.Content.size()));
                        E.I32(it == sizes.end() ? 0 : it->second.second);
                        Str(E, a.FileName);
                        Str(E, a.Comment);
                        if (version >= 40001) Block({});
                    }
                    ListBlock();
                }
            }
        }
        if (version > 23000) Block(r.Extra);
    }

    void Folder(const WFolder& f, bool root, const WFieldList& inherited)
    {
        // A folder without its own fields uses those of its nearest ancestor that has some. The
        // reference stays valid through the recursion because it points into the database or at a
        // list held by the caller.
        const WFieldList& effective = f.Fields ? *f.Fields : inherited;
        if (!root) {
            ItemPart(f.Id, f.Icon, f.Perms);
            Str(E, f.Name);
            if (major >= 200) {
                P.U8(f.Fields ? 1 : 0);
                if (f.Fields) Fields(*f.Fields);
            }
        }
        if (version >= 22000) {
            E.I32(f.SettingValue);
            E.U8(f.SettingFlag);
        }
        if (version > 23000) Block({});
        P.I32(int32_t(f.Items.size()));
        for (const auto& item : f.Items) {
            if (const auto* sub = std::get_if<WFolder>(&item)) {
                // An override changes only the kind byte; the folder's content is still written as
                // usual.
                P.U8(sub->KindOverride ? sub->KindOverride : 1);
                Folder(*sub, false, effective);
            } else {
                P.U8(2);
                Record(std::get<WRecord>(item), effective);
            }
        }
        ListBlock();
    }

    void Users()
    {
        E.I32(int32_t(db.Users.size()));
        for (const auto& u : db.Users) {
            E.Id(u.Id);
            Str(E, u.Name);
            E.Str(u.Verifier);
            Str(E, u.Rights);
            Str(E, u.Description);
            if (major >= 196) {
                E.U8(u.Kind);
                E.Str(u.Ref);
            }
            if (major >= 218) E.U8(u.Enabled);
            if (major >= 214) {
                E.I32(int32_t(u.Related.size()));
                for (const auto& id : u.Related)
                    E.Id(id);
            }
            if (version >= 40001) Block(u.Extra);
        }
        ListBlock();
    }

    void Changes()
    {
        E.I32(int32_t(db.Changes.size()));
        for (const auto& c : db.Changes) {
            E.F64(c.Time);
            E.Id(c.User);
            E.U8(c.Action);
            E.Id(c.Item);
            E.Id(c.Folder);
            // The subject grows from one byte to four at major 213.
            if (major >= 213)
                E.I32(c.Subject);
            else
                E.U8(uint8_t(c.Subject));
            Str(E, c.Old);
            Str(E, c.New);
            if (major >= 196) E.Str(c.Further);
            if (major >= 198) E.Id(c.Key);
            if (major >= 216) {
                Str(E, c.Further2);
                Str(E, c.Further3);
            }
            if (version >= 22003) E.Id(c.SubjectId);
        }
    }

    void Icons()
    {
        E.I32(int32_t(db.Icons.size()));
        for (const auto& icon : db.Icons) {
            if (version >= 33000) {
                E.Raw(IconToPixels(icon.Icon).Serialize());
            } else {
                const std::string ico = WriteIcoFile(icon.Icon);
                // The length counts its own four bytes as well: a 100-byte icon is written as 104,
                // and the six bytes of the second image below as 10.
                E.U32(uint32_t(ico.size() + 4));
                E.Raw(ico);
                E.U32(4 + 6);
                E.Raw("second");
            }
        }
        // The ids follow after all images, in the same order, so the two are matched by position.
        for (const auto& icon : db.Icons)
            E.Id(icon.Id);
    }

    void Body()
    {
        Str(P, db.Name);
        if (major >= 195) Str(P, db.Description);
        if (major >= 160) {
            Users();
            E.U8(0x11);
            Changes();
            Fields(db.RootFields);
        }
        if (major >= 170) E.U8(db.LogChanges ? 1 : 0);
        if (major >= 196) E.U8(0x22);
        if (major >= 198) E.U8(db.CloseAfterLoad ? 1 : 0);
        // From 23000 on this id is in the file's head instead.
        if (major >= 199 && version < 23000) E.Id(db.RootId);
        if (major >= 215) {
            E.U8(0x33);
            Str(E, "d1");
            Str(E, "d2");
            Str(E, "d3");
        }
        if (major >= 219) Icons();
        if (version >= 22000) {
            Str(E, "d4");
            E.I32(5);
            E.I32(6);
            E.I32(db.Options);
        }
        if (version > 23000) {
            // The lines become the block's leading tag 8 string from 40000 on; between 23001 and
            // 39999 they are not written.
            std::string lines;
            for (const auto& s : db.Strings)
                lines += s + "\r\n";
            Block(db.TopExtra, version >= 40000 ? &lines : nullptr);
        }
        // Below 180 records are packed by the predefined list, even where RootFields has been
        // written to the stream.
        const WFieldList effective = major < 180 ? PredefinedFields() : db.RootFields;
        Folder(db.Root, true, effective);
    }
};

void CollectFiles(const WFolder& f, std::vector<const WAttach*>& out)
{
    for (const auto& item : f.Items) {
        if (const auto* sub = std::get_if<WFolder>(&item))
            CollectFiles(*sub, out);
        else
            for (const auto& a : std::get<WRecord>(item).Files)
                out.push_back(&a);
    }
}

} // namespace

std::string WriteDb(const WDb& Db)
{
    Bytes head;
    if (Db.TextSignature)
        head.Raw(kTextSignature);
    else
        head.Raw(std::string_view(reinterpret_cast<const char*>(Db.Signature.data()), 6));
    head.U16(Db.Major);
    if (Db.Major >= 220) head.U16(Db.Minor);
    // Kept apart from Version() because the head has to carry the extended number itself, and the
    // plain number decides whether it does.
    const int computed = Db.Major * 100 + (Db.Major >= 220 ? Db.Minor : 0);
    if (computed >= 23000) head.Id(Db.RootId);
    if (computed >= 22000) head.I32(1);
    if (computed >= 33000) head.I32(Db.Extended);

    const int version = Db.Version();
    BodyWriter w{Db, Db.Major, version, version > 23000, {}, {}, {}};

    // Attachment blocks first: the record bodies carry their stored sizes.
    std::vector<const WAttach*> files;
    CollectFiles(Db.Root, files);
    // The index rows carry no ids, so this order is what ties a row to its attachment. Equal ids
    // keep the order in which the tree was walked.
    std::stable_sort(files.begin(), files.end(),
                     [](const WAttach* a, const WAttach* b) { return a->Id < b->Id; });
    std::string archive;
    struct Loc {
        uint16_t member;
        uint32_t entry, offset, stored, header;
    };
    std::map<const WAttach*, Loc> locs;
    std::vector<std::array<uint32_t, 3>> entries;
    // Attachment blocks share the ciphers and password of the main stream but use the code-page
    // password and the buffer layer in every version.
    StreamSpec blockSpec = Db.Stream;
    blockSpec.TwoParts = false;
    blockSpec.Utf8 = false;
    blockSpec.BufferLayer = true;
    auto attrs = [](Bytes& b, const WAttach& a) {
        b.U32(a.Attributes);
        b.U32(uint32_t(a.Created));
        b.U32(uint32_t(a.Created >> 32));
        b.U32(uint32_t(a.Written));
        b.U32(uint32_t(a.Written >> 32));
    };
    std::map<int, std::vector<const WAttach*>> groups;
    for (const WAttach* a : files) {
        if (a->SharedGroup) {
            groups[a->SharedGroup].push_back(a);
            continue;
        }
        Bytes body;
        attrs(body, *a);
        body.U32(uint32_t(a->Content.size()));
        body.Raw(a->Content);
        const std::string block = WriteCryptStream(blockSpec, {}, body.s);
        // Member 0 marks an attachment with a block to itself. The header of 20 bytes is what
        // attrs writes: 4 for the attributes and 8 for each time.
        locs[a] = {0, 0, uint32_t(archive.size()), uint32_t(block.size()), 20};
        w.sizes[a] = {int32_t(a->Content.size()), int32_t(block.size())};
        archive += block;
    }
    for (const auto& [g, members] : groups) {
        Bytes body;
        for (const WAttach* a : members)
            attrs(body, *a);
        // Three members give 64: 60 bytes of attributes and the four bytes of padding written
        // next. The contents start right after that.
        const uint32_t header = uint32_t(20 * members.size() + 4);
        body.U32(0xDEADBEEF); // padding up to the header size
        for (const WAttach* a : members) {
            body.U32(uint32_t(a->Content.size()));
            body.Raw(a->Content);
        }
        const std::string block = WriteCryptStream(blockSpec, {}, body.s);
        entries.push_back({uint32_t(archive.size()), 0, header});
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Both numbers count from one: the entry was pushed just above, so the first group
            // gets 1, and a member number of 0 stays free for single blocks.
            locs[members[i]] = {uint16_t(i + 1), uint32_t(entries.size()), 0, 0, 0};
            // Every member reports the stored size of the whole shared block.
            w.sizes[members[i]] = {int32_t(members[i]->Content.size()), int32_t(block.size())};
        }
        archive += block;
    }

    w.Body();
    std::string file = head.s + WriteCryptStream(Db.Stream, w.P.s, w.E.s);
    if (Db.Major >= 212 && Db.WithArchive) {
        const std::size_t base = file.size();
        file += archive;
        Bytes index;
        for (const auto& e : entries) {
            index.U32(e[0]);
            index.U32(e[1]);
            index.U32(e[2]);
        }
        // Ends the list of group entries, for which no count is written.
        index.U32(0xFFFFFFFF);
        for (const WAttach* a : files) {
            const Loc& l = locs[a];
            index.U16(l.member);
            if (l.member) {
                index.U32(l.entry);
            } else {
                index.U32(l.offset);
                index.U32(l.stored);
                index.U32(l.header);
            }
        }
        const std::size_t indexStart = file.size();
        file += Zlib(index.s);
        const std::size_t t = file.size();
        Bytes trailer;
        trailer.Raw(std::string_view(reinterpret_cast<const char*>(Db.Signature.data()), 6));
        // Both distances run back from the start of the trailer. With 3000 bytes of blocks and a
        // compressed index of 60, they are 3060 to the first block and 60 to the index.
        trailer.U32(uint32_t(t - base));
        trailer.U32(uint32_t(t - indexStart));
        file += trailer.s;
    }
    return file;
}

} // namespace kastelo::test

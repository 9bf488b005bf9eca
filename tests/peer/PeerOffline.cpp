/*
 * Lends databases out for offline work and takes the changes back, in a server used by tests.
 * GetPortable snapshots each wanted database into a copy file and pushes it to the client with a
 * launcher and a settings file. Started on that folder, ServeLocal loads the copies into the model
 * and remembers what was delivered, and SaveLocal writes both states back on each save.
 * GetPortableChanges compares the two states and writes inserts, updates and deletes as three
 * files, which ApplyPortableChanges on the main server fetches and replays. The model's lock
 * covers the tables, while lock_ covers the armed faults, extra files and message set through the
 * Peer.Offline calls.
 */
#include "tests/peer/PeerOffline.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/common/FileUtils.h"
#include "core/session/UserRights.h"
#include "platform/rtl/FileReplace.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerOptions.h"
#include "tests/peer/PeerSession.h"

namespace fs = std::filesystem;

namespace kastelo::peer
{

namespace
{
// First four bytes of every copy and change file; ReadSets refuses a file that starts otherwise.
constexpr char kMagic[4] = {'K', 'P', 'D', 'B'};
// Tables whose rows belong to one database: by their own "db_id", or through the named parent.
const std::set<std::string> kChildTables = {"field_values", "ff_fields"};

// Writes the lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00.
// TReader::Get reads numbers back the same way.
void PutU32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutU64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads what a file holds; every length is checked against the bytes that are there.
struct TReader {
    // Only a reference, so the string must outlive the reader.
    const std::string& In;
    size_t Pos = 0;
    uint64_t Get(int bytes)
    {
        // The subtraction cannot wrap, because Pos starts within the text and moves only after
        // this check has passed.
        if (In.size() - Pos < static_cast<size_t>(bytes)) throw EPeerError("The copy is damaged.");
        uint64_t v = 0;
        // The cast to uint8_t matters: a plain char of 0x80 or more may be negative and would fill
        // the higher bytes with ones.
        for (int i = 0; i < bytes; ++i)
            v |= uint64_t(static_cast<uint8_t>(In[Pos + static_cast<size_t>(i)])) << (8 * i);
        Pos += static_cast<size_t>(bytes);
        return v;
    }
    std::string Bytes(uint64_t n)
    {
        // Compared as 64 bits before the cast to size_t, so a huge length is refused rather than
        // cut down to a small one.
        if (In.size() - Pos < n) throw EPeerError("The copy is damaged.");
        std::string s = In.substr(Pos, static_cast<size_t>(n));
        Pos += static_cast<size_t>(n);
        return s;
    }
};

using TTableSet = std::map<std::string, std::vector<uint8_t>>;

// Layout: magic, number of sets, then for each set its number of tables, and for each table a
// 4-byte name length, the name, an 8-byte data length and the data. ReadSets must follow the same
// order. The map keeps tables sorted by name, so equal sets give equal bytes.
std::string WriteSets(const std::vector<const TTableSet*>& sets)
{
    std::string out(kMagic, 4);
    PutU32(out, static_cast<uint32_t>(sets.size()));
    for (const TTableSet* s : sets) {
        PutU32(out, static_cast<uint32_t>(s->size()));
        for (const auto& [name, bytes] : *s) {
            PutU32(out, static_cast<uint32_t>(name.size()));
            out += name;
            PutU64(out, bytes.size());
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    }
    return out;
}

std::vector<TTableSet> ReadSets(const std::string& in)
{
    // The size is tested first, so the comparison never reads past a shorter file.
    if (in.size() < 4 || std::memcmp(in.data(), kMagic, 4) != 0) throw EPeerError("Not a database copy.");
    TReader r{in, 4};
    const uint64_t count = r.Get(4);
    std::vector<TTableSet> sets;
    // At most 8 sets are read, whatever the header says; any after those are ignored.
    for (uint64_t k = 0; k < count && k < 8; ++k) {
        TTableSet s;
        const uint64_t tables = r.Get(4);
        for (uint64_t i = 0; i < tables; ++i) {
            const std::string name = r.Bytes(r.Get(4));
            const std::string bytes = r.Bytes(r.Get(8));
            // A table name that occurs twice in one set keeps its later data.
            s[name].assign(bytes.begin(), bytes.end());
        }
        sets.push_back(std::move(s));
    }
    return sets;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EPeerError("Cannot read '" + path + "'.");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tells tables that are split by database from those shared by all. Shared tables travel whole in
// every copy and are left out when changes are collected or applied.
bool DbTable(TClientDataSet& t)
{
    return t.FindField("db_id") != nullptr || kChildTables.count(t.Name) != 0;
}

// The rows of a packet by their first column (the table's key).
std::map<std::string, std::vector<TDbValue>> RowsOf(const std::vector<uint8_t>& packet)
{
    // Sorted by the key as text, so the packet's row order is lost, and of two rows with the same
    // key the later one stays.
    std::map<std::string, std::vector<TDbValue>> rows;
    if (packet.empty()) return rows;
    TClientDataSet t;
    t.LoadPacket(TDataPacket::Read(packet.data(), packet.size()));
    for (t.First(); !t.Eof(); t.Next()) {
        std::vector<TDbValue> values;
        for (int i = 0; i < t.FieldCount(); ++i)
            values.push_back(t.Fields(i).Value());
        rows[t.Fields(0).AsString()] = std::move(values);
    }
    return rows;
}

// A packet with the columns of Table and the given rows.
std::vector<uint8_t> PacketOf(TClientDataSet& table, const std::vector<const std::vector<TDbValue>*>& rows)
{
    // The columns come from the table's definitions and the values are matched to them by
    // position. Surplus values are dropped and columns without a value stay unset. With no rows
    // the packet still carries the columns.
    std::vector<TPeerColumn> columns;
    for (int i = 0; i < table.FieldDefs().Count(); ++i) {
        const auto& d = table.FieldDefs()[i];
        columns.push_back({d.Name, d.DataType, d.Size});
    }
    auto view = TPeerModel::MakeView(columns);
    for (const auto* r : rows) {
        view->Append();
        for (int i = 0; i < view->FieldCount() && i < static_cast<int>(r->size()); ++i)
            view->Fields(i).SetValue((*r)[static_cast<size_t>(i)]);
        view->Post();
    }
    return view->SavePacket().Write();
}

std::vector<std::string> SplitIds(const std::string& text)
{
    // Empty parts are skipped: "a;;b" gives "a" and "b", and an empty text gives no ids. The last
    // part ends at the text's end, since a failed find is cut down to the size.
    std::vector<std::string> ids;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(';', start), text.size());
        if (end > start) ids.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

// When this program was built (local time), as the server's own files are stamped.
double ProgramTime()
{
    // If the file's time cannot be read, the current time takes its place instead of an exception.
    std::error_code ec;
    const auto t = fs::last_write_time(GetProgramFileName(), ec);
    if (ec) return TPeerModel::Now();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(t).time_since_epoch())
                          .count();
    return UTCToLocal(UnixToDateTime(secs));
}

// Only these two tables show up in the totals and conflict messages of ApplyPortableChanges; rows
// of other tables are applied without being counted.
bool IsCounted(const std::string& table)
{
    return table == "records" || table == "folders";
}
} // namespace

TPeerOffline::TPeerOffline(TPeerModel& model) : model_(model)
{
    model_.Session().PortableCall = [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetPortable(c, p);
    };
    TPeerServer& s = model_.Server();
    s.AddMethod("ApplyPortableChanges", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return ApplyPortableChanges(c, p);
    });
    s.AddMethod("GetPortableChanges", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetPortableChanges(c, p);
    });
    // Arms a fault for the named method; arming it again replaces the number. For GetPortable the
    // number is how many files arrive whole before the failure, while the two change calls fail at
    // once whatever it is.
    s.AddMethod("Peer.Offline.Fault", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 2, "Peer.Offline.Fault");
        std::lock_guard<std::mutex> guard(lock_);
        faults_[ParamStr(p, 0)] = VarToInt(p[1]);
        return Variant();
    });
    // Files added here go out after the database copies in every later GetPortable call, since the
    // list is not emptied.
    s.AddMethod("Peer.Offline.AddFile", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 3, "Peer.Offline.AddFile");
        const auto bytes = VarArrayBytes(p[2]);
        std::lock_guard<std::mutex> guard(lock_);
        extra_.push_back({ParamStr(p, 0), ParamStr(p, 1), {bytes.begin(), bytes.end()}});
        return Variant();
    });
    s.AddMethod("Peer.Offline.Message", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 1, "Peer.Offline.Message");
        std::lock_guard<std::mutex> guard(lock_);
        message_ = ParamStr(p, 0);
        return Variant();
    });
}

// Both hooks capture this object, so they are cleared before it goes away.
TPeerOffline::~TPeerOffline()
{
    model_.Session().PortableCall = nullptr;
    model_.OnSave = nullptr;
}

// Needs -a, -p and a non-empty -id: together, so "-a -p -id:x1" gives true and the channel "x1".
// The two output strings are overwritten even when the answer is false, and a repeated option
// keeps its last value.
bool TPeerOffline::IsLocalServerCommand(const std::vector<std::string>& args, std::string& channel,
                                        std::string& folder)
{
    bool a = false, p = false;
    channel.clear();
    folder.clear();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "-a") a = true;
        if (s == "-p") p = true;
        if (s.rfind("-id:", 0) == 0) channel = s.substr(4);
        // The index moves past the folder, so a folder that looks like an option is not read as
        // one.
        if (s == "--local-data" && i + 1 < args.size()) folder = args[++i];
    }
    if (folder.empty()) folder = fs::path(GetProgramFileName()).parent_path().string();
    return a && p && !channel.empty();
}

// Looks up and disarms in one locked step, so an armed fault strikes a single caller. When none is
// armed, "after" is left as it was.
bool TPeerOffline::TakeFault(const std::string& method, int& after)
{
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = faults_.find(method);
    if (it == faults_.end()) return false;
    after = it->second;
    faults_.erase(it);
    return true;
}

// Collects the rows of one database as a packet per table, with shared tables taken whole. It
// walks the model's own tables and so moves their cursors; a caller must not rely on a current row
// afterwards.
TPeerOffline::TTableSet TPeerOffline::Snapshot(const std::string& db)
{
    // The mutex has to be recursive: GetPortable and GetPortableChanges already hold it when they
    // call this.
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    TTableSet set;
    // Ids of the parent rows taken so far. A field_values row belongs to the copy when its record
    // is in the first set, an ff_fields row when its ff_data row is in the second.
    std::set<std::string> records, bindings;
    // Parents first: the child tables are filtered by the ids of their parents' rows.
    std::vector<TClientDataSet*> order;
    for (TClientDataSet* t : model_.Tables())
        if (!kChildTables.count(t->Name)) order.push_back(t);
    for (TClientDataSet* t : model_.Tables())
        if (kChildTables.count(t->Name)) order.push_back(t);
    for (TClientDataSet* t : order) {
        if (!DbTable(*t)) {
            set[t->Name] = t->SavePacket().Write();
            continue;
        }
        std::vector<std::vector<TDbValue>> rows;
        for (t->First(); !t->Eof(); t->Next()) {
            bool mine = false;
            if (t->Name == "field_values")
                mine = records.count(t->FieldByName("record_id").AsString()) != 0;
            else if (t->Name == "ff_fields")
                mine = bindings.count(t->FieldByName("ff_data_id").AsString()) != 0;
            else if (t->Name == "permissions")
                // The general rights (no database) go with every copy.
                mine = t->FieldByName("db_id").AsString() == db || t->FieldByName("db_id").AsString().empty();
            else
                mine = t->FieldByName("db_id").AsString() == db;
            if (!mine) continue;
            if (t->Name == "records") records.insert(t->FieldByName("record_id").AsString());
            if (t->Name == "ff_data") bindings.insert(t->FieldByName("ff_data_id").AsString());
            std::vector<TDbValue> values;
            for (int i = 0; i < t->FieldCount(); ++i)
                values.push_back(t->Fields(i).Value());
            rows.push_back(std::move(values));
        }
        // Pointers are taken only once all rows are in, because a growing vector moves its
        // elements.
        std::vector<const std::vector<TDbValue>*> ptrs;
        for (const auto& r : rows)
            ptrs.push_back(&r);
        set[t->Name] = PacketOf(*t, ptrs);
    }
    return set;
}

// Two rounds with the client follow the snapshot. The first offers every file and notes which ones
// are wanted; the second announces each wanted file, sends its contents in blocks and finishes it.
// An answer that is missing or an error ends the call with an exception.
Variant TPeerOffline::GetPortable(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "GetPortable");
    const std::string user = model_.UserOf(c);
    const std::vector<std::string> ids = SplitIds(ParamStr(p, 0));
    const bool readOnly = VarToBool(p[1]);
    struct TOut {
        std::string Name, SubFolder;
        std::string Data;
    };
    std::vector<TOut> files;
    {
        // One lock spans all ids, so copies asked for together show the same moment. It is
        // released before the client is called, so a slow client does not block the model.
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        TClientDataSet* dbs = nullptr;
        for (TClientDataSet* t : model_.Tables())
            if (t->Name == "databases") dbs = t;
        // Every id is looked up before any copy is made: a single unknown one gives an empty
        // result for the whole request.
        for (const auto& id : ids)
            if (!dbs || !dbs->Locate("db_id", Variant(id))) return Variant(); // the session's own files
        for (const auto& id : ids) {
            model_.Require(user, id, urPortableMode, {});
            const TTableSet set = Snapshot(id);
            files.push_back({id + ".fdb", DatabaseFolder, WriteSets({&set})});
        }
    }
    // The local server: a launcher of this program in its local-server mode, on the folder the
    // launcher lies in (a real server hands out its own program).
    std::string exe = GetProgramFileName(), quoted = "'";
    for (char ch : exe)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    files.insert(
        files.begin(),
        {ServerFile, "", "#!/bin/sh\nexec " + quoted + " --local-data \"$(dirname \"$0\")\" \"$@\"\n"});
    // The stand-in's own local server keeps the account's password beside the copies (a real
    // one keeps its digest in the database).
    std::string ini = "[Options]\nDbReadOnly=" + std::string(readOnly ? "1" : "0") +
                      "\n[Account]\nUser=" + user + "\nUserId=" + model_.UserId(user) +
                      "\nDisplayName=" + model_.DisplayName(user) +
                      "\nPassword=" + model_.Session().PasswordOf(user) + "\n";
    // Placed after the launcher, giving the order launcher, settings, databases, extra files.
    // Armed faults count wanted files in this order.
    files.insert(files.begin() + 1, {ServerIniFile, "", ini});
    std::string message;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& e : extra_)
            files.push_back({e.Name, e.SubFolder, std::string(e.Data.begin(), e.Data.end())});
        message = message_;
    }
    // The fault stays armed until a call sends enough files to reach it.
    int failAfter = -1;
    bool shortFile = false; // "GetPortable.short": the file ends early but is announced as complete
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (const auto it = faults_.find("GetPortable"); it != faults_.end()) failAfter = it->second;
        if (const auto it = faults_.find("GetPortable.short"); it != faults_.end()) {
            failAfter = it->second;
            shortFile = true;
        }
    }
    auto check = [](const TPeerClientReply& r) {
        if (!r.Answered) throw EPeerError("The client did not answer.");
        if (r.IsError) throw EPeerError(r.ErrorMessage, r.ErrorCode);
        return r;
    };
    // Database copies are new each time; the server's own files keep the time of this program.
    const Variant now = Variant::FromDate(TPeerModel::Now());
    // Dates count days, so multiplying by 86400 and rounding down drops fractions of a second.
    const Variant programTime = Variant::FromDate(std::floor(ProgramTime() * 86400.0) / 86400.0);
    // Points into "files", which must not grow or be reordered from here on.
    std::vector<const TOut*> wanted;
    for (const auto& f : files) {
        // The last argument true only asks whether the client wants the file; the second round
        // sends false to start the transfer.
        const auto r = check(
            c.CallClient("AcceptPortableFile",
                         ngVarArray({Variant(f.Name), Variant(f.SubFolder), Variant(int64_t(f.Data.size())),
                                     f.SubFolder == DatabaseFolder ? now : programTime, Variant(true)})));
        if (VarToBool(r.Result)) wanted.push_back(&f);
    }
    int sent = 0;
    for (const TOut* f : wanted) {
        const Variant stamp = f->SubFolder == DatabaseFolder ? now : programTime;
        // With a fault set to 2, files 0 and 1 arrive whole and the third one fails.
        const bool fail = failAfter >= 0 && sent >= failAfter;
        check(c.CallClient("AcceptPortableFile",
                           ngVarArray({Variant(f->Name), Variant(f->SubFolder),
                                       Variant(int64_t(f->Data.size())), stamp, Variant(false)})));
        if (fail) {
            // Half of the file arrives, then the server gives up.
            int ignored = 0;
            // Disarmed only now that it strikes, so a call with too few wanted files leaves it
            // armed for a later one.
            TakeFault(shortFile ? "GetPortable.short" : "GetPortable", ignored);
            check(c.CallClient(
                "SetFileContents",
                ngVarArray({Variant(f->Name), ngByteArray(reinterpret_cast<const uint8_t*>(f->Data.data()),
                                                          f->Data.size() / 2)})));
            // The plain fault leaves the client with a started file that is never finished. The
            // short one finishes it as if complete, though the size announced was the full one.
            if (!shortFile) throw EPeerError(FaultMessage);
            check(c.CallClient("FinishFileExtraction", ngVarArray({stamp, stamp})));
            ++sent;
            continue;
        }
        // Offset 0 is let through even for an empty file, so the client still gets one block, with
        // no bytes. A file of two and a half chunks takes three calls, the last carrying the half.
        for (size_t off = 0; off < f->Data.size() || off == 0; off += TPeerSession::ChunkSize) {
            const size_t n = std::min(TPeerSession::ChunkSize, f->Data.size() - off);
            check(c.CallClient(
                "SetFileContents",
                ngVarArray({Variant(f->Name),
                            ngByteArray(reinterpret_cast<const uint8_t*>(f->Data.data()) + off, n)})));
            if (f->Data.empty()) break;
        }
        check(c.CallClient("FinishFileExtraction", ngVarArray({stamp, stamp})));
        ++sent;
    }
    return ngVarArray({Variant(user), Variant(message), Variant(false)});
}

// Fills the model from the copies in the folder and turns it into the local server. Until this has
// run, delivered_ is empty and GetPortableChanges has nothing to compare.
void TPeerOffline::ServeLocal(const std::string& folder)
{
    folder_ = folder;
    std::map<std::string, std::string> values;
    {
        std::ifstream in(folder + "/" + ServerIniFile);
        std::string line;
        while (std::getline(in, line)) {
            // Split at the first equals sign, so a value may contain more of them. Lines without
            // one, such as headings, are skipped.
            const size_t eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    const std::string dbFolder = folder + "/" + DatabaseFolder;
    std::error_code ec;
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    bool first = true;
    // A missing database folder sets the error code, and the loop then does not run.
    for (auto it = fs::directory_iterator(dbFolder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() != ".fdb") continue;
        const std::string db = it->path().stem().string();
        const auto sets = ReadSets(ReadAll(it->path().string()));
        if (sets.empty()) continue;
        const TTableSet& current = sets[0];
        // A fresh copy holds one set, which is then both the current and the delivered state.
        // After SaveLocal it holds two, and the second keeps the state first handed out, so
        // changes from earlier runs still count as changes.
        delivered_[db] = sets.size() > 1 ? sets[1] : sets[0];
        for (TClientDataSet* t : model_.Tables()) {
            const auto found = current.find(t->Name);
            if (found == current.end()) continue;
            // Shared tables come from the first copy read; replacing them again from each later
            // copy would leave the result to the last one.
            if (!DbTable(*t) && !first) continue;
            TClientDataSet loaded;
            loaded.LoadPacket(TDataPacket::Read(found->second.data(), found->second.size()));
            if (!DbTable(*t)) {
                t->Close();
                t->LoadPacket(TDataPacket::Read(found->second.data(), found->second.size()));
                t->SetLogChanges(false);
                continue;
            }
            for (loaded.First(); !loaded.Eof(); loaded.Next()) {
                // Rows that every copy holds (the general rights) are loaded once.
                if (t->Locate(t->Fields(0).FieldName(), Variant(loaded.Fields(0).AsString()))) continue;
                t->Append();
                // Matched by column name here, so a copy with other columns still loads and a
                // column it lacks is left unset.
                for (int i = 0; i < t->FieldCount(); ++i)
                    if (TField* f = loaded.FindField(t->Fields(i).FieldName()))
                        t->Fields(i).SetValue(f->Value());
                t->Post();
            }
        }
        first = false;
    }
    // Registers the accounts that came with the copies as users of the model. Only the user named
    // in the settings file gets a login, with the password stored there.
    for (TClientDataSet* t : model_.Tables()) {
        if (t->Name != "accounts") continue;
        for (t->First(); !t->Eof(); t->Next())
            model_.AddUser(t->FieldByName("user_name").AsString(), t->FieldByName("full_name").AsString(),
                           t->FieldByName("user_id").AsString());
    }
    if (!values["User"].empty()) {
        model_.Session().AddAccount(values["User"], values["Password"]);
        model_.AddUser(values["User"], values["DisplayName"], values["UserId"]);
    }
    // Read-only copies refuse every change.
    if (values["DbReadOnly"] != "0")
        for (const char* m : {"ApplyRecords", "ApplyFolders", "ApplyFiles", "ApplyImages", "ApplyFields",
                              "ApplyDatabases", "ApplyPermissions"})
            model_.Server().SetFault(m, ParsePeerFault("refuse:The database is read-only."));
    // Hooked up last, so that no save can overwrite a copy while the tables are still half filled.
    model_.OnSave = [this] { SaveLocal(); };
}

// Rewrites every loaded copy with its present rows first and the untouched delivered rows second,
// the order ServeLocal expects.
void TPeerOffline::SaveLocal()
{
    for (const auto& [db, delivered] : delivered_) {
        const TTableSet current = Snapshot(db);
        ReplaceFileContents(folder_ + "/" + DatabaseFolder + "/" + db + ".fdb",
                            WriteSets({&current, &delivered}));
    }
}

// Gives the database id and the paths of the three change files, or null when the database was not
// delivered here or nothing differs.
Variant TPeerOffline::GetPortableChanges(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 1, "GetPortableChanges");
    (void)model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    int after = 0;
    if (TakeFault("GetPortableChanges", after)) throw EPeerError(FaultMessage);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    const auto d = delivered_.find(db);
    if (d == delivered_.end()) return Variant::Null();
    const TTableSet current = Snapshot(db);
    TTableSet inserts, updates, deletes;
    bool any = false;
    for (TClientDataSet* t : model_.Tables()) {
        if (!DbTable(*t)) continue;
        const auto was = d->second.find(t->Name);
        const auto now = current.find(t->Name);
        const auto before = RowsOf(was == d->second.end() ? std::vector<uint8_t>() : was->second);
        const auto after2 = RowsOf(now == current.end() ? std::vector<uint8_t>() : now->second);
        // With delivered rows 1:A, 2:B, 4:D and present rows 1:A, 2:C, 3:E, row 3 is an insert,
        // row 2 an update and row 4 a delete. Updates carry the whole new row, deletes the old
        // one. The pointers lead into the two maps above, so the packets are built while those
        // live.
        std::vector<const std::vector<TDbValue>*> ins, upd, del;
        for (const auto& [key, row] : after2) {
            const auto b = before.find(key);
            if (b == before.end())
                ins.push_back(&row);
            else if (b->second != row)
                upd.push_back(&row);
        }
        for (const auto& [key, row] : before)
            if (!after2.count(key)) del.push_back(&row);
        if (ins.empty() && upd.empty() && del.empty()) continue;
        any = true;
        if (!ins.empty()) inserts[t->Name] = PacketOf(*t, ins);
        if (!upd.empty()) updates[t->Name] = PacketOf(*t, upd);
        if (!del.empty()) deletes[t->Name] = PacketOf(*t, del);
    }
    if (!any) return Variant::Null();
    std::vector<Variant> result{Variant(db)};
    const std::pair<const char*, const TTableSet*> parts[] = {
        {".ins", &inserts}, {".upd", &updates}, {".del", &deletes}};
    // All three files are written even if only one has rows. An empty one is 12 bytes: the magic,
    // one set, no tables. ReadSets accepts it as an empty set.
    for (const auto& [ext, set] : parts) {
        const std::string path = folder_ + "/" + DatabaseFolder + "/" + db + ext;
        ReplaceFileContents(path, WriteSets({set}));
        result.push_back(Variant(path));
    }
    return ngVarArray(result);
}

Variant TPeerOffline::ApplyPortableChanges(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 5, "ApplyPortableChanges");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    model_.Require(user, db, urPortableMode, {});
    int after = 0;
    if (TakeFault("ApplyPortableChanges", after)) throw EPeerError(FaultMessage);
    // Asks the client for block after block until it answers with null or an empty value, which
    // marks the end of the file.
    auto fetch = [&c](const Variant& id) {
        std::string all;
        for (;;) {
            const TPeerClientReply r = c.CallClient("GetFileContents", id);
            if (!r.Answered) throw EPeerError("The client did not answer.");
            if (r.IsError) throw EPeerError(r.ErrorMessage, r.ErrorCode);
            if (r.Result.IsNull() || r.Result.IsEmpty()) return all;
            const auto bytes = VarArrayBytes(r.Result);
            all.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    };
    // In the order inserts, updates, deletes. All three are fetched and parsed before the first
    // table is touched, so a broken transfer or damaged file changes nothing, and the client is
    // not waited for under the lock.
    TTableSet parts[3];
    for (int k = 0; k < 3; ++k) {
        const auto sets = ReadSets(fetch(p[static_cast<size_t>(k) + 2]));
        if (!sets.empty()) parts[k] = sets[0];
    }
    // The first three follow the index of "parts"; the fourth counts refused rows.
    int counts[4] = {0, 0, 0, 0};
    std::string errors;
    {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        for (int k = 0; k < 3; ++k) {
            for (const auto& [name, packet] : parts[k]) {
                TClientDataSet* t = nullptr;
                for (TClientDataSet* x : model_.Tables())
                    if (x->Name == name && DbTable(*x)) t = x;
                // Names of unknown or shared tables are skipped, so a change file cannot alter a
                // table that is not split by database.
                if (!t) continue;
                for (const auto& [key, row] : RowsOf(packet)) {
                    const bool found = t->Locate(t->Fields(0).FieldName(), Variant(key));
                    // An insert whose key exists already and an update whose row is gone are
                    // conflicts: the row is skipped and the rest goes on. A delete of a missing
                    // row is no conflict and is counted like any other.
                    if ((k == 0 && found) || (k == 1 && !found)) {
                        if (IsCounted(name)) {
                            ++counts[3];
                            errors += (errors.empty() ? "" : "\r") +
                                      std::string("Record not found or changed: ") + key;
                        }
                        continue;
                    }
                    if (k == 2) {
                        if (found) t->Delete();
                    } else {
                        if (k == 0)
                            t->Append();
                        else
                            t->Edit();
                        // Matched by position, so the sender's columns must be in the same order
                        // as this table's.
                        for (int i = 0; i < t->FieldCount() && i < static_cast<int>(row.size()); ++i)
                            t->Fields(i).SetValue(row[static_cast<size_t>(i)]);
                        t->Post();
                    }
                    if (IsCounted(name)) ++counts[k];
                }
            }
        }
        model_.Audit(user, 2, 1, db, db, "Offline changes",
                     "Inserts: " + std::to_string(counts[0]) + ", updates: " + std::to_string(counts[1]) +
                         ", deletes: " + std::to_string(counts[2]));
        model_.KeepData();
    }
    // Sent after the lock is released, once all changes are in the tables.
    model_.NotifyOthers(&c, "DbDataChanged",
                        ngVarArray({Variant(db), Variant::Null(),
                                    Variant(TPeerModel::WireChangeFlags(TPeerModel::ChangedTree |
                                                                        TPeerModel::ChangedRecords))}));
    return ngVarArray({Variant(int32_t(counts[0])), Variant(int32_t(counts[1])), Variant(int32_t(counts[2])),
                       Variant(int32_t(counts[3])), Variant(errors)});
}

} // namespace kastelo::peer

/*
 * Brings a portable data folder up to date from the server. Execute runs the work on the caller's
 * thread, or on a worker thread with a session of its own, and both ways go through Run and end in
 * Finish. Run takes a process-wide lock, narrows the requested ids to those the server lists,
 * sends local changes if asked, then copies the files and writes the settings. Progress reports
 * feed the step text, position and total that the progress window polls, and they are also the
 * points where a cancel takes effect. The worker passes questions and its finish to the main
 * thread.
 */
#include "admin/PortableInstaller.h"

#include <chrono>
#include <filesystem>
#include <set>

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/common/FileUtils.h"
#include "core/common/Guids.h"
#include "core/rpc/ngErrors.h"
#include "core/session/SekvarClient.h"
#include "core/settings/IniSettings.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/FileCopy.h"
#include "platform/rtl/FileReplace.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/SysPaths.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/IniFile.h"

namespace fs = std::filesystem;

namespace kastelo
{

// The installer's own progress window for a background run: it follows the installer's state.
// Departure: a small window of its own that reads the installer's state, not the shared progress
// window's form, which is made for calls of the main thread's session.
class TPortableProgressForm : public QDialog
{
public:
    // The installer owns this window through progress_ and destroys it before its own members go,
    // so the reference stays valid for the window's life.
    TPortableProgressForm(TPortableInstaller& Owner, const std::string& Caption) : owner_(Owner)
    {
        setObjectName("PortableProgressForm");
        setWindowTitle(QString::fromStdString(Caption));
        auto* l = new QVBoxLayout(this);
        step_ = new QLabel(this);
        step_->setObjectName("txStep");
        bar_ = new QProgressBar(this);
        bar_->setObjectName("ProgressBar");
        // The bar counts in thousandths, not bytes, because a 64-bit byte total might not fit the
        // bar's int range.
        bar_->setRange(0, 1000);
        auto* cancel = new QPushButton(tr("Cancel"), this);
        cancel->setObjectName("btCancel");
        l->addWidget(step_);
        l->addWidget(bar_);
        l->addWidget(cancel);
        // A click only sets the installer's flag. The run goes on until its next progress report
        // raises the exception, so the button is disabled to show that the request was taken.
        connect(cancel, &QPushButton::clicked, this, [this, cancel] {
            owner_.Cancel();
            cancel->setEnabled(false);
        });
        timer_ = new QTimer(this);
        // The window polls every 100 ms instead of being notified, so the worker thread never has
        // to touch a widget.
        connect(timer_, &QTimer::timeout, this, [this] { Update(); });
        timer_->start(100);
        Update();
    }
    void Update()
    {
        step_->setText(QString::fromStdString(owner_.StepText()));
        const int64_t total = owner_.Total();
        // With no total yet, the bar stays where it is, which also avoids a division by zero.
        // Position 1000000 of 4000000 gives 250. The clamp covers a position that runs past the
        // total.
        if (total > 0) bar_->setValue(int(std::clamp<int64_t>(owner_.Position() * 1000 / total, 0, 1000)));
    }

private:
    TPortableInstaller& owner_;
    QLabel* step_;
    QProgressBar* bar_;
    QTimer* timer_;
};

namespace
{

// Shared by all installers of the process: 1 while one of them is in Run. A run deletes the staged
// databases when it ends, which would break another run using the same staging folder.
std::atomic<int> g_runLock{0};

// Blank entries are dropped and the order is kept: " a;;b " gives "a" and "b". Duplicates stay.
std::vector<std::string> SplitIds(const std::string& Text)
{
    std::vector<std::string> ids;
    size_t start = 0;
    while (start <= Text.size()) {
        // The last entry has no ";" after it; min turns npos into the text's length, so end + 1
        // ends the loop instead of wrapping round to 0.
        const size_t end = std::min(Text.find(';', start), Text.size());
        std::string id = Trim(Text.substr(start, end - start));
        if (!id.empty()) ids.push_back(id);
        start = end + 1;
    }
    return ids;
}

// An empty folder stays empty, as adding "/" would turn it into the file system's root.
std::string Slash(std::string Folder)
{
    if (!Folder.empty() && Folder.back() != '/') Folder += '/';
    return Folder;
}

bool SameFileName(const std::string& A, const std::string& B)
{
    return SameText(A, B);
}

// One file to copy: the staged source, the subfolder of the data folder ("..": the destination
// folder itself) and the target's name.
struct TCopyItem {
    std::string Source, SubFolder, Name;
    // Target and Size are filled in only when InstallFiles plans the copy.
    std::string Target;
    int64_t Size = 0;
    unsigned Mode = 0; // permission bits of the copy (0: the source's)
};

// Best effort: a file that is missing or can't be deleted raises nothing, so this can be called
// from a destructor during unwinding.
void RemoveFile(const std::string& Name)
{
    std::error_code ec;
    fs::remove(Name, ec);
}

} // namespace

// Create the installer on the main thread: context_ belongs to the thread that makes it, and the
// finish queued by the worker is delivered there.
TPortableInstaller::TPortableInstaller(TSekvarClient& Session, TPortableEnvironment Environment)
    : session_(Session), env_(std::move(Environment)), context_(std::make_unique<QObject>())
{
}

TPortableInstaller::~TPortableInstaller()
{
    // The flag makes the worker's next progress report raise, which keeps the wait below short.
    canceled_ = true;
    destroying_ = true; // a finish still queued does nothing now
    if (thread_.joinable()) {
        // The thread may wait for the main thread: keep serving it until the thread is done.
        while (!finishedThread_) {
            TMainThread::CheckSynchronize();
            std::this_thread::yield();
        }
        if (thread_.joinable()) thread_.join();
    }
    progress_.reset();
    context_.reset(); // drops the queued finish
}

// Returns a copy made under the lock, since the worker may replace the string at the same moment.
// Position and total are atomics and need no lock.
std::string TPortableInstaller::StepText() const
{
    std::lock_guard<std::mutex> guard(stateLock_);
    return step_;
}

// Ask reads a local variable that the routine fills by reference, so the routine must have
// completed by the time this returns.
void TPortableInstaller::RunOnMain(const std::function<void()>& Routine)
{
    if (!background_ || TMainThread::IsMainThread())
        Routine();
    else
        TMainThread::Synchronize(Routine);
}

// Value's meaning depends on Kind: 0 adds to the position, 1 sets the position, 2 sets the total.
// Reports of (2, 5000), (1, 0), (0, 1000) and (0, 1000) leave position 2000 of 5000, which the
// window shows as 400 of 1000.
void TPortableInstaller::OnSessionProgress(const std::string& Text, uint8_t Kind, int64_t Value)
{
    // This exception is how a cancel ends the run: it unwinds through whichever step made the
    // report, so the cleanup handlers of that step run.
    if (canceled_) throw Exception(CanceledText);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // A text that ends in ".tmp" names a temporary file, so the previous step text stays
        // visible while the numbers still advance.
        if (fs::path(Text).extension() != ".tmp") step_ = Text;
    }
    if (Kind == 0)
        position_ += Value;
    else if (Kind == 1)
        position_ = Value;
    else if (Kind == 2)
        total_ = Value;
}

// While the session is connected and has progress handlers, the report goes through them;
// ThreadRun subscribes OnSessionProgress to its own session for this. Otherwise, as before the
// worker has connected, the state is updated directly.
void TPortableInstaller::Progress(TSekvarClient& Session, const std::string& Text, uint8_t Kind,
                                  int64_t Value)
{
    if (Session.OnProgress && Session.IsConnected()) {
        Session.DoProgress(Text, Kind, Value);
        return;
    }
    RunOnMain([&] { OnSessionProgress(Text, Kind, Value); });
}

// False makes SyncPortableChanges end the whole run as canceled, so leaving AskSkipSync unset
// turns a failed local connection into a cancel.
bool TPortableInstaller::Ask(const std::string& Question)
{
    bool answer = false;
    RunOnMain([&] { answer = AskSkipSync && AskSkipSync(Question); });
    return answer;
}

void TPortableInstaller::Execute(bool Background)
{
    finished_ = false;
    FatalError.clear();
    // InstallFiles appends names directly to DestFolder and finds its parent by removing two path
    // parts, so the trailing "/" is required.
    DestFolder = Slash(DestFolder);
    background_ = Background;
    if (Background) {
        // Reset before the thread starts, or Finish and the destructor could take the new thread
        // for finished. The previous background run must have been joined by Finish before this
        // point, because assigning to a joinable std::thread terminates the program.
        finishedThread_ = false;
        thread_ = std::thread([this] { ThreadRun(); });
        return;
    }
    // Finish runs on failure too, so OnFinished is called before the caller receives the
    // exception.
    try {
        Run(session_);
    } catch (...) {
        Finish();
        throw;
    }
    Finish();
}

void TPortableInstaller::ThreadRun()
{
    // The worker logs on with a separate session and takes only the connection settings from
    // session_. It is declared outside the try block so that it can be disconnected after a
    // failure as well.
    TSekvarClient own;
    try {
        auto sub = own.OnProgress.Subscribe(
            [this](const std::string& t, uint8_t k, int64_t v) { OnSessionProgress(t, k, v); });
        Progress(own, FormatMessage(ConnectingPattern, {"Kastelo"}), 1, 0);
        own.SetHost(session_.GetHost());
        own.SetPort(session_.GetPort());
        own.SetServerFingerprint(session_.ServerFingerprint);
        own.KeyFile = session_.KeyFile;
        own.ConnectionPassword = session_.ConnectionPassword;
        own.SetConnected(true);
        own.LogonOrRaise(session_.SessionLogonName(),
                         std::string(env_.Password.begin(), env_.Password.end()));
        Run(own);
    } catch (const std::exception& e) {
        // The error is stored as text because an exception leaving a thread function would
        // terminate the program.
        FatalError = e.what();
    } catch (...) {
        FatalError = "Unknown error.";
    }
    try {
        own.SetConnected(false);
    } catch (...) {
    }
    // The finish runs on the main thread; the object that carries it goes with the installer.
    QMetaObject::invokeMethod(
        context_.get(), [this] { Finish(); }, Qt::QueuedConnection);
    // Set after all work that may need the main thread: once the destructor sees it, it stops
    // serving the main thread and blocks in join.
    finishedThread_ = true;
}

// Ends both kinds of run. A foreground run has no thread to join. OnFinished comes last, so its
// handler finds the thread joined, the window closed and the results complete.
void TPortableInstaller::Finish()
{
    if (destroying_) return;
    finished_ = true;
    // Queued by the thread as its last step: it ends at once.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        while (!finishedThread_)
            std::this_thread::yield();
        thread_.join();
    }
    if (progress_) {
        progress_->hide();
        progress_.reset();
    }
    if (OnFinished) OnFinished(*this);
}

void TPortableInstaller::ShowProgress()
{
    progressShown_ = true;
    // Finish, which removes the window, has already run by then, so a window created now would
    // stay open.
    if (finished_) return;
    if (!progress_) progress_ = std::make_unique<TPortableProgressForm>(*this, ProgressCaption);
    progress_->show();
    progress_->raise();
}

// Empty when all four counts are zero; otherwise only the nonzero ones are listed. Three inserts
// and one error give "Synchronization results:", "Inserts: 3" and "Errors: 1", separated by "\r"
// and three spaces, with one more separator at the end.
std::string TPortableInstaller::GetResultText() const
{
    if (Inserts == 0 && Updates == 0 && Deletes == 0 && Errors == 0) return {};
    const std::string br = "\r   ";
    std::string text = "Synchronization results:" + br;
    const std::pair<const char*, int> lines[] = {
        {"Inserts: %d", Inserts}, {"Updates: %d", Updates}, {"Deletes: %d", Deletes}, {"Errors: %d", Errors}};
    for (const auto& [pattern, n] : lines)
        if (n != 0) text += FormatMessage(pattern, {std::to_string(n)}) + br;
    return text;
}

void TPortableInstaller::Run(TSekvarClient& Session)
{
    ErrorText.clear();
    Inserts = Updates = Deletes = Errors = 0;
    // exchange tests and takes the lock in one step, so two runs can't both get it. The progress
    // report in the loop lets a waiting run be canceled.
    while (g_runLock.exchange(1) == 1) {
        Progress(Session, WaitingText, 1, 0);
        // A foreground run waits on the caller's thread, so pending events are handled here to
        // keep the windows responsive.
        if (!background_) QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The guard is created only once the lock is held: a run canceled while waiting must not
    // release the lock of the run it waited for. From here on, each way out of Run releases it.
    struct TRelease {
        TPortableInstaller& Self;
        ~TRelease()
        {
            // Staged database copies are never kept: the next run fetches them again.
            std::error_code ec;
            fs::remove_all(fs::path(Self.env_.StagingFolder) / DatabaseFolder, ec);
            Self.FinishTime = Now();
            g_runLock = 0;
        }
    } release{*this};

    TClientDataSet cds;
    cds.SetData(Session.Call("GetDatabases", {Variant(std::string())}));
    std::vector<std::string> ids;
    const std::vector<std::string> wanted = SplitIds(Databases);
    names_.clear();
    for (cds.First(); !cds.Eof(); cds.Next())
        names_.push_back(cds.FieldByName("db_id").AsString() + "=" + cds.FieldByName("db_name").AsString());
    // Keeps the caller's order and drops ids the server doesn't list. Databases is then rewritten
    // to match, so "a;x;b" becomes "a;b" when x is unknown.
    for (const auto& w : wanted)
        for (const auto& n : names_)
            if (n.substr(0, n.find('=')) == w) ids.push_back(w);
    Databases.clear();
    for (const auto& id : ids)
        Databases += (Databases.empty() ? "" : ";") + id;
    if (ids.empty()) throw Exception(NoDatabasesText);
    MakePrivateFolder(env_.StagingFolder);
    // The order matters. The first pass, without ids, refreshes the server files and sets User,
    // both needed to start and log on to the local server. Local changes must be sent before the
    // second pass, which replaces the databases holding them.
    if (Synchronize && IsWritablePortableInstall(DestFolder)) {
        InstallFiles(Session, {});
        SyncPortableChanges(Session, ids);
    }
    InstallFiles(Session, ids);
    if (CopyProgram) WriteSettingsFile(env_.LanguageCode);
}

void TPortableInstaller::InstallFiles(TSekvarClient& Session, const std::vector<std::string>& Ids)
{
    // A provisional total of 100 serves while the server prepares the files; the real byte total
    // replaces it once the copies are planned.
    Progress(Session, InstallingText, 2, 100);
    Progress(Session, InstallingText, 1, 0);
    TStringList list;
    std::string selection;
    for (const auto& id : Ids)
        selection += (selection.empty() ? "" : ";") + id;
    const Variant info = Session.GetPortable(selection, env_.StagingFolder, &list, ReadOnly);
    bool templates = false;
    // Element 0 is the user name and 1 the message; element 2, the templates flag, is optional.
    // Any other result leaves User and MessageText unchanged.
    if (info.IsArray() && info.HighBound(1) >= 1) {
        User = VarToStr(info.GetElementAt(static_cast<size_t>(0)));
        MessageText = VarToStr(info.GetElementAt(static_cast<size_t>(1)));
        if (info.HighBound(1) >= 2) templates = VarToBool(info.GetElementAt(static_cast<size_t>(2)));
    }
    Progress(Session, InstallingText, 1, 0);
    std::vector<TCopyItem> items;
    for (int i = 0; i < list.Count(); ++i) {
        const std::string line = list[i];
        // A line has the form "source=subfolder". Splitting at the last "=" allows one in the
        // source path. Without any "=", the whole line is the source and the file goes directly
        // into the data folder.
        const size_t eq = line.rfind('=');
        TCopyItem item;
        item.Source = line.substr(0, eq);
        item.SubFolder = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        item.Name = fs::path(item.Source).filename().string();
        // The local server is a program the client starts.
        if (item.SubFolder.empty() && item.Name == ServerFile) item.Mode = 0700;
        items.push_back(item);
    }
    if (CopyProgram) {
        items.push_back({env_.ProgramFile, "..", ProgramName});
        // No language files are copied: this build carries its texts in the program itself.
        if (templates && !env_.TemplatesFolder.empty()) {
            std::error_code ec;
            // The error code overloads make a missing or unreadable folder yield no templates
            // instead of ending the installation.
            for (auto it = fs::directory_iterator(env_.TemplatesFolder, ec);
                 !ec && it != fs::directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec) && SameText(it->path().extension().string(), ".tpl"))
                    items.push_back({it->path().string(), "Templates", it->path().filename().string()});
        }
        // Departure: the folder gets a note of the libraries the program needs instead of copies of
        // them. The program uses the system's Qt 6 (with its platform and style plug-ins, found
        // through the system's paths) and loads OpenSSL 3 at run time; copies would need their
        // search paths rewritten and would miss the distribution's security updates.
        const std::string note = env_.StagingFolder + RequirementsFileName;
        ReplaceFileContents(note,
                            "Kastelo needs these libraries of the system (packages of most distributions):\n"
                            "  Qt 6 Core, Gui, Widgets, Network and PrintSupport (6.2 or later)\n"
                            "  OpenSSL 3 (libssl, libcrypto)\n"
                            "Start the program 'kastelo' in this folder.\n",
                            {0644, true});
        items.push_back({note, "..", RequirementsFileName});
    }
    MakePrivateFolder(DestFolder);
    // Plan: unchanged files other than databases are not copied again.
    int64_t total = 0;
    std::vector<TCopyItem> plan;
    for (auto& item : items) {
        // The first parent_path only strips the trailing "/", the second goes up a level:
        // "/x/Kastelo Data/" gives "/x/Kastelo Data" and then "/x", where the program belongs.
        const std::string folder =
            item.SubFolder == ".." ? fs::path(DestFolder).parent_path().parent_path().string() : DestFolder;
        item.Target = TSekvarClient::SafeTargetPath(
            folder, item.SubFolder == ".." ? std::string() : item.SubFolder, item.Name);
        const TFileStamp source = GetFileStamp(item.Source);
        const TFileStamp target = GetFileStamp(item.Target);
        item.Size = source.Size;
        const bool database = SameText(fs::path(item.Source).extension().string(), ".fdb");
        // Equal size and modification times at most 2.0 apart count as unchanged. A database is
        // always copied, since its content can differ while both of these match.
        if (!database && source.Exists && target.Exists && target.Size == source.Size &&
            std::abs(target.Modified - source.Modified) <= 2.0)
            continue;
        total += source.Size;
        plan.push_back(item);
    }
    Progress(Session, InstallingText, 2, total);
    Progress(Session, InstallingText, 1, 0);
    // Every copy is complete and checked before any of them replaces a file of the destination,
    // so that a failure keeps the previous copy whole.
    std::vector<std::pair<std::string, std::string>> staged;
    try {
        for (const auto& item : plan)
            staged.emplace_back(StageFileCopy(
                                    item.Source, item.Target,
                                    [&](int64_t n) { Progress(Session, InstallingText, 0, n); }, item.Mode),
                                item.Target);
        for (auto& [temp, target] : staged) {
            CommitStagedFile(temp, target);
            // An emptied name marks a copy that is already in place, so the handler below no
            // longer refers to its temporary file.
            temp.clear();
        }
    } catch (...) {
        for (const auto& s : staged)
            DiscardStagedFile(s.first);
        throw;
    }
    // Removes databases that are no longer selected. The pass without ids must skip this, or it
    // would delete the databases whose changes are still to be sent. The names come from items,
    // not plan, so files left out as unchanged count as kept too.
    if (!Ids.empty()) {
        std::set<std::string> kept;
        for (const auto& item : items)
            kept.insert(fs::path(item.Source).filename().string());
        std::error_code ec;
        for (auto it = fs::directory_iterator(DestFolder + DatabaseFolder, ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (!SameText(it->path().extension().string(), ".fdb")) continue;
            bool found = false;
            for (const auto& k : kept)
                found = found || SameFileName(k, it->path().filename().string());
            if (!found) RemoveFile(it->path().string());
        }
    }
}

void TPortableInstaller::SyncPortableChanges(TSekvarClient& Session, const std::vector<std::string>& Ids)
{
    std::unique_ptr<TSekvarClient> local;
    std::string channel;
    // Called on each way out, sometimes twice: it clears local and channel, so a second call does
    // nothing. Failures while stopping are swallowed so that they can't hide the error that led
    // here.
    auto stop = [&] {
        if (local) {
            try {
                local->SetConnected(false);
            } catch (...) {
            }
            local.reset();
        }
        if (!channel.empty() && env_.StopLocalServer) {
            try {
                env_.StopLocalServer(channel);
            } catch (...) {
            }
        }
        channel.clear();
    };
    try {
        for (const auto& id : Ids) {
            const std::string file = DestFolder + DatabaseFolder + "/" + id + ".fdb";
            // A database not yet in the destination has no changes to send. The local server is
            // started at the first one found and then serves the remaining ids.
            if (!GetFileStamp(file).Exists) continue;
            if (!local) {
                Progress(Session, InitSyncText, 1, 0);
                try {
                    // A fresh code for each start keeps the channel apart from those of other
                    // local servers.
                    channel = GuidToCode(NewGuid());
                    if (!env_.StartLocalServer) throw Exception("No local server.");
                    env_.StartLocalServer(DestFolder, channel);
                    local = std::make_unique<TSekvarClient>(TSekvarClient::ModeLocal);
                    local->SetPort(channel);
                    local->KeyFile = Session.KeyFile;
                    local->SetConnected(true);
                    local->LogonOrRaise(User, std::string(env_.Password.begin(), env_.Password.end()));
                } catch (const std::exception& e) {
                    // Departure: a refused logon (also code 5, a changed password) is not asked
                    // again with the logon dialog, and multi-factor prompts of the local session
                    // are not answered; the user may skip the synchronisation or cancel.
                    const std::string text = e.what();
                    stop();
                    // The exception passes through the outer handler and ends the run. A yes
                    // returns normally, and Run goes on to replace the local databases without
                    // their changes having been sent.
                    if (!Ask(FormatMessage(CannotSyncPattern, {text}))) throw Exception(CanceledText);
                    return;
                }
            }
            std::string name;
            for (const auto& n : names_)
                if (n.substr(0, n.find('=')) == id) name = n.substr(n.find('=') + 1);
            const std::string step = FormatMessage(CollectingPattern, {name});
            Progress(Session, step, 1, 0);
            const Variant changes = local->Call("GetPortableChanges", {Variant(id)}, true, ChangesTimeout);
            if (changes.IsNull() || changes.IsEmpty() || !changes.IsArray()) continue;
            std::vector<std::string> files;
            // Element 0 is handed on to the server as it is; elements 1 to 3, as far as present,
            // are names of files holding the changes.
            for (int k = 1; k <= 3 && k <= changes.HighBound(1); ++k)
                files.push_back(VarToStr(changes.GetElementAt(static_cast<size_t>(k))));
            // Declared after files, so it is destroyed first and can still read the names. The
            // change files are deleted and the transfer list is reset even when the server call
            // raises.
            struct TCleanUp {
                TSekvarClient& S;
                std::vector<std::string>& Files;
                ~TCleanUp()
                {
                    S.ResetFileTransfer();
                    for (const auto& f : Files)
                        RemoveFile(f);
                }
            } cleanUp{Session, files};
            int64_t total = 0;
            for (const auto& f : files)
                total += GetFileStamp(f).Size;
            Progress(Session, step, 2, total);
            Session.ResetFileTransfer();
            std::vector<Variant> params{Variant(id), changes.GetElementAt(static_cast<size_t>(0))};
            for (const auto& f : files)
                params.push_back(Variant(Session.AddOutgoingFile(f)));
            const Variant r = Session.Call("ApplyPortableChanges", params);
            // Five elements are needed: the four counts and an error text. The counts add up over
            // all databases of the run.
            if (r.IsArray() && r.HighBound(1) >= 4) {
                Inserts += VarToInt(r.GetElementAt(static_cast<size_t>(0)));
                Updates += VarToInt(r.GetElementAt(static_cast<size_t>(1)));
                Deletes += VarToInt(r.GetElementAt(static_cast<size_t>(2)));
                Errors += VarToInt(r.GetElementAt(static_cast<size_t>(3)));
                const std::string err = VarToStr(r.GetElementAt(static_cast<size_t>(4)));
                // Trim removes the leading "\r" that the first error text would otherwise get.
                if (!err.empty()) ErrorText = Trim(ErrorText + "\r" + err);
            }
        }
    } catch (...) {
        stop();
        throw;
    }
    stop();
}

void TPortableInstaller::WriteSettingsFile(const std::string& LanguageCode)
{
    const std::string name = DestFolder + SettingsFileName;
    {
        std::error_code ec;
        // A settings file left from an earlier installation may be write-protected. The error code
        // is ignored, as on a first installation there is no file yet.
        fs::permissions(name, fs::perms::owner_write, fs::perm_options::add, ec);
    }
    TIniSettings ini(name);
    ini.OpenSection("Options");
    ini.Section().WriteValue("Portable", Variant(true));
    const std::string port = VarToStr(ini.Section().ReadValueDef("Port", Variant(std::string())));
    // An existing port is kept, so refreshing an installation doesn't change its channel; only a
    // blank or missing one gets a new code.
    if (Trim(port).empty()) ini.Section().WriteValue("Port", Variant(GuidToCode(NewGuid())));
    if (!LanguageCode.empty()) ini.Section().WriteValue("Language", Variant(LanguageCode));
    ini.SaveCurrentSection();
    if (!env_.LastUser.empty() || !User.empty()) {
        ini.OpenSection("Logon");
        // The portable user named by the server takes precedence; the running program's last user
        // is only the fallback.
        ini.Section().WriteValue("LastUser", Variant(User.empty() ? env_.LastUser : User));
        ini.SaveCurrentSection();
    }
    ini.FlushCache();
}

bool IsWritablePortableInstall(const std::string& DataFolder)
{
    const std::string folder = Slash(DataFolder);
    bool database = false;
    std::error_code ec;
    // A missing database folder sets the error code and ends the loop at once, so a new
    // destination yields false and Run skips the synchronization.
    for (auto it = fs::directory_iterator(folder + TPortableInstaller::DatabaseFolder, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        if (SameText(it->path().extension().string(), ".fdb")) database = true;
    if (!database || !GetFileStamp(folder + TPortableInstaller::ServerFile).Exists ||
        !GetFileStamp(folder + TPortableInstaller::ServerIniFile).Exists)
        return false;
    TIniFile ini(folder + TPortableInstaller::ServerIniFile);
    return !ini.ReadBool("Options", "DbReadOnly", true);
}

} // namespace kastelo

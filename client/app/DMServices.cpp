/*
 * Builds file dialog filters, fits controls to their text, opens whatever a text names, and keeps
 * tree column layouts in the settings. Opening takes two steps: ParseOpenTarget checks the file
 * system to tell a program from an address or file, then OpenURLOrFile asks the user where needed
 * and starts the program or passes an address to the desktop. The layout functions share one set
 * of keys, so saving and loading have to change together.
 */
#include "client/app/DMServices.h"

#include "client/app/DM.h"
#include "core/settings/CustomSettings.h"
#include "core/settings/SettingsSection.h"
#include "core/ui/MsgForm.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Desktop.h"
#include "platform/vcl/Process.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QTreeView>
#include <QUrl>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kastelo
{

namespace
{

// An existing regular file that this user may execute (a symbolic link to one counts).
bool IsExecutableFile(const std::string& Path)
{
    // Relative names are refused, so a bare word is not run from the current folder. Directories
    // can carry the execute bit too, hence the test for a regular file.
    if (Path.empty() || Path[0] != '/') return false;
    struct stat st;
    return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(Path.c_str(), X_OK) == 0;
}

// Addresses with these schemes open without a question; file and smb are not listed, so local
// files and network shares go through Confirm.
bool IsWebOrMail(const QUrl& Url)
{
    const QString s = Url.scheme().toLower();
    return s == "http" || s == "https" || s == "ftp" || s == "mailto";
}

bool Confirm(const char* Pattern, const std::string& What)
{
    return MsgBox(Format(Pattern, {What}), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

bool ShowOpenError(const std::string& Text)
{
    MsgBox(Text, MB_ICONERROR);
    return false;
}

} // namespace

// Only the shown copy of the masks gets commas: "Images" with "*.jpg;*.png" gives "Images (*.jpg,
// *.png)|*.jpg;*.png|". A last description without masks is skipped.
void BuildFileFilter(const std::vector<std::string>& Pairs, std::string& Filter)
{
    auto add = [&Filter](const std::string& Description, const std::string& Masks) {
        std::string shown;
        for (char c : Masks) {
            if (c == ';')
                shown += ", ";
            else
                shown += c;
        }
        Filter += Format("%s (%s)|%s", {Description, shown, Masks}) + "|";
    };
    for (size_t i = 0; i + 1 < Pairs.size(); i += 2)
        add(Pairs[i], Pairs[i + 1]);
    add(kAllFilesText, "*.*");
}

int DpiScale(int Pixels)
{
    return ScaleByDPI(Pixels);
}

int FitControlHeight(QWidget* Control, int Extra, const std::string& Text)
{
    QRect r = Control->contentsRect();
    QString text = QString::fromStdString(Text);
    auto* label = qobject_cast<QLabel*>(Control);
    auto* button = qobject_cast<QAbstractButton*>(Control);
    if (text.isEmpty()) {
        if (label)
            text = label->text();
        else if (button)
            text = button->text();
    }
    const bool checkLike = qobject_cast<QCheckBox*>(Control) || qobject_cast<QRadioButton*>(Control);
    if (label && !label->pixmap().isNull()) r.setWidth(r.width() - label->pixmap().width() - label->indent());
    if (checkLike) r.setWidth(r.width() - DpiScale(16));
    const QFontMetrics fm(Control->font());
    // The zero height is only a start, since the result grows with the wrapped lines. The width
    // stays at least 1 even when margins or a picture use up the control.
    int h =
        fm.boundingRect(QRect(0, 0, std::max(r.width(), 1), 0), Qt::TextWordWrap | Qt::TextExpandTabs, text)
            .height();
    if (checkLike) h = std::max(h, DpiScale(17));
    const int oldBottom = Control->y() + Control->height();
    // Keeps the margins above and below the contents. With height 40, contents from 2 to 37, text
    // height 51 and Extra 4, this is 2 + 51 + 4 + 2 = 59.
    const int newHeight = r.top() + h + Extra + (Control->height() - r.bottom() - 1);
    Control->resize(Control->width(), newHeight);
    // Measured after the resize, because the widget's minimum and maximum sizes can limit it.
    return Control->y() + Control->height() - oldBottom;
}

TOpenTarget ParseOpenTarget(const std::string& Text)
{
    TOpenTarget t;
    const std::string s = Trim(Text);
    // Index of the separator, or the text's length when there is none. For "/opt/a b" -x with its
    // quotes, end is 9, Program becomes /opt/a b and Params -x.
    size_t end;
    if (!s.empty() && s[0] == '"') {
        end = s.find('"', 1);
        if (end == std::string::npos) end = s.size();
        t.Program = s.substr(1, end - 1);
    } else {
        end = s.find(' ');
        if (end == std::string::npos) end = s.size();
        t.Program = s.substr(0, end);
    }
    if (end < s.size()) t.Params = Trim(s.substr(end + 1));
    // A program is an executable file named by its full path (".exe" has no meaning here).
    t.IsProgram = IsExecutableFile(t.Program);
    // The split at a space was only a trial: an address or path may contain spaces, so it is
    // joined again. Params is therefore filled only for programs.
    if (!t.IsProgram) {
        if (!t.Params.empty()) t.Program += " " + t.Params;
        t.Params.clear();
        if (t.Program.find(':') == std::string::npos && t.Program.rfind("\\\\", 0) != 0 &&
            t.Program.rfind('/', 0) != 0)
            t.Program = "http://" + t.Program;
    }
    return t;
}

bool OpenURLOrFile(const std::string& Text)
{
    return OpenURLOrFile(Text, Text);
}

bool OpenURLOrFile(const std::string& Text, const std::string& ShownText)
{
    TBusyCursor endWait;
    try {
        // What happens is decided by t alone; s supplies only wording for the questions and
        // messages.
        const TOpenTarget t = ParseOpenTarget(Text);
        const TOpenTarget s = ParseOpenTarget(ShownText);
        // The question names what runs, with its parameters.
        const std::string shownProgram = s.Params.empty() ? s.Program : s.Program + " " + s.Params;
        if (t.IsProgram) {
            if (!Confirm(kRunProgramQuestion, shownProgram)) return false;
            std::vector<std::string> argv{t.Program};
            for (auto& a : vcl::SplitCommandLine(t.Params))
                argv.push_back(a);
            vcl::StartProgram(argv);
            return true;
        }
        const std::string& target = t.Program;
        QUrl url;
        // The order matters: a drive path such as C:\docs has to be caught before the general
        // case, where QUrl would take the letter for a scheme.
        if (target.rfind('/', 0) == 0) {
            url = QUrl::fromLocalFile(QString::fromStdString(target));
        } else if (target.rfind("\\\\", 0) == 0) {
            // A network share: \\host\share\path.
            std::string path = target.substr(2);
            for (char& c : path)
                if (c == '\\') c = '/';
            url = QUrl(QString::fromStdString("smb://" + path), QUrl::TolerantMode);
        } else if (target.size() >= 2 && std::isalpha(static_cast<unsigned char>(target[0])) &&
                   target[1] == ':' && (target.size() == 2 || target[2] == '\\' || target[2] == '/')) {
            // A drive letter names a file of another system; it cannot be opened here.
            return ShowOpenError(Format(kWindowsPathPattern, {s.Program}));
        } else {
            url = QUrl(QString::fromStdString(target), QUrl::TolerantMode);
        }
        if (!url.isValid()) return ShowOpenError(Format(kNoHandlerPattern, {s.Program}));
        // A refusal returns false like an error, but without a message.
        if (!IsWebOrMail(url) && !Confirm(kOpenFileQuestion, s.Program)) return false;
        if (!vcl::OpenWithDesktop(url)) return ShowOpenError(Format(kNoHandlerPattern, {s.Program}));
        return true;
    } catch (const std::exception& e) {
        return ShowOpenError(e.what());
    }
}

void SaveTreeColumns(const QTreeView& Tree, const std::string& Section, TCustomSettings& Settings)
{
    const QHeaderView* header = Tree.header();
    TSettingsSection values;
    const int n = header->count();
    values.WriteValue("Count", Variant(static_cast<int32_t>(n)));
    for (int i = 0; i < n; ++i) {
        values.WriteValue(Format("w%d", {i}), Variant(static_cast<int32_t>(header->sectionSize(i))));
        values.WriteValue(Format("p%d", {i}), Variant(static_cast<int32_t>(header->visualIndex(i))));
    }
    Settings.OpenSection(Section);
    // The object name is the key, so trees that share a section need different names.
    Settings.Section().WriteList(Tree.objectName().toStdString(), values);
    Settings.SaveCurrentSection();
}

void LoadTreeColumns(QTreeView& Tree, const std::string& Section, TCustomSettings& Settings)
{
    if (!Settings.OpenSection(Section)) return;
    TSettingsSection values;
    values.Assign(Settings.Section().ReadList(Tree.objectName().toStdString()));
    QHeaderView* header = Tree.header();
    // A missing list counts as 0 columns and changes nothing. If the tree has gained columns
    // since, the extra ones keep their present layout; if it has lost some, the surplus entries
    // are ignored.
    const int n = std::min(VarToInt(values.ReadValueDef("Count", Variant(int32_t(0)))), header->count());
    Tree.setUpdatesEnabled(false);
    for (int i = 0; i < n; ++i) {
        const int w = VarToInt(values.ReadValueDef(Format("w%d", {i}), Variant(header->sectionSize(i))));
        const int p = VarToInt(values.ReadValueDef(Format("p%d", {i}), Variant(header->visualIndex(i))));
        header->resizeSection(i, w);
        // moveSection takes visual positions, so the column's present place is looked up again
        // after the earlier moves. A saved place outside the header is ignored.
        if (p >= 0 && p < header->count()) header->moveSection(header->visualIndex(i), p);
    }
    Tree.setUpdatesEnabled(true);
}

void SaveTreeColumns(const QTreeView& Tree, const std::string& Section)
{
    SaveTreeColumns(Tree, Section, AppSettings());
}

void LoadTreeColumns(QTreeView& Tree, const std::string& Section)
{
    LoadTreeColumns(Tree, Section, AppSettings());
}

} // namespace kastelo

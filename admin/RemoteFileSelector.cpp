/*
 * Lets the user pick a file or folder on the server from a tree that is filled level by level.
 * SelectRemoteFile sets the order of calls: create the form, SetMode, OpenPath, show it, then read
 * ResultPath. SetMode must come before OpenPath because the mask goes into each listing request.
 * FormCreate makes the root and the drives, and tvFoldersExpanding fetches any deeper level the
 * first time it is needed. The state lives in the tree nodes, whose data roles hold attributes,
 * size and whether the children are loaded.
 */
#include "admin/RemoteFileSelector.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "core/common/StrUtils.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ShellIcons.h"

namespace kastelo
{

namespace
{

int32_t Attributes(const QTreeWidgetItem* n)
{
    return n->data(0, TRemoteFileSelectorForm::AttributesRole).toInt();
}

bool IsFolderNode(const QTreeWidgetItem* n)
{
    // The root carries a special marker value instead of real attribute bits, so it has to be
    // ruled out before the folder bit is tested.
    return Attributes(n) != TRemoteFileSelectorForm::RootAttributes &&
           (Attributes(n) & TRemoteFileSelectorForm::FolderAttribute) != 0;
}

std::string NodeName(const QTreeWidgetItem* n)
{
    return n->text(0).toStdString();
}

// One row of a directory listing, with the fields in the order in which the server sends them.
struct TEntry {
    std::string Name;
    int32_t Attributes = 0;
    int64_t Size = 0;
};

// Entries without the archive bit first (folders, and files the server reports without it),
// then by name in any case.
bool EntryLess(const TEntry& a, const TEntry& b)
{
    const bool aa = (a.Attributes & TRemoteFileSelectorForm::ArchiveAttribute) != 0;
    const bool ba = (b.Attributes & TRemoteFileSelectorForm::ArchiveAttribute) != 0;
    if (aa != ba) return !aa;
    return CompareText(a.Name, b.Name) < 0;
}

} // namespace

TRemoteFileSelectorForm::TRemoteFileSelectorForm(TSekvarClient& Client, QWidget* Parent)
    : vcl::TForm(Parent), client_(Client)
{
    setObjectName("RemoteFileSelectorForm");
    SetBorderStyle(vcl::TBorderStyle::bsSizeable);
    auto* layout = new QVBoxLayout(this);
    tvFolders = new QTreeWidget(this);
    tvFolders->setObjectName("tvFolders");
    tvFolders->setColumnCount(2);
    tvFolders->setHeaderHidden(true);
    tvFolders->header()->setStretchLastSection(false);
    tvFolders->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tvFolders->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // The rows must stay in the order in which they are inserted, which EntryLess has already
    // settled.
    tvFolders->setSortingEnabled(false);
    layout->addWidget(tvFolders, 1);
    txFileName = new QLabel(tr("File name:"), this);
    txFileName->setObjectName("txFileName");
    edFileName = new QLineEdit(this);
    edFileName->setObjectName("edFileName");
    txFileName->setBuddy(edFileName);
    layout->addWidget(txFileName);
    layout->addWidget(edFileName);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    btOk->setEnabled(false);
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Expanding a node may call the server, and an exception must not travel through Qt's signal
    // code, so the call goes through TryAndShow.
    connect(tvFolders, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* n) { TryAndShow([this, n] { tvFoldersExpanding(n); }); });
    connect(tvFolders, &QTreeWidget::currentItemChanged, this, [this] { tvFoldersChange(); });
    // OK is enabled for every node but the root, so a double click on a folder also tries to
    // accept.
    connect(tvFolders, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* n) {
        if (n && btOk->isEnabled()) btOkClick();
    });
    resize(420, 460);
}

void TRemoteFileSelectorForm::FormCreate()
{
    std::string host = client_.ConnectedHost();
    // Falls back to the configured host when the session reports no connected one.
    if (host.empty()) host = client_.GetHost();
    // The nodes keep the image numbers of the program's image list (ImageRole); what they show
    // are the style's computer, drive and folder icons and the desktop theme's icon of a file's
    // type, which this browser has without the client's data module.
    root_ = new QTreeWidgetItem(tvFolders, QStringList{QString::fromStdString(host)});
    root_->setData(0, AttributesRole, RootAttributes);
    root_->setData(0, ImageRole, RootImage);
    // The root's children are the drives added below, so it is marked as loaded and expanding it
    // sends no request.
    root_->setData(0, LoadedRole, true);
    root_->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
    for (const Variant& d : ngArrayItems(client_.Call("GetDirList", {Variant::Null()}))) {
        auto* n = new QTreeWidgetItem(root_, QStringList{QString::fromStdString(VarToStr(d))});
        n->setData(0, AttributesRole, DriveAttributes);
        n->setData(0, ImageRole, DriveImage);
        n->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
        // Shows the expand arrow before any child exists. tvFoldersExpanding also takes this
        // policy as the sign that a node can be asked for its contents.
        n->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    root_->setExpanded(true);
}

void TRemoteFileSelectorForm::SetMode(bool FolderMode, const std::string& Mask)
{
    folderMode_ = FolderMode;
    // Choosing a folder ignores the caller's mask and lists everything.
    mask_ = FolderMode ? "*" : Mask;
    txFileName->setVisible(!FolderMode);
    edFileName->setVisible(!FolderMode);
}

// Climbs from the node to the root and puts each folder's name in front. File nodes add nothing,
// so a file gives the path of its folder: a.txt in Old in Docs gives Docs\Old. A null node or the
// root gives an empty string.
std::string TRemoteFileSelectorForm::GetNodePath(QTreeWidgetItem* Node) const
{
    std::string path;
    for (QTreeWidgetItem* n = Node; n && Attributes(n) != RootAttributes; n = n->parent()) {
        if (!IsFolderNode(n)) continue;
        path = path.empty() ? NodeName(n) : NodeName(n) + "\\" + path;
    }
    return path;
}

void TRemoteFileSelectorForm::tvFoldersExpanding(QTreeWidgetItem* Node)
{
    // Makes repeated calls harmless: a level already loaded, or a file, which never gets the
    // indicator policy, is left alone.
    if (!Node || Node->data(0, LoadedRole).toBool() ||
        Node->childIndicatorPolicy() != QTreeWidgetItem::ShowIndicator)
        return;
    TBusyCursor busy;
    const Variant list = client_.Call("GetDirList", {Variant(GetNodePath(Node) + "\\" + mask_)});
    std::vector<TEntry> entries;
    for (const Variant& e : ngArrayItems(list)) {
        const auto f = ngArrayItems(e);
        // Rows with fewer than three fields are skipped, as name, attributes and size are all read
        // below.
        if (f.size() < 3) continue;
        entries.push_back({VarToStr(f[0]), VarToInt(f[1]), VarToInt64(f[2])});
    }
    std::stable_sort(entries.begin(), entries.end(), EntryLess);
    // Set only after the request has succeeded, so a failed one can be repeated by expanding the
    // node again.
    Node->setData(0, LoadedRole, true);
    for (const auto& e : entries) {
        auto* n = new QTreeWidgetItem(Node, QStringList{QString::fromStdString(e.Name)});
        n->setData(0, AttributesRole, e.Attributes);
        n->setData(0, SizeRole, QVariant::fromValue<qlonglong>(e.Size));
        if (e.Attributes & FolderAttribute) {
            n->setData(0, ImageRole, FolderImage);
            n->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
            n->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        } else {
            n->setIcon(0, vcl::ShellIcon(vcl::ShellIconName(e.Name)));
            n->setText(1, QString::fromStdString(FormatSize(e.Size)));
            n->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        }
    }
    // An empty folder loses its arrow, since there is nothing to open.
    if (entries.empty()) Node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

// Follows the path as deep as the tree matches it and selects the last node found. For
// Docs\new.txt with no such file, Docs is selected and new.txt goes into the name field. Server
// errors are not caught here and reach the caller.
void TRemoteFileSelectorForm::OpenPath(const std::string& InitialPath)
{
    QTreeWidgetItem* current = root_;
    const auto parts = SplitKeepingEmpty(InitialPath, "\\/");
    for (const auto& part : parts) {
        // Loaded directly because the children must exist before they are searched. The expansion
        // that follows finds the level loaded and asks for nothing.
        tvFoldersExpanding(current);
        current->setExpanded(true);
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < current->childCount() && !next; ++i)
            if (SameText(NodeName(current->child(i)), part)) next = current->child(i);
        if (!next) break;
        current = next;
    }
    // Filled before the node is selected: if that node is a file, tvFoldersChange then puts in the
    // name as the server spells it.
    if (!folderMode_) edFileName->setText(QString::fromStdString(parts.back()));
    tvFolders->setFocus();
    tvFolders->setCurrentItem(current);
    tvFoldersExpanding(current);
    current->setExpanded(true);
    tvFolders->scrollToItem(current);
    // Called explicitly because no change signal comes if the node was already current, and OK
    // must still get its proper state.
    tvFoldersChange();
}

void TRemoteFileSelectorForm::tvFoldersChange()
{
    QTreeWidgetItem* n = tvFolders->currentItem();
    btOk->setEnabled(n && n != root_);
    // Selecting a folder keeps the typed name, so the user can enter a name first and then look
    // for its folder.
    if (n && n != root_ && !IsFolderNode(n)) edFileName->setText(n->text(0));
}

void TRemoteFileSelectorForm::btOkClick()
{
    if (!btOk->isEnabled()) return;
    if (!folderMode_ && Trim(edFileName->text().toStdString()).empty()) {
        MsgBox(tr(NoFileMessage).toStdString(), MB_OK | MB_ICONERROR);
        edFileName->setFocus();
        return;
    }
    accept();
}

// Joins the selected node's folder with the trimmed name, so Docs and " a.txt " give Docs\a.txt.
// In folder mode a selected file stands for the folder it is in.
std::string TRemoteFileSelectorForm::ResultPath() const
{
    const std::string folder = GetNodePath(tvFolders->currentItem());
    if (folderMode_) return folder;
    return folder + "\\" + Trim(edFileName->text().toStdString());
}

bool SelectRemoteFile(TSekvarClient& Client, const std::string& Caption, const std::string& InitialPath,
                      const std::string& Mask, std::string& Path, int Flags, QWidget* Parent)
{
    // Path is emptied at once, so it is empty after a cancel. InitialPath is a reference and must
    // not be the same string as Path, or it would be emptied here as well.
    Path.clear();
    std::unique_ptr<TRemoteFileSelectorForm> form;
    {
        // The block ends the busy cursor after the first listings are loaded, before the dialog
        // waits for the user.
        TBusyCursor busy;
        form = vcl::CreateForm<TRemoteFileSelectorForm>(Client, Parent);
        form->setWindowTitle(QString::fromStdString(Caption));
        form->SetMode((Flags & rfSelectFolder) != 0, Mask);
        form->OpenPath(InitialPath);
    }
    if (form->ShowModal() != QDialog::Accepted) return false;
    Path = form->ResultPath();
    return true;
}

bool SelectRemoteFolder(TSekvarClient& Client, const std::string& Caption, std::string& Path)
{
    // A separate string keeps Path intact as the starting folder during the call, and unchanged if
    // the user cancels.
    std::string chosen;
    if (!SelectRemoteFile(Client, Caption, Path, "*", chosen, rfSelectFolder)) return false;
    Path = chosen;
    return true;
}

} // namespace kastelo

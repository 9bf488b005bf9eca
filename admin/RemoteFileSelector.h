#pragma once
#include <cstdint>
#include <string>

#include "platform/vcl/Form.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kastelo
{

class TSekvarClient;

// Flag of SelectRemoteFile: choose a folder instead of a file.
inline constexpr int rfSelectFolder = 1;

// The browser of the server computer's drives, folders and files. It shows only what the server
// lists ("GetDirList"); the root stands for the server and bears its host name.
class TRemoteFileSelectorForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* NoFileMessage = "No file selected.";
    // Node attributes and images.
    static constexpr int32_t RootAttributes = -1;
    static constexpr int32_t DriveAttributes = 24;
    static constexpr int32_t FolderAttribute = 0x10;
    static constexpr int32_t ArchiveAttribute = 0x20;
    static constexpr int RootImage = 32;
    static constexpr int DriveImage = 33;
    static constexpr int FolderImage = 21;
    // Item data roles of the nodes.
    static constexpr int AttributesRole = Qt::UserRole;
    static constexpr int SizeRole = Qt::UserRole + 1;
    static constexpr int ImageRole = Qt::UserRole + 2;
    static constexpr int LoadedRole = Qt::UserRole + 3;

    TRemoteFileSelectorForm(TSekvarClient& Client, QWidget* Parent = nullptr);

    void FormCreate() override;
    // Folder mode hides the file name; file mode lists the folders' entries matching Mask.
    void SetMode(bool FolderMode, const std::string& Mask);
    bool FolderMode() const { return folderMode_; }
    // Walks the initial path down from the root as far as the server has it, and selects the
    // last node reached.
    void OpenPath(const std::string& InitialPath);
    // The drive and folder names from the drive down to the node, joined with "\".
    std::string GetNodePath(QTreeWidgetItem* Node) const;
    // Loads a node's entries once.
    void tvFoldersExpanding(QTreeWidgetItem* Node);
    void tvFoldersChange();
    void btOkClick();
    // The chosen path (after OK).
    std::string ResultPath() const;

    QTreeWidget* tvFolders;
    QLabel* txFileName;
    QLineEdit* edFileName;
    QPushButton* btOk;
    QPushButton* btCancel;

private:
    TSekvarClient& client_;
    QTreeWidgetItem* root_ = nullptr;
    std::string mask_ = "*";
    bool folderMode_ = false;
};

// Shows the browser modally. Path is empty on Cancel; else the folder path (folder mode) or the
// folder path, "\" and the trimmed file name. True when the user chose something.
bool SelectRemoteFile(TSekvarClient& Client, const std::string& Caption, const std::string& InitialPath,
                      const std::string& Mask, std::string& Path, int Flags, QWidget* Parent = nullptr);

// The browser in folder mode starting at Path; Path becomes the chosen folder (unchanged on
// Cancel). The form the scheduled-task dialog takes for its backup folder.
bool SelectRemoteFolder(TSekvarClient& Client, const std::string& Caption, std::string& Path);

} // namespace kastelo

#pragma once
#include <QMimeData>
#include <QPoint>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"

class QWidget;

namespace kastelo
{

class TFolderNode;

// Drop effects.
constexpr int DROPEFFECT_NONE = 0;
constexpr int DROPEFFECT_COPY = 1;
constexpr int DROPEFFECT_MOVE = 2;

// The program's own transfer format: name=value lines (CR LF) naming the server, the source
// node and the objects; beside it the preferred effect of a copy or cut.
inline constexpr const char* TransferFormat = "Kastelo";
inline constexpr const char* DropEffectFormat = "Kastelo-DropEffect";
inline constexpr const char* UriListFormat = "text/uri-list";

// Removes every element equal to Value, keeping the order of the others.
void RemoveArrayItem(Variant& Array, const Variant& Value);
// A file name from the server as a base name that stays inside any folder it is joined to:
// no folders, drive or device names, "." or "..", control characters or reserved characters.
std::string SafeFileBaseName(const std::string& Name);
// Name, or "name (N).ext" with the first N that is not in Used (compared case-insensitively);
// the result is added to Used.
std::string UniqueFileName(const std::string& Name, std::set<std::string>& Used);
// The preferred effect stored with data (DROPEFFECT_COPY when absent).
int PreferredEffect(const QMimeData& Data);
// The transfer text of data, or "" when it carries none.
std::string TransferText(const QMimeData& Data);

// The drag source's data: the transfer format, plain text, the preferred effect and, for a
// drag out, a file list whose files are extracted the first time a target asks for it.
class TTransferMimeData : public QMimeData
{
    Q_OBJECT
public:
    std::vector<std::string> Files; // paths in the transfer's folder, one per offered file
    // Runs once, when a target asks for the file list; false cancels (no files are offered).
    std::function<bool()> OnRetrieveFiles;

    QStringList formats() const override;
    bool hasFormat(const QString& MimeType) const override;

protected:
    QVariant retrieveData(const QString& MimeType, QMetaType Type) const override;

private:
    mutable int retrieved_ = 0; // 0 not yet, 1 done, -1 failed
};

// What a transfer keeps between its steps: the files offered for a drag out (with their file
// ids and total size), the folder they are extracted into, the paths this program wrote there,
// the drag start and the drop target marking.
class TDataTransfer
{
public:
    ~TDataTransfer() { WipeFiles(); }
    std::vector<std::string> Files;
    std::vector<std::string> FileIds;
    int64_t TotalSize = 0;
    std::string Folder; // this transfer's own folder below the program's temporary folder
    std::set<std::string> Written;
    std::string ExtractionError;
    std::vector<std::string> DropFiles;
    std::string DbId; // the database the offered files come from

    QPointer<QWidget> DragStart;
    QPoint DragStartPos;
    bool Dragging = false;
    TFolderNode* DropTarget = nullptr;
    int64_t DropTargetTick = 0;

    // Empties the file list.
    void ClearFiles();
    // Adds a server file: its safe, unique base name in Folder. Returns the path.
    std::string AddFile(const std::string& FileId, const std::string& ServerName);
    // Wipes and deletes the files this program wrote into Folder (nothing else), then removes
    // the folder when it is empty.
    void WipeFiles();
    // Paths inside Folder only.
    bool InFolder(const std::string& Path) const;

private:
    std::set<std::string> used_;
};

// Passes the events of the objects it is installed on to a handler.
class TEventHook : public QObject
{
    Q_OBJECT
public:
    explicit TEventHook(std::function<bool(QObject*, QEvent*)> Handler) : handler_(std::move(Handler)) {}

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override { return handler_(Watched, Event); }

private:
    std::function<bool(QObject*, QEvent*)> handler_;
};

} // namespace kastelo

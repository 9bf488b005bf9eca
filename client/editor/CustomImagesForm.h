#pragma once
#include <QPixmap>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/app/DMImages.h"
#include "client/editor/CustomImages.h"
#include "platform/vcl/Form.h"

class QAction;
class QListWidget;
class QMenu;
class QPushButton;

namespace kastelo
{

class TSekvarClient;

inline constexpr const char* kImagesCopied = "Images copied: %d.";
inline constexpr const char* kCopyFromDatabase = "Copy from database '%s'";

// "Customize images": the custom images of the current database in the order the picker shows
// them; images are added from .png, .ico and .bmp files or copied from another database, deleted
// and reordered. The changes stay in the data module's cdsImages until the caller sends them.
class TCustomImagesForm : public vcl::TForm, public ICustomImagesDialog
{
    Q_OBJECT
public:
    TCustomImagesForm(TDMImages& Images, TSekvarClient* Client, const std::string& DbId,
                      QWidget* Owner = nullptr);
    ~TCustomImagesForm() override;

    QListWidget* lvImages;
    QPushButton* btAdd;
    QPushButton* btDelete;
    QPushButton* btOk;
    QPushButton* btCancel;
    QMenu* pmAdd;
    QAction* miLoadFromFile;

    // Whether the 32-bit variant with alpha is kept and shown.
    bool Use32 = true;
    // Other databases offered for copying (id, name); the default asks "GetDatabases".
    void SetOtherDatabases(const std::vector<std::pair<std::string, std::string>>& Databases);
    // Chooses the files for "Load from file..." (tests replace it).
    std::function<std::vector<std::string>()> ChooseImageFiles;
    // The folder the offered .ico files are written to (default: the program's temporary folder).
    std::string IconFolder;

    // The dialog as the picker uses it.
    void AddImage(const QPixmap& Picture, const std::string& ImageId) override;
    bool Execute() override;

    // Adds the image files one by one; a file that cannot be read is reported and skipped.
    void LoadImageFiles(const std::vector<std::string>& FileNames);
    // Adds one image file by its extension (others are ignored); raises on a bad file.
    void AddImageFile(const std::string& FileName);
    // Reads an .ico file's image nearest to 16 pixels of at most MaxBits bits; returns its depth.
    int LoadIconFile(TIconImage& Icon, const std::string& FileName, int MaxBits);
    // Appends a row with a new id for Icon (and Icon32), offering their .ico files to the server.
    std::string AddIcon(const TIconImage& Icon, const TIconImage* Icon32, bool AddToList);
    // Copies the images of another database; returns the number copied (after the message).
    int CopyFromDatabase(const std::string& DbId);
    void acDeleteExecute();
    void btOkClick();
    // The image ids in the list's order.
    std::vector<std::string> ShownIds() const;

private:
    std::string Offer(const TIconImage& Icon);
    void AddItem(const QPixmap& Picture, const std::string& ImageId);
    void UpdateButtons();
    TDMImages& images_;
    TSekvarClient* client_;
    std::string dbId_;
    std::vector<std::string> written_;
};

// Lets the picker's "Customize..." run this dialog.
void InstallCustomImagesDialog(TDMImages& Images);

} // namespace kastelo

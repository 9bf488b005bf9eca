#pragma once
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/ole/Variant.h"

class QAction;
class QMenu;

namespace kastelo
{

namespace vcl
{
class TImageList;
}
class TImagePalette;
class TImageSelector;
class TSekvarClient;

inline constexpr const char* kCustomizeText = "Customize...";
inline constexpr const char* kSavingImagesText = "Saving images...";

// One loaded image reference of a database.
struct TImageEntry {
    std::string ImageId;
    std::string DbId;
    bool Deleted = false;
    int32_t Position = 0;  // order in the picker
    int ImageIndex = 0;    // index in ImagesDB
    int PaletteIndex = -1; // index in the picker for the database last prepared, -1: not shown
};

// A call of a server method: name and parameters in, result out (raises on failure).
using TServerCall = std::function<Variant(const std::string& Method, const std::vector<Variant>& Params)>;

// The custom-images dialog as the picker uses it: it shows the images of the database, lets the
// user change cdsImages, and keeps its pictures in ImagesSel, the picture of the row with
// position p at index p (index 0 is the default image).
class ICustomImagesDialog
{
public:
    virtual ~ICustomImagesDialog() = default;
    // An item of the dialog's image list view.
    virtual void AddImage(const QPixmap& Picture, const std::string& ImageId) = 0;
    // Shows the dialog; true for OK.
    virtual bool Execute() = 0;
};

// The record and folder images of the data module: the program's image lists, the built-in and
// custom images of every database and the image picker.
class TDMImages : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFirstRecordImage = 10;
    static constexpr int kBuiltInRecordImages = 21;
    static constexpr int kBuiltInImages = kFirstRecordImage + kBuiltInRecordImages;
    static constexpr int kGetImagesForList = 2;
    static constexpr int kGetImagesForDialog = 4;

    TDMImages();
    ~TDMImages() override;

    vcl::TImageList* Images16;
    vcl::TImageList* ImagesDB;
    vcl::TImageList* ImagesSel;
    vcl::TImageList* SysImagesSmall;
    vcl::TImageList* SysImagesLarge;
    TClientDataSet cdsImages;
    QMenu* pmImages;
    TImagePalette* ImageSelector;
    QAction* btCustomize;

    // Loads a database's custom images once per log-on. A failed call raises and changes
    // nothing.
    void UpdateCustomImages(const std::string& DbId, TSekvarClient& Client);
    void UpdateCustomImages(const std::string& DbId, const TServerCall& Call);
    // Forgets every custom image (log-off, refresh).
    void ClearCustomImages();
    // Index in ImagesDB: Default for an empty or unknown id.
    int GetImageIndex(const Variant& ImageId, int Default) const;
    bool IsImageDbLoaded(const std::string& DbId) const;
    int FindPaletteIndex(const Variant& ImageId) const;
    Variant PaletteImageId(int PaletteIndex) const;
    const std::vector<TImageEntry>& Table() const { return table_; }
    // The database the picker was last prepared for.
    const std::string& PreparedDbId() const { return preparedDb_; }

    // Fills the picker for one database before Button drops it down.
    void PrepareImageSelector(TImageSelector& Button, const std::string& DbId, const Variant& SelectedId,
                              int DefaultIndex);
    // Drops the picker down under Button.
    void Popup(TImageSelector& Button);
    TImageSelector* ActiveButton() const;
    void ImageSelectorCellClick(int Row, int Column);
    // "Customize...": raises when "GetImages" or "ApplyImages" fails (the caller shows it).
    void btCustomizeClick();

    // What the picker needs from the session and the windows (defaults: the active session
    // client, the database last prepared, no dialog).
    std::function<TSekvarClient*()> ActiveClientHook;
    std::function<TServerCall()> ActiveCallHook;
    std::function<std::string()> CurrentDbId;
    std::function<bool(const std::string& DbId)> CanCustomize;
    std::function<int64_t()> UploadTotal;
    std::function<std::unique_ptr<ICustomImagesDialog>(TDMImages&)> CreateCustomImagesDialog;

private:
    // An icon stream decoded at the list's size; a null pixmap when it cannot be used.
    QPixmap DecodeIcon(const Variant& Data) const;
    TServerCall ActiveCall();

    std::vector<TImageEntry> table_;
    std::map<std::string, int> known_; // custom image id -> ImagesDB index
    std::set<std::string> loadedDbs_;
    std::string preparedDb_;
    QPointer<QObject> activeButton_;
};

// Built-in image number (1 to 21) of an image id, 0 when it is none.
int BuiltInImageNumber(const std::string& ImageId);

} // namespace kastelo

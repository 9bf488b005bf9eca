#pragma once
#include <QPixmap>
#include <string>

namespace kastelo
{

namespace vcl
{
class TImageList;
}

// The record images of every database, in the order of their numbers 1 to 21.
inline constexpr const char* kRecordImageResources[] = {
    "note16",    "keys16",  "Credit16", "disk16",  "mail16", "briefcase16", "media16",
    "connect16", "globe16", "gear16",   "books16", "user16", "users16",     "connect216",
    "comp16",    "net16",   "server16", "cab16",   "warn16", "stop16",      "bin16"};

// Size of the program's 16-pixel list, and the images this program draws into it.
inline constexpr int kImages16Count = 80;
inline constexpr int kImgDatabase = 20;
inline constexpr int kImgDatabaseOffline = 21;
inline constexpr int kImgFolderShared = 29;
inline constexpr int kImgServer = 31;
inline constexpr int kImgFolder = 72;
inline constexpr int kImgFolderOpen = 73;
inline constexpr int kImgFolderLocked = 74;
inline constexpr int kImgBadIcon = 75;
inline constexpr int kImgFolderRecycled = 76;
inline constexpr int kImgFolderTemplates = 77;

// The icon resource Name drawn at Size x Size; a null pixmap for an unknown name.
QPixmap IconResource(const std::string& Name, int Size);
// Loads the icon resource Name at the list's width (square) and adds it; raises for an
// unknown name.
int AddIconResource(const std::string& Name, vcl::TImageList& ImageList);
// Fills the program's 16-pixel list: kImages16Count images, those named above drawn, the
// others left blank for the windows that bring their own.
void FillImages16(vcl::TImageList& Images16);

} // namespace kastelo

#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/ui/UiUtils.h" // FormatSize

class QTreeView;
class QWidget;

namespace kastelo
{

class TCustomSettings;

// Texts of the small services.
inline constexpr const char* kAllFilesText = "All files";
inline constexpr const char* kRunProgramQuestion = "Do you want to run the program '%s'?";
inline constexpr const char* kOpenFileQuestion = "Do you want to open '%s'?";
inline constexpr const char* kNoHandlerPattern = "No program is registered to open '%s'.";
inline constexpr const char* kWindowsPathPattern = "The path '%s' does not exist on this system.";

// Appends "description (masks with ', ')|masks|" for each pair of Pairs, then the "All files"
// entry. Filter is appended to.
void BuildFileFilter(const std::vector<std::string>& Pairs, std::string& Filter);

// Pixels at the screen's resolution.
int DpiScale(int Pixels);

// Fits the control's height to its word-wrapped text (Text, or its caption when empty) plus
// Extra; returns the change in height.
int FitControlHeight(QWidget* Control, int Extra, const std::string& Text = {});

// How OpenURLOrFile reads a text.
struct TOpenTarget {
    std::string Program;    // the program part, or the whole address or path
    std::string Params;     // parameters of a program
    bool IsProgram = false; // the program part names an executable file
};
// Splits the trimmed text into program and parameter parts (a leading double quote runs to the
// next one, else up to the first space); anything but an executable file is put back together,
// and a text without ":" that is no path gets the plain web prefix.
TOpenTarget ParseOpenTarget(const std::string& Text);

// Opens an address or file with the desktop's handler, or starts a program with its parameters
// (never through a shell). Programs, local files and addresses of other kinds than web and mail
// open only after the user confirms. Shows the error and returns false on failure; never raises.
bool OpenURLOrFile(const std::string& Text);
// The same, with ShownText in the question and the messages in place of Text (Text with its
// protected values masked).
bool OpenURLOrFile(const std::string& Text, const std::string& ShownText);

// The column layout of a tree view in the list item named after the tree, in Section of the
// settings store: "Count", and "w" + i (width) and "p" + i (position) for each column.
void SaveTreeColumns(const QTreeView& Tree, const std::string& Section, TCustomSettings& Settings);
void LoadTreeColumns(QTreeView& Tree, const std::string& Section, TCustomSettings& Settings);
// The same in the program's settings store.
void SaveTreeColumns(const QTreeView& Tree, const std::string& Section);
void LoadTreeColumns(QTreeView& Tree, const std::string& Section);

} // namespace kastelo

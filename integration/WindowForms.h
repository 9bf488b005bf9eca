#pragma once
// Forms of ordinary program windows, read and filled through the desktop's accessibility
// interface: the window's text fields become the fields of a form whose Source is 1.
#include <string>

#include "integration/IntegrationBase.h"

namespace kastelo
{

inline constexpr const char* kWindowGone = "The window of the form has been closed.";
inline constexpr const char* kWindowLostFocus =
    "The window of the form is no longer active; nothing was filled.";

// The field id of an element without a name: its role (the accessibility interface knows no
// window class), ":", and its position in the window at
// 96 dots per inch (value x 96 div Dpi, 96 when Dpi is 0), truncated to a multiple of 4.
std::string UnnamedFieldId(const std::string& RoleName, int32_t Left, int32_t Top, int Dpi);

// Reads the active window of another program into FormData (cleared first): Source 1, Window
// naming the window for FillWindowForm, Title, Bounds, ProgramPath, Path (ProgramPath "\"
// Title), FocusedId and the fields sorted by position; with KeepElements each field keeps its
// element. False when no such window can be read or its program is not found.
bool ReadWindowForm(TFormData& FormData, bool KeepElements = false);
// Writes the values of the fields that are not read-only into the window FormData was read
// from, matched by Id (ignoring case) against a fresh reading. The window must still be there
// and be the one the user works in: it is given the focus back when this program's own windows
// took it, and checked again before each field. Raises when the window is gone or inactive, or a
// value cannot be written.
void FillWindowForm(const TFormData& FormData);

} // namespace kastelo

#pragma once
// The desktop's accessibility interface (AT-SPI2): the windows of other programs, their text
// fields, and writing into them. Qt and GTK programs serve it on the accessibility bus.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kastelo
{

// One object of another program's accessibility tree (a window or a field), held while in use.
class TAccessibleElement
{
public:
    explicit TAccessibleElement(void* Object); // takes over one reference
    ~TAccessibleElement();
    TAccessibleElement(const TAccessibleElement&) = delete;
    TAccessibleElement& operator=(const TAccessibleElement&) = delete;
    void* Object() const { return object_; }

private:
    void* object_;
};

namespace a11y
{

struct TAccessibleRect {
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
};

struct TAccessibleField {
    std::string Name;       // the accessible name; may be empty
    std::string RoleName;   // "text", "password text", "combo box", ...
    TAccessibleRect Bounds; // in the window's coordinates
    // The field's value as the program reports it. A password field that shows only bullets
    // reports no value. Never written to a log.
    std::string Text;
    bool IsPassword = false;
    bool IsReadOnly = false;
    bool IsCombo = false;
    bool Focused = false;
    std::shared_ptr<TAccessibleElement> Element; // the element written (a combo box's edit)
};

struct TAccessibleWindow {
    std::shared_ptr<TAccessibleElement> Window;
    uint32_t ProcessId = 0;
    std::string Title;
    TAccessibleRect Bounds;               // on the screen
    std::vector<TAccessibleField> Fields; // in the order of the tree
};

// The active window of a program other than this one; false with Error when there is none or
// the accessibility bus cannot be reached.
bool ReadActiveWindow(TAccessibleWindow& Out, std::string& Error);
// The same window read again; false when it is gone.
bool ReadWindow(const std::shared_ptr<TAccessibleElement>& Window, TAccessibleWindow& Out);
// The window still exists and is still the active one (the one the user works in).
bool IsActiveWindow(const TAccessibleElement& Window);
// Gives the window the keyboard focus again (after this program's own dialogs took it) and waits,
// at most 500 ms, until it reports itself active; false when it did not become active.
bool ActivateWindow(const TAccessibleWindow& Window);
// Gives the element the focus and waits, at most 500 ms, until it has it; false when it did not.
bool Focus(const TAccessibleElement& Element);
// Replaces the element's text through its editable-text interface; false with Error when the
// element has none or refused.
bool SetText(const TAccessibleElement& Element, const std::string& Text, std::string& Error);

} // namespace a11y
} // namespace kastelo

#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/CodePage.h"

namespace kastelo
{

struct TFormRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;
    bool operator==(const TFormRect&) const = default;
};

// The accessibility object a field was read from; defined by the accessibility reader.
class TAccessibleElement;

class TBasicFormData;

// One input element of a form.
class TFormFieldInfo
{
public:
    explicit TFormFieldInfo(TBasicFormData* Owner) : Owner(Owner) {}
    ~TFormFieldInfo();
    TFormFieldInfo(const TFormFieldInfo&) = delete;
    TFormFieldInfo& operator=(const TFormFieldInfo&) = delete;

    // Each coordinate becomes Factor x value, to the nearest integer (halves to even); nothing
    // when Factor is 1.
    void Scale(float Factor);

    TBasicFormData* Owner;
    TFormRect Bounds;
    std::string Id;
    std::string ReservedText; // carried in the stream; written empty, ignored
    std::string Text;
    int32_t ReservedInt = 0; // carried in the stream; written 0, ignored
    bool IsPassword = false;
    bool IsReadOnly = false;
    bool IsList = false;
    std::string ListValues; // option texts joined by CR LF
    std::shared_ptr<TAccessibleElement> AccessibleElement;
};

// The stream's fixed values.
inline constexpr int32_t kFormDataMarker = 0x7FFFFFFF;
inline constexpr uint8_t kFormDataVersion = 25;
inline constexpr size_t kFormDataMaxText = 4000;

// The form of one page or window: its identity and its fields, which it owns.
class TBasicFormData
{
public:
    TBasicFormData() = default;
    virtual ~TBasicFormData();
    TBasicFormData(const TBasicFormData&) = delete;
    TBasicFormData& operator=(const TBasicFormData&) = delete;

    int Count() const { return static_cast<int>(fields_.size()); }
    TFormFieldInfo* GetField(int Index) const { return fields_.at(static_cast<size_t>(Index)).get(); }
    TFormFieldInfo* AddField();
    // The first field whose Id equals Id ignoring case; nullptr when none.
    TFormFieldInfo* FindField(std::string_view Id) const;
    // Empties URL, Path, Title, FocusedId, AutoAction, Window, Properties, Physical and the
    // fields; Bounds, RuleMatched, Source and ProgramPath stay.
    virtual void Clear();
    virtual void ToPhysical() {}
    virtual void ToLogical() {}

    // The stream (version 25). Texts are held as UTF-8; CodePage is the encoding the stream
    // carries: UTF-8 between our own processes (the shared block), the CodePage setting for
    // what goes to the server. Every text is cut to its first 4000 bytes, never inside a
    // character. A text that the code page cannot represent raises ECodePageError.
    std::string SaveToString(int CodePage = kCodePageUtf8) const;
    // Clear, then parse. A stream shorter than what it declares fails with EReadError "Stream
    // read error" and keeps what was read before; no length in the stream is trusted beyond
    // the bytes that are there.
    void LoadFromString(std::string_view Data, int CodePage = kCodePageUtf8);
    // Scales every field's bounds (not the form's own).
    void Scale(float Factor);
    // Sorts by Bounds.Top, then Bounds.Left.
    void SortByPosition();

    std::string Path;
    uint64_t Window = 0;
    uint8_t Source = 0; // 0 browser side, 1 program window, 2 page read by the client
    TFormRect Bounds;
    std::string Title;
    std::string URL;
    std::string FocusedId;
    bool AutoAction = false;
    bool RuleMatched = false;
    std::string ProgramPath;                 // not streamed
    std::unique_ptr<TStringList> Properties; // not streamed; name=value pairs
    bool Physical = false;                   // not streamed

private:
    std::vector<std::unique_ptr<TFormFieldInfo>> fields_;
};

// <0, 0, >0: by Top, then Left.
int CompareFieldPositions(const TFormFieldInfo& A, const TFormFieldInfo& B);

// Max, or less so that the cut does not split a UTF-8 character of S; S.size() when it is not
// longer than Max.
size_t Utf8CutLength(std::string_view S, size_t Max);

// '#', '%', '.', '/' become '%' and the character 32 codes higher; UnescapePathPart undoes it
// (a '%' at the very end stays).
std::string EscapePathPart(std::string_view S);
std::string UnescapePathPart(std::string_view S);

// Similarity score of two addresses (0 to 145). Exact keeps the host names as they are.
int32_t CompareUrls(std::string_view A, std::string_view B, bool Exact);
// Drops a leading numbered label (mail1/mail2 of one domain) from both, or else a leading "www"
// label or dot of a host with subdomains, on two lower-case path texts.
void NormalizeHostPair(std::string& A, std::string& B);

} // namespace kastelo

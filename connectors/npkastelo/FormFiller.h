#pragma once
// The form filler: a plug-in instance that reads the page's form and fills it through the
// browser's scripting objects, and serves the integration channel for its page.
#include <memory>
#include <string>
#include <vector>

#include "connectors/npkastelo/NPPlugin.h"
#include "iehelper/IntegrationPlugin.h"

namespace kastelo
{

class TFormFiller;

inline constexpr const char* kPluginMimeType = "application/x-kastelo-plugin";
inline constexpr const char* kMenuCaptionKey = "Software\\Tolvik\\Kastelo\\Client\\IntMenu";
inline constexpr const char* kNoActiveDocument = "No active document.";
inline constexpr const char* kPageChanged =
    "The page has changed since its form was read; nothing was filled.";
inline constexpr const char* kVisibleMarker = "kastelo_visible";
// Fields taken from one document (frames count separately).
inline constexpr int kMaxPageFields = 200;
// Departure: elements looked at in one collection of the page, whatever length it claims, and how
// deep parent chains and frames are followed, so that a page's claims or circles end the walk.
inline constexpr int kMaxPageElements = 5000;
inline constexpr int kMaxParentDepth = 256;
inline constexpr int kMaxFrameDepth = 16;

// "text", "password", "search", "email", "tel", "url" (lower case).
bool IsTextInputType(const std::string& Type);

struct TCachedElement {
    std::string Id;
    std::string Name;
    TBrowserRef Element;
};

struct TCachedDoc {
    TBrowserRef Document;
    std::vector<TCachedElement> Elements; // inputs, then selects, then text areas
};

class TElementsCache
{
public:
    void Clear() { docs_.clear(); }
    std::vector<std::unique_ptr<TCachedDoc>>& Docs() { return docs_; }

private:
    std::vector<std::unique_ptr<TCachedDoc>> docs_;
};

// Departure: no browser message loop serves the instance's message window on Linux; it is served
// while one of the page's actions waits for the client, which is when the client's fill request
// for that action comes.
class TNPIntegration : public TIntegrationPlugin
{
public:
    explicit TNPIntegration(TFormFiller& Filler);
    void FindBrowserWindow();
    void EnsureBrowserWindow();

    TFormFiller& Filler;

protected:
    void FillForm(TFormData& FormData) override;
    void GetFormData(TFormData& FormData) override;
    bool IsActive() override;
};

class TFormFiller : public TPlugin
{
public:
    TFormFiller(NPP Instance, const std::string& MimeType, uint16_t Mode,
                const std::vector<std::string>& ArgNames, const std::vector<std::string>& ArgValues);
    ~TFormFiller() override;

    void AttachWindow() override;

    // The script methods.
    void DoAction(std::vector<Variant>& Args, int High, Variant& Result);
    void SetActiveWindow(std::vector<Variant>& Args, int High, Variant& Result);
    void GetMenuCaption(std::vector<Variant>& Args, int High, Variant& Result);

    TBrowserRef GetActiveDocument();
    void ReadPage(const TBrowserRef& Doc, TFormData& FormData);
    void FillPage(const TBrowserRef& Doc, TFormData& FormData);
    // The page's address as it is reported (file://localhost/ as file:///).
    std::string PageURL(const TBrowserRef& Doc);
    std::string GetElementId(const TBrowserRef& El);
    TBrowserRef FindElement(const TBrowserRef& Doc, const std::string& Id, int Nth, int Index, int Depth = 0);
    TBrowserRef GetActiveElement(const TBrowserRef& Doc, int Depth = 0);

    std::unique_ptr<TNPIntegration> Integration;
    TElementsCache Cache;

    static const TPluginClass& PluginClass();
    static TFormFiller* ActiveFiller;

private:
    void CollectPageDocument(const TBrowserRef& Doc, int32_t OffsetX, int32_t OffsetY, TFormData& FormData,
                             int Depth);
    void CollectPageFrames(const TBrowserRef& Doc, const char* Tag, int32_t OffsetX, int32_t OffsetY,
                           TFormData& FormData, int Depth);
    TFormFieldInfo* AddPageField(const TBrowserRef& El, int32_t OffsetX, int32_t OffsetY,
                                 TFormData& FormData);
    void AddPageOffset(const TBrowserRef& El, TFormRect& R, bool First, int Depth);
    bool IsPageElementVisible(const TBrowserRef& El, bool CheckSize, int Depth = 0);
    TBrowserRef FindByName(const TBrowserRef& Doc, const std::string& Name, int Index);
    TCachedDoc& GetCachedDoc(const TBrowserRef& Doc);
    void ApplyField(const TBrowserRef& Doc, const TBrowserRef& El, const TFormFieldInfo& Field);

    int zoom_ = 100;
};

// Helpers over the page's objects.
std::string GetIdOrName(const TBrowserRef& El, bool NameOnly);
bool IsNamed(const TBrowserRef& El, const std::string& Name);
std::string GetFormKey(const TBrowserRef& Form);
void FireChangeEvent(const TBrowserRef& Doc, const TBrowserRef& El);
// Identity of two page objects: the same browser object, or the same node by isSameNode.
bool SameNode(const TBrowserRef& A, const TBrowserRef& B);

// Registers the filler for every MIME type and the integration log as the error reporter.
void RegisterFormFiller();

} // namespace kastelo

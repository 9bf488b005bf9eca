#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

// Attached files and custom images: "GetFiles", "ApplyFiles", "GetImages" and "ApplyImages"
// (the stand-in pulls uploaded files with "GetFileContents"), and "ExtractFile" of stored
// attachments through the session.
class TPeerFiles
{
public:
    static constexpr size_t MaxUpload = 16u * 1024 * 1024;
    static constexpr const char* UploadTooLargeMessage = "The file is too large.";

    explicit TPeerFiles(TPeerModel& model);
    ~TPeerFiles();

    void AddFile(const std::string& db, const std::string& record, const std::string& id,
                 const std::string& name, const std::string& description, const std::string& data,
                 double time);
    // Image null: a built-in image (the id's last byte is its number).
    void AddImage(const std::string& db, const std::string& id, const std::string& image, int position);
    bool HasFiles(const std::string& record) const;
    void DeleteFilesOf(const std::string& record, std::vector<TPeerRowImage>& rows);
    // Copies the attachments of a record to another record (new file ids); true when it had any.
    bool CopyFilesOf(const std::string& record, const std::string& dstDb, const std::string& dstRecord,
                     std::vector<TPeerRowImage>& rows);

private:
    void AddMethods();
    Variant GetFiles(TPeerConnection& c, const std::vector<Variant>& p);
    Variant ApplyFiles(TPeerConnection& c, const std::vector<Variant>& p);
    Variant GetImages(TPeerConnection& c, const std::vector<Variant>& p);
    Variant ApplyImages(TPeerConnection& c, const std::vector<Variant>& p);
    static std::string Fetch(TPeerConnection& c, const Variant& fileId);
    // "ExtractFile" of a stored attachment (right 117 on the record; audited).
    bool Extract(TPeerConnection& c, const std::string& db, const std::string& id, std::string& name,
                 std::vector<uint8_t>& data, Variant& time);

    TPeerModel& model_;
    std::unique_ptr<TClientDataSet> files_, images_;
};

} // namespace kastelo::peer

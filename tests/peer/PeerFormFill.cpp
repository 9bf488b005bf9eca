/*
 * Serves a versioned text to clients in pieces, keeping a read position for each connection. The
 * constructor registers handlers that capture this object, so it has to outlive their use by the
 * server. They share one mutex with Set, which swaps the text and restarts the downloads under
 * way.
 */
#include "tests/peer/PeerFormFill.h"

#include "core/rpc/ngVariantStream.h"
#include "tests/peer/PeerServer.h"

namespace kastelo::peer
{

TPeerFormFill::TPeerFormFill(TPeerServer& Server)
{
    Server.AddMethod("GetFormFillInfoVersions", [this](TPeerConnection&, const std::vector<Variant>&) {
        std::lock_guard<std::mutex> guard(lock_);
        return Variant(version_);
    });
    Server.AddMethod("GetFormFillInfoFile", [this](TPeerConnection& c, const std::vector<Variant>&) {
        std::lock_guard<std::mutex> guard(lock_);
        ++fileCalls_;
        if (errorCode_ != 0) {
            cursor_.erase(c.Id());
            throw EPeerError(FailureMessage, errorCode_);
        }
        // A new connection starts at 0. With 2500 bytes and chunks of 1024, the calls return 1024,
        // 1024 and 452 bytes; the fourth gets the closing array and drops the cursor, so a fifth
        // starts over.
        size_t& at = cursor_[c.Id()];
        if (at >= text_.size()) {
            cursor_.erase(c.Id());
            return ngVarArray({Variant::Null(), Variant(version_)});
        }
        const std::string part = text_.substr(at, chunk_);
        at += part.size();
        return Variant(part);
    });
    Server.AddMethod("Peer.FormFill.Set", [this](TPeerConnection&, const std::vector<Variant>& p) {
        Set(p.size() > 0 ? ngVarToStr(p[0]) : "1", p.size() > 1 ? ngVarToStr(p[1]) : "",
            p.size() > 2 ? static_cast<size_t>(ngVarToInt(p[2])) : 1024, p.size() > 3 ? ngVarToInt(p[3]) : 0);
        return Variant();
    });
    Server.AddMethod("Peer.FormFill.FileCalls", [this](TPeerConnection&, const std::vector<Variant>&) {
        return Variant(static_cast<int32_t>(FileCalls()));
    });
}

void TPeerFormFill::Set(const std::string& Version, const std::string& Text, size_t ChunkSize, int ErrorCode)
{
    std::lock_guard<std::mutex> guard(lock_);
    version_ = Version;
    text_ = Text;
    // With a chunk of 0 the cursor would not advance and a download would never end.
    chunk_ = ChunkSize == 0 ? 1024 : ChunkSize;
    errorCode_ = ErrorCode;
    cursor_.clear();
}

int TPeerFormFill::FileCalls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return fileCalls_;
}

} // namespace kastelo::peer

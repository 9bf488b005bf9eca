// Reads arbitrary bytes as a sister database, with and without a password, and walks what loaded.
// An input whose first byte is odd is taken as the clear plain part and body of a database of one
// of several versions, and is wrapped in a valid encrypted stream first, so that the parsers behind
// the decryption are reached.
#include "PwdWriter.h"
#include "exchange/pwdbase/PwdBase.h"

#include <cstddef>
#include <cstdint>

namespace
{

using namespace kastelo;

void Walk(TPwdFolder& folder)
{
    auto& items = folder.GetItems();
    for (int i = 0; i < items.Count(); ++i) {
        TPwdItem& item = items[i];
        item.GetIcon();
        if (item.Kind() == kItemFolder) {
            Walk(static_cast<TPwdFolder&>(item));
            continue;
        }
        auto& record = static_cast<TPwdPassword&>(item);
        if (TPwdFieldsList* fields = record.GetFields()) {
            for (int f = 0; f < fields->Count(); ++f)
                (*fields)[f].GetAsText();
            fields->GetTitleField();
        }
        if (record.HasAttachments())
            for (int a = 0; a < record.GetAttachments().Count(); ++a)
                record.GetAttachments()[a].HasLocation();
    }
}

std::string Wrap(const uint8_t* Data, size_t Size)
{
    static const uint16_t majors[] = {150, 160, 180, 196, 200, 212, 219, 220, 230, 330};
    if (Size < 4) return {};
    const uint16_t major = majors[Data[1] % 10];
    const size_t plainLen = std::min<size_t>(Size - 4, size_t(Data[2] | (Data[3] << 8)));
    test::Bytes b;
    b.Raw(std::string_view(reinterpret_cast<const char*>(kTessarySignature.data()), 6));
    b.U16(major);
    if (major >= 220) b.U16(major == 330 ? 0 : 4);
    const int computed = major * 100 + (major == 220 ? 4 : 0);
    if (computed >= 23000) b.Raw(std::string(16, 'r'));
    if (computed >= 22000) b.I32(1);
    if (computed >= 33000) b.I32(40001);
    test::StreamSpec spec{"\x09", "correct horse"};
    spec.BufferLayer = major > 210;
    spec.Utf8 = computed > 23000;
    const std::string_view plain(reinterpret_cast<const char*>(Data + 4), plainLen);
    const std::string_view body(reinterpret_cast<const char*>(Data + 4 + plainLen), Size - 4 - plainLen);
    b.Raw(test::WriteCryptStream(spec, plain, body));
    return b.s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    RegisterSisterCiphers();
    std::string wrapped;
    if (Size > 0 && (Data[0] & 1)) {
        wrapped = Wrap(Data, Size);
        Data = reinterpret_cast<const uint8_t*>(wrapped.data());
        Size = wrapped.size();
    }
    for (const char* password : {"", "correct horse"}) {
        TPwdBase db;
        db.Backoff().Clock.Sleep = [](uint32_t) {};
        db.SetMaxPartSize(1 << 22);
        TMemoryStream stream;
        stream.WriteBuffer(Data, int64_t(Size));
        stream.Seek(0, soBeginning);
        db.SetPassword(password);
        try {
            db.LoadFromStream(stream);
            Walk(db);
            for (int i = 0; i < db.Icons().Count(); ++i)
                db.Icons().GetIcon(i);
        } catch (const std::exception&) {
        }
    }
    return 0;
}

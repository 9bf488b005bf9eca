// Reads arbitrary bytes as a delimited file in parts of a few bytes (the first byte picks the
// delimiter, the code page, the start line and the parts' size) and checks that the parts deliver
// what the reading of the whole file on one thread delivers: values, modes, line numbers, bytes
// read and the error, whether the parts read to the end or the file is read again on one thread.
#include "exchange/text/DelimitedChunkRead.h"

#include "platform/rtl/Classes.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace kastelo;

namespace
{

void Deliver(std::string& T, const std::vector<std::string_view>& V, TDelimitedMode M, int64_t Line,
             int64_t Bytes)
{
    T += std::to_string(int(M)) + "@" + std::to_string(Line) + "/" + std::to_string(Bytes);
    for (const std::string_view x : V)
        T.append("\x1F").append(x);
    T += '\n';
}

// The file this process reads, removed at its end (the name is never destroyed: the removal
// runs after the statics go).
const std::string& FileName()
{
    static const std::string* const name = [] {
        auto* n = new std::string((std::filesystem::temp_directory_path() /
                                   ("kastelo-parts-fuzz-" + std::to_string(::getpid()) + ".csv"))
                                      .string());
        {
            TFileStream create(*n, fmCreate);
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove(FileName(), ec);
        });
        return n;
    }();
    return *name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0) return 0;
    static const char* const delims[] = {";", ",", "\t", "|"};
    static const int pages[] = {1252, 65001, 1253, 1251};
    const uint8_t sel = Data[0];
    const std::string delim = delims[sel % 4];
    const int cp = pages[(sel >> 2) % 4];
    const int start = 1 + ((sel >> 4) & 1) * 3;
    const int64_t part = 4 + int64_t(sel >> 5) * 9;
    const std::string_view body(reinterpret_cast<const char*>(Data + 1), Size - 1);
    {
        // Written over and cut to size, not truncated first: a file truncated to nothing and
        // written again is flushed to the disk when it is closed.
        TFileStream out(FileName(), fmOpenReadWrite);
        out.WriteBuffer(body.data(), int64_t(body.size()));
        out.SetSize(int64_t(body.size()));
    }

    std::string whole;
    {
        TFileStream f(FileName(), fmOpenRead);
        TTextLineSource src(f, cp);
        TDelimitedReader r(src, delim, start);
        try {
            r.ReadLines([&](const std::vector<std::string_view>& v, TDelimitedMode m) {
                Deliver(whole, v, m, r.CurrentLine(), src.BytesRead());
                return true;
            });
        } catch (const EDelimitedError& e) {
            whole += e.Message() + "@" + std::to_string(e.Line());
        }
    }

    std::string parts;
    TFileStream f(FileName(), fmOpenRead);
    TTextLineSource src(f, cp);
    TDelimitedReader r(src, delim, start);
    TDelimitedChunkRead read(r, src, {f.Handle(), cp, delim, start}, part);
    std::vector<std::string_view> values;
    try {
        while (const TDelimitedLineBatch* b = read.Next()) {
            for (const TDelimitedLineBatch::TLine& l : b->Lines()) {
                b->ValuesOf(l, values);
                Deliver(parts, values, l.Mode, b->LineOf(l), b->BytesReadOf(l));
            }
            read.Release(b);
        }
    } catch (const EDelimitedError& e) {
        parts += e.Message() + "@" + std::to_string(e.Line());
    }
    if (parts != whole) std::abort();
    return 0;
}

#pragma once
// KASTELO_IMPORT_READING=single runs every import of a test program on one thread (CTest runs the
// import tests once each way); otherwise the imports read their files on a thread of their own.
#include "exchange/transfer/TextImport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace kastelo::test
{

class ImportReadingEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const char* v = std::getenv("KASTELO_IMPORT_READING");
        SetTextImportReading(v && std::string_view(v) == "single" ? TTextImportReading::Single
                                                                  : TTextImportReading::Thread);
    }
};

inline const ::testing::Environment* const importReadingEnvironment =
    ::testing::AddGlobalTestEnvironment(new ImportReadingEnvironment);

} // namespace kastelo::test

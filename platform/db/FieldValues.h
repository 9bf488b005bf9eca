#pragma once
#include <string>

#include "platform/db/ClientDataSet.h"

namespace kastelo::fields
{

// A field's text or number: "" or 0 when the dataset has no such field or its value is null.
std::string Str(const TClientDataSet& D, const char* Name);
int Int(const TClientDataSet& D, const char* Name);

} // namespace kastelo::fields

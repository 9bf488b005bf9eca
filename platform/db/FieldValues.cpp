/*
 * Looks a field up by name on each call and checks for absence and null before converting its
 * value.
 */
#include "platform/db/FieldValues.h"

namespace kastelo::fields
{

std::string Str(const TClientDataSet& D, const char* Name)
{
    const TField* f = D.FindField(Name);
    return f && !f->IsNull() ? f->AsString() : std::string();
}

int Int(const TClientDataSet& D, const char* Name)
{
    const TField* f = D.FindField(Name);
    return f && !f->IsNull() ? f->AsInteger() : 0;
}

} // namespace kastelo::fields

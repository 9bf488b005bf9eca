#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "integration/IntegrationBase.h"

namespace kastelo
{

inline constexpr const char* kFormRulesFileName = "autofill.txt";
// A rules file larger than this is not read (it is a list of short lines).
inline constexpr size_t kMaxFormRulesSize = 16 * 1024 * 1024;

// The whole text of "autofill.txt" in the integration data folder; empty when it is missing,
// unreadable or too large.
std::string LoadFormRules();
std::string LoadFormRulesFrom(const std::string& FileName);

// 0: no rule line matches the page and its form; 1: a rule matches (for an automatic save: the
// values differ from the stored ones); 2: automatic save only, a rule matches but a named field
// is empty or the values equal the stored ones. Action is 5 (automatic fill) or 6 (automatic
// save). Sets FormData.RuleMatched when a line's fields all exist.
int CheckFormRules(TFormData& FormData, int Action, std::string_view Rules);

// Base64 of the SHA-1 digest of Text's bytes in the CodePage setting (the encoding the server
// hashes); text the code page cannot hold is hashed as UTF-8.
std::string HashFieldValues(std::string_view Text);

// The address similarity; the same score as CompareUrls with KeepHostNames as Exact.
int32_t UrlSimilarity(std::string_view A, std::string_view B, bool KeepHostNames);
void NormalizeHostNames(std::string& A, std::string& B);
int CountChar(std::string_view S, char C);

} // namespace kastelo

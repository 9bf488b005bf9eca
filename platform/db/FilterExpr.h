#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/DbValue.h"

namespace kastelo
{

// A parsed filter text. Grammar (keywords and function names in any case):
//   expr    := and { "or" and }
//   and     := unary { "and" unary }
//   unary   := "not" unary | "(" expr ")" | operand [ cmp operand | "is" ["not"] "null" ]
//   cmp     := "=" | "<>" | "!=" | "<" | ">" | "<=" | ">="
//   operand := field | [field name] | 'text' (quote doubled inside) | number | "-" number
//            | "null" | upper(operand) | lower(operand)
// A comparison with a null side is false; text compares with the dataset collation.
class TFilterExpr
{
public:
    struct TFieldRef {
        int Slot;
        TFieldType Type;
    };
    using TResolver = std::function<TFieldRef(std::string_view Name)>; // raises for unknown names

    static std::unique_ptr<TFilterExpr> Parse(std::string_view Text, const TResolver& Resolve);
    ~TFilterExpr();

    bool Evaluate(const std::vector<TDbValue>& Row, bool CaseInsensitive) const;

    struct TNode;

private:
    TFilterExpr() = default;
    std::unique_ptr<TNode> root_;
};

} // namespace kastelo

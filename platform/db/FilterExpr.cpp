/*
 * Turns a filter text into a tree of nodes once, then tests that tree against rows of values. A
 * recursive-descent parser works with one token of lookahead: each parse method expects its first
 * token to be current and leaves the token after its part current. Field names become slot numbers
 * during parsing, so a row passed for testing must be laid out by those same slots. Testing has
 * two halves: conditions give a Boolean, while their operands give values that may be null.
 * Malformed text raises EDatabaseError, and whatever the resolver raises passes through.
 */
#include "platform/db/FilterExpr.h"

#include "platform/rtl/SysUtils.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/db/Collation.h"
#include "platform/db/Field.h"

namespace kastelo
{

// Or, And and Cmp use both children; Not, the null tests, Upper and Lower use only L. O matters
// only for Cmp, Slot only for FieldRef and Value only for Literal.
struct TFilterExpr::TNode {
    enum Kind { Or, And, Not, Cmp, IsNull, IsNotNull, FieldRef, Literal, Upper, Lower } K;
    enum Op { Eq, Ne, Lt, Gt, Le, Ge } O = Eq;
    std::unique_ptr<TNode> L, R;
    int Slot = -1;
    TDbValue Value;
};

// Defined here because destroying root_ needs the complete TNode, which the header only declares.
TFilterExpr::~TFilterExpr() = default;

namespace
{

using TNode = TFilterExpr::TNode;

[[noreturn]] void Bad(std::string_view Text, const std::string& What)
{
    throw EDatabaseError("Filter expression incorrectly formatted: " + What + " in \"" + std::string(Text) +
                         "\".");
}

// String and Field tokens carry their text without the delimiters, so K is what tells a quoted
// 'and' from the keyword.
struct TToken {
    enum Kind { End, Ident, Field, String, Number, Op, LParen, RParen, Comma } K = End;
    std::string Text;
};

// Keeps a view of the text and a reference to the resolver, so both must outlive the parser; Parse
// uses it only as a local.
class TParser
{
public:
    TParser(std::string_view Text, const TFilterExpr::TResolver& Resolve) : s_(Text), resolve_(Resolve)
    {
        Advance();
    }

    std::unique_ptr<TNode> ParseAll()
    {
        auto e = ParseOr();
        // Text left over after a complete expression is an error: in "a = 1 b" the token b is
        // still current here.
        if (tok_.K != TToken::End) Bad(s_, "unexpected \"" + tok_.Text + "\"");
        return e;
    }

private:
    static bool IsKeyword(const TToken& t, std::string_view k)
    {
        // The kind check lets a bracketed field be named like a keyword, as in [not].
        return t.K == TToken::Ident && SameText(t.Text, k);
    }

    // Replaces tok_ with the next token and moves pos_ past it. References into tok_.Text
    // therefore change meaning after a call, and callers copy or use the text first.
    void Advance()
    {
        // The character functions need a value in the unsigned char range; a plain char above 0x7F
        // may be negative.
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_])))
            ++pos_;
        // Resetting first leaves an End token with empty text when only spaces remain.
        tok_ = TToken{};
        if (pos_ >= s_.size()) return;
        const char c = s_[pos_];
        if (c == '(') {
            tok_ = {TToken::LParen, "("};
            ++pos_;
            return;
        }
        if (c == ')') {
            tok_ = {TToken::RParen, ")"};
            ++pos_;
            return;
        }
        if (c == ',') {
            tok_ = {TToken::Comma, ","};
            ++pos_;
            return;
        }
        if (c == '\'' || c == '"') {
            std::string v;
            ++pos_;
            for (;;) {
                if (pos_ >= s_.size()) Bad(s_, "unterminated text");
                // A doubled delimiter stands for one: 'it''s' gives it's. The other kind of quote
                // is an ordinary character inside the text.
                if (s_[pos_] == c) {
                    if (pos_ + 1 < s_.size() && s_[pos_ + 1] == c) {
                        v.push_back(c);
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                v.push_back(s_[pos_++]);
            }
            tok_ = {TToken::String, std::move(v)};
            return;
        }
        if (c == '[') {
            // The name ends at the first "]", and spaces inside are kept, so [Unit Price] gives
            // "Unit Price".
            const size_t end = s_.find(']', pos_);
            if (end == std::string_view::npos) Bad(s_, "unterminated field name");
            tok_ = {TToken::Field, std::string(s_.substr(pos_ + 1, end - pos_ - 1))};
            pos_ = end + 1;
            return;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
            size_t e = pos_;
            // Digits and points are gathered loosely: "1.2.3" becomes one token here and is
            // refused in ParseOperand, where strtod stops early.
            while (e < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[e])) || s_[e] == '.'))
                ++e;
            // The exponent is taken only when a digit follows it. "2e+5" is one number, but "2e"
            // gives the number 2 and then the identifier e.
            if (e < s_.size() && (s_[e] == 'e' || s_[e] == 'E')) {
                size_t k = e + 1;
                if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
                if (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) {
                    e = k;
                    while (e < s_.size() && std::isdigit(static_cast<unsigned char>(s_[e])))
                        ++e;
                }
            }
            tok_ = {TToken::Number, std::string(s_.substr(pos_, e - pos_))};
            pos_ = e;
            return;
        }
        // Bytes from 0x80 up count as letters, so a name with non-ASCII UTF-8 characters stays one
        // token.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
            static_cast<unsigned char>(c) >= 0x80) {
            size_t e = pos_;
            while (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_' ||
                                     static_cast<unsigned char>(s_[e]) >= 0x80))
                ++e;
            tok_ = {TToken::Ident, std::string(s_.substr(pos_, e - pos_))};
            pos_ = e;
            return;
        }
        // The two-character operators must come first, or "<=" would be read as "<" followed by
        // "=".
        static const char* ops[] = {"<>", "!=", "<=", ">=", "=", "<", ">", "-"};
        for (const char* op : ops) {
            const std::string_view o(op);
            if (s_.substr(pos_, o.size()) == o) {
                tok_ = {TToken::Op, std::string(o)};
                pos_ += o.size();
                return;
            }
        }
        Bad(s_, std::string("unexpected character '") + c + "'");
    }

    std::unique_ptr<TNode> Make(TNode::Kind k, std::unique_ptr<TNode> l = nullptr,
                                std::unique_ptr<TNode> r = nullptr)
    {
        auto n = std::make_unique<TNode>();
        n->K = k;
        n->L = std::move(l);
        n->R = std::move(r);
        return n;
    }

    std::unique_ptr<TNode> ParseOr()
    {
        auto l = ParseAnd();
        // Builds a left-leaning tree. ParseAnd supplies both sides, so "and" binds tighter: "a=1
        // or b=2 and c=3" becomes Or(a=1, And(b=2, c=3)).
        while (IsKeyword(tok_, "or")) {
            Advance();
            l = Make(TNode::Or, std::move(l), ParseAnd());
        }
        return l;
    }
    std::unique_ptr<TNode> ParseAnd()
    {
        auto l = ParseUnary();
        while (IsKeyword(tok_, "and")) {
            Advance();
            l = Make(TNode::And, std::move(l), ParseUnary());
        }
        return l;
    }
    std::unique_ptr<TNode> ParseUnary()
    {
        // "not" and parentheses re-enter this method, so depth_ is the current nesting and the
        // 201st level raises. Siblings do not add up, because a normal return counts back down.
        if (++depth_ > 200) Bad(s_, "nesting too deep");
        std::unique_ptr<TNode> r;
        if (IsKeyword(tok_, "not")) {
            Advance();
            // Takes just the next unary, so "not a = 1 and b = 2" means (not a = 1) and b = 2.
            r = Make(TNode::Not, ParseUnary());
        } else if (tok_.K == TToken::LParen) {
            Advance();
            r = ParseOr();
            if (tok_.K != TToken::RParen) Bad(s_, "missing \")\"");
            Advance();
        } else {
            auto l = ParseOperand();
            if (IsKeyword(tok_, "is")) {
                Advance();
                bool neg = false;
                if (IsKeyword(tok_, "not")) {
                    neg = true;
                    Advance();
                }
                if (!IsKeyword(tok_, "null")) Bad(s_, "\"null\" expected after \"is\"");
                Advance();
                r = Make(neg ? TNode::IsNotNull : TNode::IsNull, std::move(l));
            } else if (tok_.K == TToken::Op && tok_.Text != "-") {
                auto n = Make(TNode::Cmp, std::move(l));
                // op refers into tok_, so the operator must be decoded before Advance replaces the
                // token.
                const std::string& op = tok_.Text;
                n->O = op == "="                    ? TNode::Eq
                       : (op == "<>" || op == "!=") ? TNode::Ne
                       : op == "<"                  ? TNode::Lt
                       : op == ">"                  ? TNode::Gt
                       : op == "<="                 ? TNode::Le
                                                    : TNode::Ge;
                Advance();
                n->R = ParseOperand();
                r = std::move(n);
            } else {
                Bad(s_, "comparison expected");
            }
        }
        --depth_;
        return r;
    }
    std::unique_ptr<TNode> ParseOperand()
    {
        if (tok_.K == TToken::String) {
            auto n = Make(TNode::Literal);
            n->Value = TDbValue::FromText(tok_.Text);
            Advance();
            return n;
        }
        bool neg = false;
        if (tok_.K == TToken::Op && tok_.Text == "-") {
            neg = true;
            Advance();
        }
        if (tok_.K == TToken::Number) {
            auto n = Make(TNode::Literal);
            const std::string& t = tok_.Text;
            // At most 18 digits are read as an integer, which fits 64 bits with either sign.
            // Longer numbers, and those with a point or exponent, become floating point.
            if (t.find_first_of(".eE") == std::string::npos && t.size() < 19) {
                const long long v = std::strtoll(t.c_str(), nullptr, 10);
                n->Value = TDbValue::FromInt(neg ? -v : v);
            } else {
                char* end = nullptr;
                const double v = std::strtod(t.c_str(), &end);
                if (end != t.c_str() + t.size()) Bad(s_, "bad number \"" + t + "\"");
                n->Value = TDbValue::FromFloat(neg ? -v : v);
            }
            Advance();
            return n;
        }
        if (neg) Bad(s_, "number expected after \"-\"");
        if (tok_.K == TToken::Ident || tok_.K == TToken::Field) {
            const bool bracketed = tok_.K == TToken::Field;
            // Copied because Advance is about to overwrite tok_.
            const std::string name = tok_.Text;
            Advance();
            // Without a following "(" the words upper and lower are plain field names.
            if (!bracketed && tok_.K == TToken::LParen &&
                (SameText(name, "upper") || SameText(name, "lower"))) {
                Advance();
                auto n = Make(SameText(name, "upper") ? TNode::Upper : TNode::Lower, ParseOperand());
                if (tok_.K != TToken::RParen) Bad(s_, "missing \")\"");
                Advance();
                return n;
            }
            // A bare null is a literal with the default, null value; [null] still names a field.
            if (!bracketed && SameText(name, "null")) return Make(TNode::Literal);
            auto n = Make(TNode::FieldRef);
            // The name is resolved once, at parse time, so an unknown one raises before any row is
            // tested.
            n->Slot = resolve_(name).Slot;
            return n;
        }
        Bad(s_, tok_.K == TToken::End ? std::string("unexpected end") : "unexpected \"" + tok_.Text + "\"");
    }

    std::string_view s_;
    const TFilterExpr::TResolver& resolve_;
    size_t pos_ = 0;
    TToken tok_;
    int depth_ = 0;
};

// Gives the value of an operand node. The slot is not range-checked, so the row must reach every
// slot the resolver returned. Upper and Lower change text only; other kinds, null included, pass
// through.
TDbValue Eval(const TNode& n, const std::vector<TDbValue>& row)
{
    switch (n.K) {
    case TNode::FieldRef:
        return row[static_cast<size_t>(n.Slot)];
    case TNode::Literal:
        return n.Value;
    case TNode::Upper:
    case TNode::Lower: {
        TDbValue v = Eval(*n.L, row);
        if (v.GetKind() != TDbValue::Kind::Text) return v;
        return TDbValue::FromText(n.K == TNode::Upper ? UpperText(v.Text()) : LowerText(v.Text()));
    }
    default:
        return TDbValue();
    }
}

// Converts a value for numeric comparison and returns false when it has no number. Text must be
// consumed to its end and be finite: "12" gives 12, while "12a", "inf" and an empty text are
// refused.
bool Numeric(const TDbValue& v, double& out)
{
    switch (v.GetKind()) {
    case TDbValue::Kind::Int:
    case TDbValue::Kind::Bool:
        out = static_cast<double>(v.Int());
        return true;
    case TDbValue::Kind::Float:
        out = v.Float();
        return true;
    case TDbValue::Kind::Text: {
        const std::string s(v.Text());
        if (s.empty()) return false;
        char* end = nullptr;
        out = std::strtod(s.c_str(), &end);
        return end == s.c_str() + s.size() && std::isfinite(out);
    }
    default:
        return false;
    }
}

// Evaluates a condition with two-valued logic: a comparison with a null side is false, so "not"
// around it is true. Or and And skip the right side once the left one decides.
bool Test(const TNode& n, const std::vector<TDbValue>& row, bool ci)
{
    switch (n.K) {
    case TNode::Or:
        return Test(*n.L, row, ci) || Test(*n.R, row, ci);
    case TNode::And:
        return Test(*n.L, row, ci) && Test(*n.R, row, ci);
    case TNode::Not:
        return !Test(*n.L, row, ci);
    case TNode::IsNull:
        return Eval(*n.L, row).IsNull();
    case TNode::IsNotNull:
        return !Eval(*n.L, row).IsNull();
    case TNode::Cmp: {
        const TDbValue a = Eval(*n.L, row), b = Eval(*n.R, row);
        if (a.IsNull() || b.IsNull()) return false;
        int c;
        double x, y;
        const bool textA = a.GetKind() == TDbValue::Kind::Text, textB = b.GetKind() == TDbValue::Kind::Text;
        // Two texts are collated even if both look like numbers. A text beside a number is
        // converted, so '10' > 9 holds by value. If that fails, the sides only count as different:
        // 'abc' <> 5 is true and every other operator gives false.
        if (textA && textB)
            c = CollateText(a.Text(), b.Text(), ci);
        else if (Numeric(a, x) && Numeric(b, y))
            c = x < y ? -1 : x > y ? 1 : 0;
        else
            return n.O == TNode::Ne;
        switch (n.O) {
        case TNode::Eq:
            return c == 0;
        case TNode::Ne:
            return c != 0;
        case TNode::Lt:
            return c < 0;
        case TNode::Gt:
            return c > 0;
        case TNode::Le:
            return c <= 0;
        case TNode::Ge:
            return c >= 0;
        }
        return false;
    }
    default: {
        // A bare operand used as a condition: true when it is a non-zero number or a true Boolean.
        double x;
        const TDbValue v = Eval(n, row);
        return !v.IsNull() && Numeric(v, x) && x != 0;
    }
    }
}

} // namespace

std::unique_ptr<TFilterExpr> TFilterExpr::Parse(std::string_view Text, const TResolver& Resolve)
{
    // The constructor is private, which rules out make_unique. If parsing raises, e frees the
    // unfinished object.
    std::unique_ptr<TFilterExpr> e(new TFilterExpr());
    TParser p(Text, Resolve);
    e->root_ = p.ParseAll();
    return e;
}

bool TFilterExpr::Evaluate(const std::vector<TDbValue>& Row, bool CaseInsensitive) const
{
    return root_ ? Test(*root_, Row, CaseInsensitive) : true;
}

} // namespace kastelo
